#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/: real-looking inputs (the project-file
template, AWS error and list answers, ACM JSON, shared config files, signed requests). Targets
that read several values from one input use clang's FuzzedDataProvider layout: strings from the
front (a backslash doubled, "\\" plus one other byte ends a string), numbers and choices from the
back, the rest of the middle as the last value; Fdp below writes that layout.

  fuzz/seeds.py      (re)writes every corpus directory's seed files
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


class Fdp:
    def __init__(self):
        self.front = b""
        self.back = []  # bytes in the order they are consumed (from the end)

    def string(self, s):
        if isinstance(s, str):
            s = s.encode()
        self.front += s.replace(b"\\", b"\\\\") + b"\\ "
        return self

    def byte(self, v):  # one byte from the back: a choice, a bool or a small range
        self.back.append(v & 0xFF)
        return self

    def int_bytes(self, v, n):  # n bytes from the back, most significant consumed first
        for i in range(n - 1, -1, -1):
            self.back.append((v >> (8 * i)) & 0xFF)
        return self

    def build(self, rest=b""):
        if isinstance(rest, str):
            rest = rest.encode()
        return self.front + rest + bytes(reversed(self.back))


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


TEMPLATE = (
    'domain: "blog.example.com"\nname: "blog"\nregion: "us-west-1"\n\n'
    "# This section's only used if you use wexil to register a domain.  Which fields\n"
    "# are required depends on what TLD you register.  See \n"
    "# https://docs.aws.amazon.com/Route53/latest/DeveloperGuide/domain-register-values-specify.html\n"
    "# for details.\n"
    "domainContact:\n  address1: 'fillmein'\n  address2: ''\n  city: 'fillmein'\n"
    "  contactType: 'PERSON'\n  countryCode: 'fillmein'\n  email: 'fillmein'\n"
    "  firstName: 'fillmein'\n  lastName: 'fillmein'\n  phoneNumber: 'fillmein'\n"
    "  state: 'fillmein'\n  zipCode: 'fillmein'\n\n"
    "# A list of regexes to be run against paths in the current directory.  Any file path "
    "matching any of these regexes will not be synced to s3\n"
    'exclude:\n  - "wexil\\\\.yml"\n  - "^\\\\.git"\n  - "\\\\.DS_Store"\n'
)

S3_NO_SUCH_BUCKET = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>NoSuchBucket</Code><Message>The '
    "specified bucket does not exist</Message><BucketName>blog-example-com</BucketName>"
    "<RequestId>4442587FB7D0A2F9</RequestId><HostId>Uuag1LuByRx9e6j5Onimru9pO4ZVKnJ2Qz7/"
    "C1NPcfTWAtRPfTaOFg==</HostId></Error>")
S3_REDIRECT = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>PermanentRedirect</Code><Message>The '
    "bucket you are attempting to access must be addressed using the specified endpoint."
    "</Message><Endpoint>blog-example-com.s3.eu-west-1.amazonaws.com</Endpoint>"
    "<Bucket>blog-example-com</Bucket><RequestId>0A49CE4060975EAC</RequestId></Error>")
S3_COMPLETE_FAILED = (
    '<?xml version="1.0" encoding="UTF-8"?>\n\n<Error><Code>InternalError</Code><Message>We '
    "encountered an internal error. Please try again.</Message><RequestId>656c76696e6727732072"
    "657175657374</RequestId><HostId>Uuag1LuByRx9e6j5OnimrSAMPLEtRPfTaOAa==</HostId></Error>")
CF_NO_SUCH = (
    '<?xml version="1.0"?>\n<ErrorResponse xmlns="http://cloudfront.amazonaws.com/doc/2017-10-30/">'
    "<Error><Type>Sender</Type><Code>NoSuchDistribution</Code><Message>The specified "
    "distribution does not exist.</Message></Error><RequestId>8c1a2f1e-6b9d-11e9-a923-"
    "1681be663d3e</RequestId></ErrorResponse>")
