#!/usr/bin/env bash
# Benchmark of the publish settings, all measured in one run against one local s3rver started
# here on a free port (loopback):
#
#   (a) 1,000 files of 4 KiB, against s3rver: `wexil deploy -skip-setup` with `publish: {parallel: 16}` against
#       the default (one file after another); the ratio of their median times.
#   (b) against moto's server, a tree of 10,000 files uploaded once, then deployed again unchanged with
#       `publish: {skipUnchanged: true}`: the re-deploy's median time (target: under 3 s), and,
#       in one more re-deploy through a counting pass-through proxy, the requests that reached
#       the server (targets: no PutObject, 10 ListObjectsV2). The proxy counts only; the timed
#       runs go straight to the server.
#
# (b) runs against moto's server (started here too): s3rver 3.7.1 answers the second page of a
# ListObjectsV2 listing with InternalError, whichever client asks (boto3 and wexil alike).
#
# Usage: bench/publish_bench.sh [WEXIL_BINARY]      (default: build/wexil beside this directory)
# Environment: RUNS (default 3; the median is taken), FILES (default 1000), TREE (default 10000).
#
# s3rver offers no CloudFront, so a run that uploads ends right after its uploads with "Failed
# getting distribution list"; an unchanged re-deploy skips the invalidation and succeeds. The
# script checks every object's arrival with boto3.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/wexil}
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
[[ -x "$bin" ]] || { echo "no wexil binary at $bin" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/wexil-publish-bench-XXXXXX")
server_pid=
moto_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [[ -n "$moto_pid" ]]; then kill "$moto_pid" 2>/dev/null || true; wait "$moto_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap 'status=$?; [[ $status -ne 0 && -f "$work/server.log" ]] && tail -5 "$work/server.log" >&2; cleanup' EXIT

export BENCH_ACCESS_KEY_ID=AKIAWEXILBENCH000001 BENCH_SECRET_ACCESS_KEY=bench/secret
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/s3rver"
S3RVER_ACCESS_KEY_ID=$BENCH_ACCESS_KEY_ID S3RVER_SECRET_ACCESS_KEY=$BENCH_SECRET_ACCESS_KEY \
  node "$here/../testing/aws/node_s3rver.js" "$port" "$work/s3rver" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
moto_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
moto_server -H 127.0.0.1 -p "$moto_port" >"$work/moto.log" 2>&1 &
moto_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$moto_port/" && break
  sleep 0.1
done
echo "servers: s3rver on 127.0.0.1:$port, moto on 127.0.0.1:$moto_port; wexil: $bin"

RUNS=${RUNS:-3} FILES=${FILES:-1000} TREE=${TREE:-10000} \
  python3 - "$bin" "$work" "http://127.0.0.1:$port" "http://127.0.0.1:$moto_port" <<'PY'
import collections, http.client, http.server, os, statistics, subprocess, sys, threading, time
import urllib.parse

import boto3

binary, work, endpoint, moto_endpoint = sys.argv[1:5]
runs, files, tree = int(os.environ["RUNS"]), int(os.environ["FILES"]), int(os.environ["TREE"])
region = "us-east-1"
env = dict(os.environ, AWS_ACCESS_KEY_ID=os.environ["BENCH_ACCESS_KEY_ID"],
           AWS_SECRET_ACCESS_KEY=os.environ["BENCH_SECRET_ACCESS_KEY"], AWS_DEFAULT_REGION=region,
           AWS_REGION=region, AWS_SHARED_CREDENTIALS_FILE="/nonexistent",
           AWS_CONFIG_FILE="/nonexistent", WEXIL_SLEEP_SCALE="0")
env.pop("AWS_PROFILE", None)
s3 = boto3.client("s3", endpoint_url=endpoint, region_name=region,
                  aws_access_key_id=env["AWS_ACCESS_KEY_ID"],
                  aws_secret_access_key=env["AWS_SECRET_ACCESS_KEY"])
moto_s3 = boto3.client("s3", endpoint_url=moto_endpoint, region_name=region,
                       aws_access_key_id=env["AWS_ACCESS_KEY_ID"],
                       aws_secret_access_key=env["AWS_SECRET_ACCESS_KEY"])


def project(path, name, publish):
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "wexil.yml"), "w") as f:
        f.write('domain: "bench.example.com"\nname: "%s"\nregion: "%s"\n'
                'exclude:\n  - "wexil\\\\.yml"\n%s' % (name, region, publish))


def make_tree(path, n):
    for i in range(n):
        key = "d%02d/f%05d.html" % (i % 20, i)
        os.makedirs(os.path.join(path, os.path.dirname(key)), exist_ok=True)
        with open(os.path.join(path, key), "wb") as f:
            f.write(os.urandom(2048).hex().encode())  # 4 KiB of text


def count(bucket, client=s3):
    n, kw = 0, {"Bucket": bucket}
    while True:
        page = client.list_objects_v2(**kw)
        n += page.get("KeyCount", 0)
        if not page.get("IsTruncated"):
            return n
        kw["ContinuationToken"] = page["NextContinuationToken"]


