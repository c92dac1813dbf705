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
# MODE=latency puts bench/delay_proxy.py in front of s3rver, holding every request DELAY_MS
# (default 20) as a real link to S3 would, and measures in one run, through the proxy:
#   (a) 1,000 files of 4 KiB: wexil with `publish: parallel: 16` in wexil.yml against wexil's
#       default (one file after another; target: at least 8x faster) and against
#       `aws s3 cp --recursive` (target: faster);
#   (b) one file of 1 GiB beside 999 of 4 KiB: wexil's peak resident memory at parallel 16
#       (target: under 64 MiB) and on the default path (target: under 32 MiB).
#
# Usage: bench/upload_bench.sh [WEXIL_BINARY]      (default: build/wexil beside this directory)
# Environment: SERVER (s3rver or moto), MODE (loopback, the default, or latency), DELAY_MS,
# RUNS (default 3, 1 in latency mode; the median is taken), FILES (default 1000), BIG_MIB
# (default 1024).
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
proxy_pid=
cleanup() {
  if [[ -n "$proxy_pid" ]]; then kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; fi
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

SERVER=${SERVER:-s3rver}
MODE=${MODE:-loopback}
DELAY_MS=${DELAY_MS:-20}
case "$MODE" in
  loopback) ;;
  latency) [[ "$SERVER" == s3rver ]] || { echo "MODE=latency runs against s3rver only" >&2; exit 2; } ;;
  *) echo "MODE must be loopback or latency" >&2; exit 2 ;;
esac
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

proxy_url=
if [[ "$MODE" == latency ]]; then
  proxy_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  python3 "$here/delay_proxy.py" "$proxy_port" 127.0.0.1 "$port" "$DELAY_MS" >"$work/proxy.log" 2>&1 &
  proxy_pid=$!
  for _ in $(seq 100); do
    grep -q listening "$work/proxy.log" 2>/dev/null && break
    sleep 0.1
  done
  proxy_url=http://127.0.0.1:$proxy_port
  echo "delaying proxy: ${DELAY_MS} ms on every request, 127.0.0.1:$proxy_port"
fi

default_runs=3
[[ "$MODE" == latency ]] && default_runs=1
RUNS=${RUNS:-$default_runs} FILES=${FILES:-1000} BIG_MIB=${BIG_MIB:-1024} \
  python3 "$here/upload_bench.py" "$bin" "$work" "${proxy_url:-http://127.0.0.1:$port}" "$MODE" \
  "http://127.0.0.1:$port"