CF_CNAME = (
    '<?xml version="1.0"?>\n<ErrorResponse xmlns="http://cloudfront.amazonaws.com/doc/2017-10-30/">'
    "<Error><Type>Sender</Type><Code>CNAMEAlreadyExists</Code><Message>One or more of the "
    "CNAMEs you provided are already associated with a different resource.</Message></Error>"
    "<RequestId>5f3c8a1b-0e2d-4c6f-9a7b-2d1e0f3c4b5a</RequestId></ErrorResponse>")
R53_THROTTLED = (
    '<?xml version="1.0"?>\n<ErrorResponse xmlns="https://route53.amazonaws.com/doc/2013-04-01/">'
    "<Error><Type>Sender</Type><Code>Throttling</Code><Message>Rate exceeded</Message></Error>"
    "<RequestId>a1b2c3d4-5e6f-7a8b-9c0d-e1f2a3b4c5d6</RequestId></ErrorResponse>")
R53_CHANGE_BATCH = (
    '<?xml version="1.0"?>\n<InvalidChangeBatch xmlns="https://route53.amazonaws.com/doc/2013-04-01/">'
    "<Messages><Message>Tried to create resource record set [name='blog.example.com.', "
    "type='A'] but it already exists</Message><Message>RRSet of type CNAME with DNS name "
    "www.example.com. is not permitted at apex</Message></Messages><RequestId>b25f48e8-"
    "84fd-11e6-80d9-574e0c4664cb</RequestId></InvalidChangeBatch>")
STS_ERROR = (
    '<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><Error><Type>Sender</Type>'
    "<Code>InvalidClientTokenId</Code><Message>The security token included in the request is "
    "invalid.</Message></Error><RequestId>c6104cbe-af31-11e0-8154-cbc7ccf896c7</RequestId>"
    "</ErrorResponse>")
ACM_NOT_FOUND = (
    '{"__type":"com.amazonaws.acm#ResourceNotFoundException","message":"Could not find '
    'certificate arn:aws:acm:us-east-1:123456789012:certificate/12345678-1234-1234-1234-'
    '123456789012."}')
ACM_THROTTLED = '{"__type":"ThrottlingException","message":"Rate exceeded"}'
DOMAINS_INVALID = ('{"__type":"InvalidInput","message":"Errors: [Contact first name must not '
                   'be empty.]"}')
ACM_DESCRIBE = (
    '{"Certificate":{"CertificateArn":"arn:aws:acm:us-east-1:123456789012:certificate/'
    '8e1a1c2d-0000-4a5b-9c6d-1e2f3a4b5c6d","DomainName":"example.com",'
    '"SubjectAlternativeNames":["example.com","*.example.com"],"DomainValidationOptions":'
    '[{"DomainName":"example.com","ValidationDomain":"example.com","ValidationStatus":'
    '"PENDING_VALIDATION","ResourceRecord":{"Name":"_3639ac514e785e898d2646601fa951d5.'
    'example.com.","Type":"CNAME","Value":"_98d2646601fa951d5.acm-validations.aws."},'
    '"ValidationMethod":"DNS"}],"Status":"PENDING_VALIDATION","Type":"AMAZON_ISSUED"}}')

LIST_HOSTED_ZONES = (
    '<?xml version="1.0"?>\n<ListHostedZonesResponse xmlns="https://route53.amazonaws.com/doc/'
    '2013-04-01/"><HostedZones><HostedZone><Id>/hostedzone/Z1D633PJN98FT9</Id><Name>'
    "example.com.</Name><CallerReference>2026-12-17T00:00:00Z</CallerReference><Config>"
    "<Comment>site</Comment><PrivateZone>false</PrivateZone></Config><ResourceRecordSetCount>"
    "4</ResourceRecordSetCount></HostedZone></HostedZones><IsTruncated>false</IsTruncated>"
    "<MaxItems>100</MaxItems></ListHostedZonesResponse>")
