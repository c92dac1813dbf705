#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test.
#   scripts/test.sh              build in build/ and run the whole suite
#   WEXIL_SANITIZE=1 scripts/test.sh   the same under ASan and UBSan, in build-asan/
# Without ctest arguments and without WEXIL_SANITIZE, two hardening steps follow the suite: the
# whole suite once more under ASan and UBSan in build-asan/ (the unit tests, the runs of the
# binary and the stack tests; the stack's own Python tests are left out, they run no code of
# ours), then a 10-second run of every fuzz target (fuzz/run.sh, when clang is installed).
# WEXIL_HARDENING=0 skips them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
dir=build
flags=()
if [ "${WEXIL_SANITIZE:-0}" = 1 ]; then dir=build-asan; flags+=(-DWEXIL_SANITIZE=ON); fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
(cd "$dir" && ctest --output-on-failure -j"$(nproc)" "$@")

if [ $# -eq 0 ] && [ "${WEXIL_SANITIZE:-0}" != 1 ] && [ "${WEXIL_HARDENING:-1}" = 1 ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEXIL_SANITIZE=ON >/dev/null
  cmake --build build-asan -j"$(nproc)"
  (cd build-asan && ctest --output-on-failure -j"$(nproc)" -E '^aws_stack_selftest$')
  if command -v clang++ >/dev/null 2>&1; then fuzz/run.sh 10; fi
fi
