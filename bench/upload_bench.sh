#!/usr/bin/env bash
# Upload benchmark: wexil's upload phase against a bare keep-alive curl loop and `aws s3 cp`,
# all in the same run against the same local S3 server, started here on a free port: s3rver
# (SERVER=s3rver, the default; keeps connections alive, stores on disk) or moto's server
# (SERVER=moto; its Werkzeug server closes the connection after every answer).
#
#   (a) 1,000 files of 4 KiB: `wexil deploy -skip-setup` against one curl process that PUTs the
#       same files one after another over one kept-alive connection (signed with --aws-sigv4,
#       with the same Content-Type and x-amz-grant-read headers), and against
#       `aws s3 cp --recursive`.
#   (b) one file of 1 GiB: wexil's time against `aws s3 cp`, and wexil's peak resident memory
#       (/usr/bin/time -f %M).
#
# Usage: bench/upload_bench.sh [WEXIL_BINARY]      (default: build/wexil beside this directory)
# Environment: SERVER (s3rver or moto), RUNS (default 3; the median is taken), FILES (default
# 1000), BIG_MIB (default 1024).
#
# Neither server offers CloudFront's 2017-10-30 API, so each wexil run ends right after its
# uploads with "Failed getting distribution list" (one request of a few milliseconds); the
# script checks that every object arrived. Targets: (a) wexil within 1.10x of curl and at most
# 0.5x of aws-cli; (b) peak memory at most 64 MiB.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/wexil}
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
[[ -x "$bin" ]] || { echo "no wexil binary at $bin" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/wexil-upload-bench-XXXXXX")
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

SERVER=${SERVER:-s3rver}
export BENCH_ACCESS_KEY_ID=AKIAWEXILBENCH000001 BENCH_SECRET_ACCESS_KEY=bench/secret
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
case "$SERVER" in
  moto)
    moto_server -H 127.0.0.1 -p "$port" >"$work/server.log" 2>&1 &
    server_pid=$! ;;
  s3rver)
    mkdir -p "$work/s3rver"
    S3RVER_ACCESS_KEY_ID=$BENCH_ACCESS_KEY_ID S3RVER_SECRET_ACCESS_KEY=$BENCH_SECRET_ACCESS_KEY \
      node "$here/../testing/aws/node_s3rver.js" "$port" "$work/s3rver" >"$work/server.log" 2>&1 &
    server_pid=$! ;;
  *) echo "SERVER must be s3rver or moto" >&2; exit 2 ;;
esac
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
echo "server: $SERVER on 127.0.0.1:$port; wexil: $bin"

RUNS=${RUNS:-3} FILES=${FILES:-1000} BIG_MIB=${BIG_MIB:-1024} \
  python3 - "$bin" "$work" "http://127.0.0.1:$port" <<'PY'
import os, statistics, subprocess, sys, time

import boto3

binary, work, endpoint = sys.argv[1:4]
runs, files, big_mib = int(os.environ["RUNS"]), int(os.environ["FILES"]), int(os.environ["BIG_MIB"])
region = "us-east-1"
grant = "uri=http://acs.amazonaws.com/groups/global/AllUsers"
env = dict(os.environ, AWS_ENDPOINT_URL=endpoint,
           AWS_ACCESS_KEY_ID=os.environ["BENCH_ACCESS_KEY_ID"],
           AWS_SECRET_ACCESS_KEY=os.environ["BENCH_SECRET_ACCESS_KEY"], AWS_DEFAULT_REGION=region, AWS_REGION=region,
           AWS_SHARED_CREDENTIALS_FILE="/nonexistent", AWS_CONFIG_FILE="/nonexistent",
           WEXIL_SLEEP_SCALE="0")
env.pop("AWS_PROFILE", None)
s3 = boto3.client("s3", endpoint_url=endpoint, region_name=region,
                  aws_access_key_id=env["AWS_ACCESS_KEY_ID"],
                  aws_secret_access_key=env["AWS_SECRET_ACCESS_KEY"])


def project(path, name):
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "wexil.yml"), "w") as f:
        f.write('domain: "bench.example.com"\nname: "%s"\nregion: "%s"\n'
                'exclude:\n  - "wexil\\\\.yml"\n' % (name, region))
    s3.create_bucket(Bucket=name + "-bucket")


def count(bucket, prefix=""):
    n, kw = 0, {"Bucket": bucket, "Prefix": prefix}
    while True:
        page = s3.list_objects_v2(**kw)
        n += page.get("KeyCount", 0)
        if not page.get("IsTruncated"):
            return n
        kw["ContinuationToken"] = page["NextContinuationToken"]


cpu = {}  # tool -> CPU seconds (user + system) of each run


def timed(cmd, cwd, expect_status=(0,), tool=None):
    """Wall time and peak RSS (KiB) of one command, through /usr/bin/time; its CPU time is
    kept under `tool`."""
    rss_file = os.path.join(work, "rss")
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", rss_file] + cmd, cwd=cwd, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    dt = time.perf_counter() - t0
    if p.returncode not in expect_status:
        sys.exit("%s failed (%d): %s %s" % (cmd[0], p.returncode, p.stdout.decode()[-500:],
                                            p.stderr.decode()[-500:]))
    with open(rss_file) as f:
        fields = f.read().split()[-3:]
    rss = int(fields[0])
    cpu.setdefault(tool or cmd[0], []).append(float(fields[1]) + float(fields[2]))
    return dt, rss, p