LIST_RRSETS = (
    '<?xml version="1.0"?>\n<ListResourceRecordSetsResponse xmlns="https://route53.amazonaws.com/'
    'doc/2013-04-01/"><ResourceRecordSets><ResourceRecordSet><Name>example.com.</Name><Type>NS'
    "</Type><TTL>172800</TTL><ResourceRecords><ResourceRecord><Value>ns-2048.awsdns-64.com."
    "</Value></ResourceRecord></ResourceRecords></ResourceRecordSet><ResourceRecordSet><Name>"
    "blog.example.com.</Name><Type>A</Type><AliasTarget><HostedZoneId>Z2FDTNDATAQYW2"
    "</HostedZoneId><DNSName>d111111abcdef8.cloudfront.net.</DNSName><EvaluateTargetHealth>"
    "false</EvaluateTargetHealth></AliasTarget></ResourceRecordSet></ResourceRecordSets>"
    "<IsTruncated>false</IsTruncated><MaxItems>100</MaxItems></ListResourceRecordSetsResponse>")
CHANGE_INFO = (
    '<?xml version="1.0"?>\n<ChangeResourceRecordSetsResponse xmlns="https://route53.amazonaws.com'
    '/doc/2013-04-01/"><ChangeInfo><Id>/change/C2682N5HXP0BZ4</Id><Status>PENDING</Status>'
    "<SubmittedAt>2026-12-17T00:00:00.000Z</SubmittedAt></ChangeInfo>"
    "</ChangeResourceRecordSetsResponse>")
LIST_DISTRIBUTIONS = (
    '<?xml version="1.0"?>\n<DistributionList xmlns="http://cloudfront.amazonaws.com/doc/'
    '2017-10-30/"><Marker></Marker><MaxItems>100</MaxItems><IsTruncated>false</IsTruncated>'
    "<Quantity>1</Quantity><Items><DistributionSummary><Id>EDFDVBD6EXAMPLE</Id><ARN>arn:aws:"
    "cloudfront::123456789012:distribution/EDFDVBD6EXAMPLE</ARN><Status>Deployed</Status>"
    "<DomainName>d111111abcdef8.cloudfront.net</DomainName><Aliases><Quantity>1</Quantity>"
    "<Items><CNAME>blog.example.com</CNAME></Items></Aliases><Origins><Quantity>1</Quantity>"
    "<Items><Origin><Id>S3-blog</Id><DomainName>blog-example-com.s3-website-us-west-1."
    "amazonaws.com</DomainName></Origin></Items></Origins></DistributionSummary></Items>"
    "</DistributionList>")
GET_INVALIDATION = (
    '<?xml version="1.0"?>\n<Invalidation xmlns="http://cloudfront.amazonaws.com/doc/2017-10-30/">'
    "<Id>I2J0I21PCUYOIK</Id><Status>InProgress</Status><CreateTime>2026-12-17T00:01:02.345Z"
    "</CreateTime><InvalidationBatch><Paths><Quantity>1</Quantity><Items><Path>/*</Path></Items>"
    "</Paths><CallerReference>wexil-1797465600</CallerReference></InvalidationBatch>"
    "</Invalidation>")
CREATE_MPU = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<InitiateMultipartUploadResult xmlns="http://s3.'
    'amazonaws.com/doc/2006-03-01/"><Bucket>blog-example-com</Bucket><Key>video/intro.mp4</Key>'
    "<UploadId>VXBsb2FkIElEIGZvciA2aWWpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA</UploadId>"
    "</InitiateMultipartUploadResult>")
COMPLETE_MPU = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<CompleteMultipartUploadResult xmlns="http://s3.'
    'amazonaws.com/doc/2006-03-01/"><Location>https://blog-example-com.s3.amazonaws.com/video/'
    "intro.mp4</Location><Bucket>blog-example-com</Bucket><Key>video/intro.mp4</Key><ETag>"
    "&quot;3858f62230ac3c915f300c664312c11f-9&quot;</ETag></CompleteMultipartUploadResult>")
