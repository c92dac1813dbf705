#!/usr/bin/env bash
# Builds the fuzz targets (libFuzzer + ASan + UBSan, clang) in build-fuzz/ and runs each in turn
# for a bounded time, starting from its seed corpus in fuzz/corpus/<target>/. Fails on the first
# finding (crash, sanitizer report, leak, failed check, time-out); the input that caused it is
# in build-fuzz/artifacts/<target>/ and is printed as the reproducing command.
#
#   fuzz/run.sh                     every target for 10 seconds (what scripts/test.sh runs)
#   fuzz/run.sh 600                 every target for 10 minutes
#   FUZZ_RUNS=10000000 fuzz/run.sh 0    every target for 10 million runs, no time limit
#   fuzz/run.sh 60 sigv4_fuzz       one target
#
# Inputs that reach new code are kept in build-fuzz/corpus/<target>/ (not in the repository) and
# are the starting point of the next run. The seeds are written by fuzz/seeds.py.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
shift || true
build=${WEXIL_FUZZ_BUILD:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -DWEXIL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target wexil_fuzz_all

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cc; do targets+=("$(basename "$f" .cc)"); done
fi

opts=(-timeout=25 -rss_limit_mb=2048 -print_final_stats=1)
[ "$seconds" != 0 ] && opts+=(-max_total_time="$seconds")
[ -n "${FUZZ_RUNS:-}" ] && opts+=(-runs="$FUZZ_RUNS")

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t" artifacts="$build/artifacts/$t/" log="$build/fuzz-$t.log"
  mkdir -p "$corpus" "$artifacts"
  start=$(date +%s)
  if "$build/fuzz/$t" "${opts[@]}" -artifact_prefix="$artifacts" "$corpus" "fuzz/corpus/$t" \
      >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz: $t: ${runs:-?} runs in $(( $(date +%s) - start ))s, no finding"
  else
    status=1
    echo "fuzz: $t: FINDING (log: $log)" >&2
    grep -E "check failed|runtime error|ERROR:|SUMMARY|Test unit written" "$log" | head -20 >&2
    echo "reproduce: $build/fuzz/$t <the file named above>" >&2
  fi
done
exit $status