def wexil(cwd, tool):
    dt, rss, p = timed([binary, "deploy", "-skip-setup", "-silent"], cwd, expect_status=(1,),
                       tool=tool)
    if b"Failed getting distribution list" not in p.stdout:
        sys.exit("wexil ended otherwise than after its uploads: " + p.stdout.decode()[-500:])
    return dt, rss


# ---- (a) 1,000 files of 4 KiB --------------------------------------------------------------
small = os.path.join(work, "small")
project(small, "small")
keys = []
for i in range(files):
    key = "d%02d/f%04d.html" % (i % 20, i)
    os.makedirs(os.path.join(small, os.path.dirname(key)), exist_ok=True)
    with open(os.path.join(small, key), "wb") as f:
        f.write(os.urandom(2048).hex().encode())  # 4 KiB of text
    keys.append(key)
keys.sort()

curl_cfg = os.path.join(work, "curl.cfg")
with open(curl_cfg, "w") as f:
    f.write('silent\nshow-error\nfail\noutput = "/dev/null"\n')
    f.write('aws-sigv4 = "aws:amz:%s:s3"\nuser = "%s:%s"\n' % (
        region, env["AWS_ACCESS_KEY_ID"], env["AWS_SECRET_ACCESS_KEY"]))
    f.write('header = "Content-Type: text/html"\nheader = "x-amz-grant-read: %s"\n' % grant)
    f.write('header = "Expect:"\n')  # no 100-continue round trip
    # curl signs no payload hash; S3 wants the header (this server does not check it).
    f.write('header = "x-amz-content-sha256: UNSIGNED-PAYLOAD"\n')
    for k in keys:
        f.write('upload-file = "%s"\nurl = "%s/small-bucket/curl/%s"\n' % (k, endpoint, k))
    # curl sends one request after another over one connection (no --parallel).

w_times, c_times, a_times = [], [], []
for r in range(runs):
    w_times.append(wexil(small, "wexil-a")[0])
    c_times.append(timed(["curl", "--config", curl_cfg], small, tool="curl-a")[0])
    a_times.append(timed(["aws", "s3", "cp", small, "s3://small-bucket/cli/", "--recursive",
                          "--exclude", "wexil.yml", "--grants", "read=" + grant,
                          "--only-show-errors"], small, tool="aws-a")[0])
for prefix, what in (("d", "wexil"), ("curl/", "curl"), ("cli/", "aws-cli")):
    n = count("small-bucket", prefix)
    if n != files:
        sys.exit("%s stored %d of %d objects" % (what, n, files))

w, c, a = (statistics.median(x) for x in (w_times, c_times, a_times))
print("(a) %d files of 4 KiB, median of %d runs" % (files, runs))
print("    wexil deploy -skip-setup (upload phase): %7.3f s   runs: %s" % (w, " ".join("%.3f" % x for x in w_times)))
print("    curl keep-alive PUT loop:                %7.3f s   runs: %s" % (c, " ".join("%.3f" % x for x in c_times)))
print("    aws s3 cp --recursive:                   %7.3f s   runs: %s" % (a, " ".join("%.3f" % x for x in a_times)))
print("    wexil / curl    = %.3f   (target <= 1.10: %s)" % (w / c, "met" if w / c <= 1.10 else "NOT met"))
print("    wexil / aws-cli = %.3f   (target <= 0.50: %s)" % (w / a, "met" if w / a <= 0.50 else "NOT met"))
print("    CPU time (user+system), median: wexil %.3f s, curl %.3f s, aws-cli %.3f s" % tuple(
    statistics.median(cpu[t]) for t in ("wexil-a", "curl-a", "aws-a")))

# ---- (b) one file of 1 GiB -----------------------------------------------------------------
big = os.path.join(work, "big")
project(big, "big")
block = os.urandom(1 << 20)
with open(os.path.join(big, "big.bin"), "wb") as f:
    for _ in range(big_mib):
        f.write(block)
bw_times, bw_rss, ba_times = [], [], []
for r in range(runs):
    dt, rss = wexil(big, "wexil-b")
    bw_times.append(dt)
    bw_rss.append(rss)
    ba_times.append(timed(["aws", "s3", "cp", os.path.join(big, "big.bin"),
                           "s3://big-bucket/cli-big.bin", "--only-show-errors"], big,
                          tool="aws-b")[0])
size = s3.head_object(Bucket="big-bucket", Key="big.bin")["ContentLength"]
if size != big_mib << 20:
    sys.exit("wexil stored %d bytes of %d" % (size, big_mib << 20))
bw, ba = statistics.median(bw_times), statistics.median(ba_times)
peak = max(bw_rss)
print("(b) one file of %d MiB, median of %d runs" % (big_mib, runs))
print("    wexil deploy -skip-setup: %7.3f s   runs: %s" % (bw, " ".join("%.3f" % x for x in bw_times)))
print("    aws s3 cp:                %7.3f s   runs: %s" % (ba, " ".join("%.3f" % x for x in ba_times)))
print("    wexil / aws-cli = %.3f" % (bw / ba))
print("    CPU time (user+system), median: wexil %.3f s, aws-cli %.3f s" % tuple(
    statistics.median(cpu[t]) for t in ("wexil-b", "aws-b")))
print("    wexil peak resident memory: %.1f MiB (max of runs: %s KiB)   (target <= 64 MiB: %s)" % (
    peak / 1024.0, " ".join(str(x) for x in bw_rss), "met" if peak <= 64 * 1024 else "NOT met"))
PY