LIST_BUCKETS = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<ListAllMyBucketsResult xmlns="http://s3.amazonaws.'
    'com/doc/2006-03-01/"><Owner><ID>75aa57f09aa0c8caeab4f8c24e99d10f8e7faeebf76c078efc7c6caea'
    "54ba06a</ID><DisplayName>webfile</DisplayName></Owner><Buckets><Bucket><Name>"
    "blog-example-com</Name><CreationDate>2026-12-17T00:00:00.000Z</CreationDate></Bucket>"
    "</Buckets></ListAllMyBucketsResult>")
LOCATION = ('<?xml version="1.0" encoding="UTF-8"?>\n<LocationConstraint xmlns="http://s3.'
            'amazonaws.com/doc/2006-03-01/">eu-west-1</LocationConstraint>')


def config_seeds():
    write("config_fuzz", "template.yml", TEMPLATE)
    write("config_fuzz", "unquoted.yml",
          "domain: example.com\nname: blog\nregion: 2018\nexclude: [drafts/, '\\.psd$']\n")
    write("config_fuzz", "mismatch.yml",
          "domain: [a, b]\nname: {x: 1}\nregion: eu-west-1\ndomainContact: yes\nexclude: 5\n")
    write("config_fuzz", "anchors.yml",
          "base: &c {city: Berlin, countryCode: DE}\ndomain: ex.org\ndomainContact: *c\n"
          "exclude:\n  - !!str 1e3\n  - ~\n")
    write("config_fuzz", "unclosed.yml", 'domain: "example.com\nname: blog\n')
    write("config_fuzz", "block.yml",
          "domain: >\n  folded\n  text\nname: |\n  literal\n---\nregion: two docs\n")


def flags_seeds():
    write("flags_fuzz", "init", b"-domain\0blog.example.com\0-name\0blog\0-region\0eu-west-1")
    write("flags_fuzz", "eq", b"--domain=example.com\0--name=site\0extra\0-region")
    write("flags_fuzz", "deploy", b"-skip-setup\0-auto-register=false\0--silent=T\0--\0-x")
    write("flags_fuzz", "help", b"-h")
    write("flags_fuzz", "bad", b"-auto-register=maybe\0---x\0-=v")
    write("flags_fuzz", "utf8", "-name\0caf\u00e9 \u2028\t\x7f\xff".encode("utf-8", "surrogatepass")
          + b"\xc3\x28\xe2\x80")