def deploy(cwd, url, expect):
    """Wall time of one `wexil deploy -skip-setup -silent`; `expect` is the text its output must
    hold (the end after the uploads), or None for a run that must print nothing and succeed."""
    e = dict(env, AWS_ENDPOINT_URL=url)
    t0 = time.perf_counter()
    p = subprocess.run([binary, "deploy", "-skip-setup", "-silent"], cwd=cwd, env=e,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    dt = time.perf_counter() - t0
    out = p.stdout.decode()
    if (expect not in out) if expect else (p.returncode != 0 or out):
        sys.exit("wexil ended otherwise than expected (%r): %s %s" % (expect, out[-500:],
                                                                       p.stderr.decode()[-500:]))
    return dt


UPLOADED = "Failed getting distribution list"
UNCHANGED = None  # -silent: an unchanged re-deploy prints nothing and ends with status 0


# ---- (a) parallel 16 against the default -------------------------------------------------
a_default, a_parallel = os.path.join(work, "a1"), os.path.join(work, "a16")
project(a_default, "seq", "")
project(a_parallel, "par", "publish:\n  parallel: 16\n")
s3.create_bucket(Bucket="seq-bucket")
s3.create_bucket(Bucket="par-bucket")
make_tree(a_default, files)
make_tree(a_parallel, files)
seq_t, par_t = [], []
for _ in range(runs):
    seq_t.append(deploy(a_default, endpoint, UPLOADED))
    par_t.append(deploy(a_parallel, endpoint, UPLOADED))
for b in ("seq-bucket", "par-bucket"):
    if count(b) != files:
        sys.exit("%s holds %d of %d objects" % (b, count(b), files))
s, p = statistics.median(seq_t), statistics.median(par_t)
print("(a) %d files of 4 KiB, loopback, median of %d runs" % (files, runs))
print("    wexil default:     %7.3f s   runs: %s" % (s, " ".join("%.3f" % x for x in seq_t)))
print("    wexil parallel 16: %7.3f s   runs: %s" % (p, " ".join("%.3f" % x for x in par_t)))
print("    default / parallel 16 = %.2f   (on loopback a round trip costs little; the" % (s / p))
print("    20 ms link of the latency benchmark is where parallel pays)")


# ---- (b) an unchanged re-deploy of a 10,000-file tree with skipUnchanged -------------------
class Counter(http.server.BaseHTTPRequestHandler):
    """Passes each request on to the server and counts it by method and query word."""
    protocol_version = "HTTP/1.1"
    counts = collections.Counter()
    lock = threading.Lock()
    local = threading.local()

    def log_message(self, *a):
        pass

    def _any(self):
        q = urllib.parse.urlsplit(self.path).query
        name = self.command
        if "list-type=2" in q:
            name = "ListObjectsV2"
        elif self.command == "PUT" and "partNumber" not in q:
            name = "PutObject"
        with Counter.lock:
            Counter.counts[name] += 1
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        conn = getattr(Counter.local, "conn", None)
        if conn is None:
            conn = Counter.local.conn = http.client.HTTPConnection(
                urllib.parse.urlsplit(moto_endpoint).netloc)
        conn.request(self.command, self.path, body=body, headers=dict(self.headers.items()))
        r = conn.getresponse()
        data = r.read()
        self.send_response(r.status, r.reason)
        for k, v in r.getheaders():
            if k.lower() not in ("transfer-encoding", "connection", "content-length"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _any


b_tree = os.path.join(work, "tree")
project(b_tree, "tree", "publish:\n  parallel: 16\n  skipUnchanged: true\n")
moto_s3.create_bucket(Bucket="tree-bucket")
make_tree(b_tree, tree)
first = deploy(b_tree, moto_endpoint, UPLOADED)
if count("tree-bucket", moto_s3) != tree:
    sys.exit("tree-bucket holds %d of %d objects" % (count("tree-bucket", moto_s3), tree))
re_t = [deploy(b_tree, moto_endpoint, UNCHANGED) for _ in range(runs)]
proxy = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Counter)
threading.Thread(target=proxy.serve_forever, daemon=True).start()
deploy(b_tree, "http://127.0.0.1:%d" % proxy.server_address[1], UNCHANGED)
proxy.shutdown()
c = Counter.counts
r = statistics.median(re_t)
print("(b) %d files of 4 KiB, skipUnchanged, moto on loopback, median of %d runs" % (tree, runs))
print("    first deploy (parallel 16, everything uploaded): %7.3f s" % first)
print("    unchanged re-deploy:  %7.3f s   runs: %s   (target < 3 s: %s)" % (
    r, " ".join("%.3f" % x for x in re_t), "met" if r < 3 else "NOT met"))
print("    requests of one re-deploy (counted by the proxy): %s" % dict(c))
print("    PutObject: %d (target 0: %s); ListObjectsV2: %d (target 10: %s)" % (
    c["PutObject"], "met" if c["PutObject"] == 0 else "NOT met", c["ListObjectsV2"],
    "met" if c["ListObjectsV2"] == (tree + 999) // 1000 else "NOT met"))
PY
