#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs all tests.
# Any report fails the run.
#   ASAN_BUILD_DIR  build folder for ASan/UBSan (default: build-asan)
#   JOBS            parallel compile and test jobs (default: all processors)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

asan=${ASAN_BUILD_DIR:-build-asan}
jobs=${JOBS:-$(nproc)}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

cmake -S . -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVIL_SANITIZE=ON -DSORVIL_BENCH=OFF
cmake --build "$asan" -j"$jobs"
ctest --test-dir "$asan" --output-on-failure -j"$jobs"