def content_type_seeds():
    write("content_type_fuzz", "index.html",
          "<!DOCTYPE html>\n<html><head><title>Blog</title></head><body><p>Hi</p></body></html>\n")
    write("content_type_fuzz", "feed.xml", '  <?xml version="1.0"?><rss version="2.0"></rss>')
    write("content_type_fuzz", "pixel.png",
          b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89")
    write("content_type_fuzz", "pixel.gif", b"GIF89a\x01\0\x01\0\x80\0\0\xff\xff\xff\0\0\0!\xf9")
    write("content_type_fuzz", "doc.pdf", b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n")
    write("content_type_fuzz", "movie.mp4",
          b"\0\0\0\x18ftypmp42\0\0\0\0mp42isom\0\0\0\x08free")
    write("content_type_fuzz", "webp", b"RIFF\x24\0\0\0WEBPVP8 \x18\0\0\0")
    write("content_type_fuzz", "font.woff", b"wOFF\0\x01\0\0\0\0\x05\x6c\0\x0c")
    write("content_type_fuzz", "utf16", b"\xff\xfeh\0i\0")
    write("content_type_fuzz", "mime.types",
          "# MIME type\textensions\napplication/javascript\t\tjs mjs\ntext/markdown\t\t\tmd "
          "markdown # docs\nimage/webp webp\ntext/plain; charset=us-ascii txt\n"
          "application/x-foo; a=\"b c\"; d=e\tfoo\nnot-a-type\tbar\n")
    write("content_type_fuzz", "path", "site/assets/app.min.JS")
    write("content_type_fuzz", "binary", b"\0\x01\x02\x03\x04\x05 text")


def aws_error_seeds():
    styles = {"s3": 0, "xml": 1, "json": 2}
    statuses = {301: 0, 400: 1, 403: 2, 404: 3, 409: 4, 500: 5, 503: 6, 200: 7}
    cases = [
        ("s3-nosuchbucket", "s3", 404, [(0, "4442587FB7D0A2F9"), (1, "Uuag1LuByRx9e6j5Onim")],
         S3_NO_SUCH_BUCKET),
        ("s3-redirect", "s3", 301, [(0, "0A49CE4060975EAC")], S3_REDIRECT),
        ("s3-complete-200", "s3", 200, [], S3_COMPLETE_FAILED),
        ("s3-head-404", "s3", 404, [(0, "9D2F1A"), (1, "hostid")], ""),
        ("cf-nosuch", "xml", 404, [(2, "8c1a2f1e-6b9d-11e9-a923-1681be663d3e")], CF_NO_SUCH),
        ("cf-cname", "xml", 409, [], CF_CNAME),
        ("r53-throttled", "xml", 400, [(2, "a1b2c3d4")], R53_THROTTLED),
        ("r53-changebatch", "xml", 400, [], R53_CHANGE_BATCH),
        ("sts", "xml", 403, [], STS_ERROR),
        ("acm-notfound", "json", 400, [(2, "5e0a1c2d-aaaa-bbbb-cccc-111122223333")], ACM_NOT_FOUND),
        ("acm-throttled", "json", 400, [(3, "ThrottlingException:http://internal.amazon.com/")],
         ACM_THROTTLED),
        ("domains-invalid", "json", 400, [], DOMAINS_INVALID),
        ("json-500-empty", "json", 500, [], ""),
    ]
    for name, style, status, headers, body in cases:
        f = Fdp().byte(styles[style]).int_bytes(0, 2).byte(statuses[status]).byte(len(headers))
        for idx, value in headers:
            f.byte(idx).string(value)
        f.string("us-west-1")
        write("aws_error_fuzz", name, f.build(body))


def aws_xml_seeds():
    cases = [
        ("hosted-zones", "HostedZones/HostedZone/Id", LIST_HOSTED_ZONES),
        ("rrsets", "ResourceRecordSets/ResourceRecordSet/AliasTarget/DNSName", LIST_RRSETS),
        ("change", "ChangeInfo/Status", CHANGE_INFO),
        ("distributions", "Items/DistributionSummary/Origins/Items/Origin/DomainName",
         LIST_DISTRIBUTIONS),
        ("invalidation", "Status", GET_INVALIDATION),
        ("create-mpu", "UploadId", CREATE_MPU),
        ("complete-mpu", "ETag", COMPLETE_MPU),
        ("buckets", "Buckets/Bucket", LIST_BUCKETS),
        ("location", "", LOCATION),
        ("error", "Code", S3_NO_SUCH_BUCKET),
    ]
    for name, path, body in cases:
        f = Fdp().string(path).string('"3858f62230ac3c915f300c664312c11f-9"')
        write("aws_xml_fuzz", name, f.build(body))


def aws_shared_config_seeds():
    ini = [
        ("credentials", "[default]\naws_access_key_id = AKIDEXAMPLE\naws_secret_access_key = "
         "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY\n\n[work]\naws_access_key_id=AKID2\n"
         "aws_secret_access_key=secret2\naws_session_token = FwoGZXIvYXdzEJr//////////wEaD\n"),
        ("config", "# comment\n[default]\nregion = us-west-1\nmax_attempts = 5\n\n[profile work]\n"
         "region=eu-west-1\ncredential_process = /opt/bin/creds --profile \"work account\"\n"
         "s3 =\n  addressing_style = path\n  max_concurrent_requests = 20\n; end\n"),
        ("endpoint", "[profile local]\nendpoint_url = http://127.0.0.1:4566\nca_bundle = "
         "~/certs/local.pem\n[default]\r\nregion: us-east-1\r\n"),
        ("broken", "region = us-east-1\n[default\n"),
    ]
    for name, text in ini:
        write("aws_shared_config_fuzz", "ini-" + name, Fdp().byte(0).build(text))
    for name, text in [("simple", "/usr/local/bin/aws-vault exec work --json"),
                       ("quotes", "'/opt/My Tools/creds' --name \"a \\\"b\\\" c\" plain\\ word"),
                       ("unterminated", "creds 'abc")]:
        write("aws_shared_config_fuzz", "cmd-" + name, Fdp().byte(1).build(text))
    write("aws_shared_config_fuzz", "attempts", Fdp().byte(2).build("10"))
    for name, text in [("now", "Thu, 17 Dec 2026 00:00:00 GMT"),
                       ("skewed", "Wed, 16 Dec 2026 23:40:05 GMT")]:
        write("aws_shared_config_fuzz", "date-" + name, Fdp().byte(3).build(text))


def sigv4_seeds():
    services = {"s3": 0, "cloudfront": 1, "route53": 2, "acm": 3, "route53domains": 4, "sts": 5}
    methods = {"GET": 0, "PUT": 1, "POST": 2, "DELETE": 3, "HEAD": 4}
    cases = [
        ("s3-put", "s3", 1, None, "blog-example-com", "css/site.css", "", "", "PUT",
         [(0, "text/css"), (4, "uri=http://acs.amazonaws.com/groups/global/AllUsers")],
         "body { color: #333; }\n"),
        ("s3-dotted", "s3", 1, None, "blog.example.com", "a b/ünï+%.html", "", "10", "GET", [],
         ""),
        ("s3-custom", "s3", 0, "http://127.0.0.1:4566/base/", "Blog_Bucket", "index.html", "",
         "", "PUT", [(0, "text/html")], "<html></html>"),
        ("cloudfront-invalidation", "cloudfront", 0, None, "", "", "2017-10-30/distribution/"
         "EDFDVBD6EXAMPLE/invalidation", "", "POST", [(0, "application/xml")],
         "<InvalidationBatch><Paths><Quantity>1</Quantity><Items><Path>/*</Path></Items></Paths>"
         "</InvalidationBatch>"),
        ("route53-rrsets", "route53", 0, None, "", "", "2013-04-01/hostedzone/Z1D633PJN98FT9/"
         "rrset/../rrset/./", "100", "GET", [], ""),
        ("acm-json", "acm", 1, None, "", "", "", "", "POST",
         [(0, "application/x-amz-json-1.1"), (3, "CertificateManager.ListCertificates")],
         '{"CertificateStatuses":["ISSUED"]}'),
    ]
    for (name, svc, region_pick, custom, bucket, key, path, qv, method, headers, body) in cases:
        f = Fdp().byte(services[svc])
        f.byte(1).byte(region_pick)  # one of the listed regions
        if custom is None:
            f.byte(0)
        else:
            f.byte(1).string(custom)
        f.string(bucket).string(key).string(path).string(qv)
        f.byte(methods[method])
        f.int_bytes(1797465600, 5)
        f.byte(1).string("FwoGZXIvYXdzEJr//////////wEaD")
        f.byte(len(headers))
        for idx, value in headers:
            f.byte(1).byte(idx).string(value)
        write("sigv4_fuzz", name, f.build(body))


def credential_process_seeds():
    t = "aws_credential_process_fuzz"
    write(t, "static", '{"Version": 1, "AccessKeyId": "AKIDEXAMPLE", "SecretAccessKey": '
          '"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"}')
    write(t, "session", '{\n  "Version": 1,\n  "AccessKeyId": "ASIAEXAMPLE",\n  '
          '"SecretAccessKey": "wJalrXUtnFEMI/K7MDENG",\n  "SessionToken": "FwoGZXIvYXdzEJr//'
          '////////wEaD",\n  "Expiration": "2026-12-17T01:02:03Z"\n}\n')
    write(t, "fractional", '{"Version":1,"AccessKeyId":"A","SecretAccessKey":"secret-1",'
          '"Expiration":"2026-12-17T01:02:03.123+00:00"}')
    write(t, "version2", '{"Version": 2, "AccessKeyId": "A", "SecretAccessKey": "secret-2"}')
    write(t, "missing", '{"Version": 1, "AccessKeyId": "A"}')
    write(t, "bad-expiration", '{"Version":1,"AccessKeyId":"A","SecretAccessKey":"secret-3",'
          '"Expiration":"tomorrow"}')
    write(t, "not-json", "AccessKeyId=A\nSecretAccessKey=secret-4\n")


def client_seeds():
    t = "aws_client_fuzz"
    calls = ["HeadBucket", "GetBucketLocation", "ListObjectsV2", "CreateMultipartUpload",
             "CompleteMultipartUpload", "ListDistributions", "GetInvalidation", "ListHostedZones",
             "ListResourceRecordSets", "GetChange", "GetCallerIdentity", "ListCertificates",
             "DescribeCertificate", "CheckDomainAvailability"]
    statuses = {200: 0, 204: 2, 301: 3, 400: 4, 403: 5, 404: 6, 409: 7, 500: 8, 503: 9}
    names = {"x-amz-request-id": 0, "x-amz-id-2": 1, "x-amzn-RequestId": 2,
             "X-Amzn-ErrorType": 3, "Content-Type": 4, "Date": 5}

    def answer(f, status, headers):
        f.int_bytes(0, 2).byte(statuses[status]).byte(len(headers))
        for k, v in headers:
            f.byte(names[k]).string(v)
        f.byte(1)  # no dropped connection

    cases = [
        ("s3-location", "GetBucketLocation", 200, [("x-amz-request-id", "0A49CE")], LOCATION),
        ("s3-complete-error", "CompleteMultipartUpload", 200, [], S3_COMPLETE_FAILED),
        ("s3-create-mpu", "CreateMultipartUpload", 200, [], CREATE_MPU),
        ("s3-head-404", "HeadBucket", 404, [("x-amz-request-id", "9D2F"), ("x-amz-id-2", "h")], ""),
        ("s3-redirect", "ListObjectsV2", 301, [], S3_REDIRECT),
        ("cf-list", "ListDistributions", 200, [], LIST_DISTRIBUTIONS),
        ("cf-nosuch", "GetInvalidation", 404, [("x-amzn-RequestId", "8c1a")], CF_NO_SUCH),
        ("r53-zones", "ListHostedZones", 200, [], LIST_HOSTED_ZONES),
        ("r53-batch", "ListResourceRecordSets", 400, [], R53_CHANGE_BATCH),
        ("r53-skew", "GetChange", 403, [("Date", "Thu, 17 Dec 2026 00:00:00 GMT")],
         R53_THROTTLED.replace("Throttling", "RequestExpired")),
        ("sts", "GetCallerIdentity", 403, [], STS_ERROR),
        ("acm-describe", "DescribeCertificate", 200, [("Content-Type", "application/x-amz-json-1.1")],
         ACM_DESCRIBE),
        ("acm-notfound", "DescribeCertificate", 400, [("X-Amzn-ErrorType", "ResourceNotFoundException:")],
         ACM_NOT_FOUND),
        ("domains", "CheckDomainAvailability", 200, [], '{"Availability":"AVAILABLE"}'),
    ]
    for name, call, status, headers, body in cases:
        f = Fdp().byte(calls.index(call))
        answer(f, status, headers)
        write(t, name, f.build(body))
    # A 503 and then the answer to the retry.
    f = Fdp().byte(calls.index("ListHostedZones"))
    answer(f, 503, [])
    f.byte(1)
    answer(f, 200, [])
    f.string('<ListHostedZonesResponse><HostedZones/><IsTruncated>false</IsTruncated>'
             '</ListHostedZonesResponse>')
    write(t, "r53-retry", f.build("<ErrorResponse><Error><Code>ServiceUnavailable</Code></Error></ErrorResponse>"))


if __name__ == "__main__":
    config_seeds()
    flags_seeds()
    content_type_seeds()
    aws_error_seeds()
    aws_xml_seeds()
    aws_shared_config_seeds()
    sigv4_seeds()
    credential_process_seeds()
    client_seeds()
