#!/usr/bin/env bash
# Times the site file collection against `find` over the same tree of 100,000 files, in the same
# run, and prints both times and their ratio.
#
# Usage: bench/collect_bench.sh [BINARY]
#   BINARY: a built collect_bench (cmake -DWEXIL_BENCH=ON ... --target collect_bench); without
#   it the driver is compiled here with g++ -O2 from the sources.
# Environment: FILES (default 100000), RUNS (default 5; the median of the runs is taken).
# Prints the ratio against plain `find` (which reads no status) and against `find -printf %s`
# (which, like the collection, reads every entry's status).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../src" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/wexil-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

bin=${1:-}
if [[ -z "$bin" ]]; then
  bin=$work/collect_bench
  g++ -std=c++20 -O2 -I"$src" "$here/collect_bench.cc" "$src/site_files.cc" \
    $(pkg-config --cflags --libs re2) -o "$bin"
fi

FILES=${FILES:-100000} RUNS=${RUNS:-5} python3 - "$bin" "$work/tree" <<'PY'
import os, statistics, subprocess, sys, time

binary, root = sys.argv[1], sys.argv[2]
files, runs = int(os.environ["FILES"]), int(os.environ["RUNS"])

# 100 top directories of 10 subdirectories each, the files spread evenly; every 50th file is a
# .DS_Store, the top holds a wexil.yml and a .git directory with one file in it per 100 files.
made = 0
os.makedirs(os.path.join(root, ".git"))

def touch(path):
    global made
    os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))
    made += 1

touch(os.path.join(root, "wexil.yml"))
per_dir = max(1, files // 1000)
for i in range(100):
    for j in range(10):
        d = os.path.join(root, f"d{i:02d}", f"s{j}")
        os.makedirs(d)
        for k in range(per_dir):
            touch(os.path.join(d, ".DS_Store" if k % 50 == 0 else f"page{k:04d}.html"))
        touch(os.path.join(root, ".git", f"obj{i:02d}{j}"))

patterns = ["wexil\\.yml", "^\\.git", "\\.DS_Store"]

def timed(cmd):
    t = time.perf_counter()
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout
    return time.perf_counter() - t, out

# The collection reads every entry's status (lstat); plain `find` needs none (it takes the type
# from the directory entry), `find -printf %s` reads it as the collection does. One untimed pass
# of each warms the page cache; then the runs alternate.
find_plain = ["find", root]
find_stat = ["find", root, "-printf", "%s\n"]
collect = [binary, root] + patterns
for cmd in (find_plain, find_stat):
    timed(cmd)
listed = int(timed(collect)[1])
times = {"collect": [], "plain": [], "stat": []}
for _ in range(runs):
    times["plain"].append(timed(find_plain)[0])
    times["stat"].append(timed(find_stat)[0])
    times["collect"].append(timed(collect)[0])
w, f, fs = (statistics.median(times[k]) for k in ("collect", "plain", "stat"))
print(f"tree: {made} files; collected {listed} with {len(patterns)} patterns")
print(f"collection          (median of {runs}): {w * 1000:.1f} ms")
print(f"find                (median of {runs}): {f * 1000:.1f} ms")
print(f"find -printf %s     (median of {runs}): {fs * 1000:.1f} ms")
print(f"ratio collection/find: {w / f:.2f}")
print(f"ratio collection/find -printf %s: {w / fs:.2f}")
PY
