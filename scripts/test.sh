#!/usr/bin/env bash
# Builds everything (Release) and runs all tests.
#   BUILD_DIR  build folder (default: build)
#   JOBS       parallel compile and test jobs (default: all processors)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
