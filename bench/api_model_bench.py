#!/usr/bin/env python3
"""Cost of the local stack's API-model check per request, against a named baseline measured in
the same run: botocore serialising the same request (what every boto3 call does before sending).

  python3 bench/api_model_bench.py [N]     N requests of each kind (default 1000)
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing", "aws"))
import botocore.serialize  # noqa: E402
import botocore.session  # noqa: E402
from api_model import Validator  # noqa: E402
from test_api_model import DIST, build  # noqa: E402


def timed(fn, n):
    fn()  # models and serializers load once, on first use
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return time.perf_counter() - start


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    session = botocore.session.get_session()
    validator = Validator()
    cases = [
        ("cloudfront", "CreateDistribution", {"DistributionConfig": DIST}, "2017-10-30"),
        ("s3", "PutObject", {"Bucket": "b", "Key": "index.html", "ContentType": "text/html",
                             "GrantRead": 'uri="http://acs.amazonaws.com/groups/global/AllUsers"',
                             "Body": b"<p>hi</p>"}, None),
    ]
    for service, op, params, version in cases:
        model = session.get_service_model(service, version)
        om = model.operation_model(op)
        ser = botocore.serialize.create_serializer(model.metadata["protocol"],
                                                   include_validation=False)
        req = build(service, op, params, version)
        check = timed(lambda: validator.check(**req), n)
        baseline = timed(lambda: ser.serialize_to_request(params, om), n)
        print(f"{service}:{op}: {n} validations {check * 1000:.0f} ms, {n} serialisations by "
              f"botocore {baseline * 1000:.0f} ms; ratio {check / baseline:.2f}")


if __name__ == "__main__":
    main()
