#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs every test; then runs them again
# on a build with AddressSanitizer and UBSan, where memory faults that an
# ordinary build reads past silently fail the run. ORVANE_SKIP_SANITIZE=1
# skips the second pass.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure -j"$(nproc)")

if [ "${ORVANE_SKIP_SANITIZE:-0}" != "1" ]; then
  BUILD_DIR=build-asan bash scripts/build.sh -DORVANE_SANITIZE=ON
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  (cd build-asan && ctest --output-on-failure -j"$(nproc)")
fi
