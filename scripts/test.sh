#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test.
#   scripts/test.sh                    build in build/ and run the whole suite
#   scripts/test.sh CTEST-ARGS...      build, then run ctest with these arguments (e.g. -L unit)
#   WEXIL_SANITIZE=1 scripts/test.sh   the sanitizer selection (below) under ASan and UBSan, in
#                                      build-asan/
# Without ctest arguments and without WEXIL_SANITIZE, two hardening steps follow the suite:
#  - the sanitizer selection under ASan, UBSan and LSan (build-asan/): every unit test and run of
#    the binary, and every stack test except the single-call cells of the fault matrix (its
#    transient cells, which fault every AWS call of a deploy, and the multipart and interrupt
#    tests keep every AWS call and the uploader's threads under the sanitizers); the stack's own
#    Python tests run no code of ours and are left out;
#  - a 10-second run of every fuzz target (fuzz/run.sh, when clang is installed).
# WEXIL_HARDENING=0 skips them. Stack tests run side by side, each on a local AWS stack of its
# own (WEXIL_STACKS stacks, CMake setting); WEXIL_TEST_JOBS sets ctest's parallelism.
# Every test has a time-out of at most 60 s, so a hang fails fast. The time of each phase is
# printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

phases=()
phase_start=$SECONDS
phase() {  # phase NAME: records the time since the previous phase ended
  phases+=("$(printf '%-22s %5d s' "$1" $((SECONDS - phase_start)))")
  phase_start=$SECONDS
}
report() {
  echo "test.sh: time per phase"
  for p in "${phases[@]}"; do echo "  $p"; done
  echo "  $(printf '%-22s %5d s' total "$SECONDS")"
}
trap report EXIT  # also when a phase fails

jobs=${WEXIL_TEST_JOBS:-$(($(nproc) * 2))}
# The fault matrix's cells that fault one call each run only in the main pass.
sanitizer_selection=(-LE 'selftest|package' -E '^Matrix/(PersistentSetup|GarbledSetup|PublishFault)')

scripts/install-deps.sh
phase "install"

dir=build
flags=()
selection=()
if [ "${WEXIL_SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  flags+=(-DWEXIL_SANITIZE=ON)
  selection=("${sanitizer_selection[@]}")
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
phase "build $dir"
if [ $# -gt 0 ]; then selection=("$@"); fi
(cd "$dir" && ctest --output-on-failure --timeout 60 -j"$jobs" "${selection[@]}")
phase "suite $dir"

if [ $# -eq 0 ] && [ "${WEXIL_SANITIZE:-0}" != 1 ] && [ "${WEXIL_HARDENING:-1}" = 1 ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEXIL_SANITIZE=ON >/dev/null
  cmake --build build-asan -j"$(nproc)"
  phase "build build-asan"
  (cd build-asan && ctest --output-on-failure --timeout 60 -j"$jobs" "${sanitizer_selection[@]}")
  phase "suite build-asan"
  if command -v clang++ >/dev/null 2>&1; then
    fuzz/run.sh 10
    phase "fuzz (build and run)"
  fi
fi
