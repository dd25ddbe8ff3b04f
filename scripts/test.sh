#!/usr/bin/env bash
# Builds everything (Release) and runs all tests.
#   BUILD_DIR  build folder (default: build)
#   JOBS       parallel compile and test jobs (default: all processors)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}

# A style that is not checked drifts.
bash scripts/check-format.sh

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"$jobs"
# ctest's full list goes to a log; the terminal gets the failures and the summary.
log="$build/ctest.log"
status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" > "$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    # Each failing test's own output, as --output-on-failure printed it.
    awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)/ { show = 1; print; next }
         /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { show = 0 }
         /^ +Start +[0-9]+: / { next }
         /^[0-9]+% tests passed/ { show = 0 }
         show' "$log"
fi
sed -n '/^[0-9]*% tests passed/,$p' "$log"
echo "test: the full list is in $log"
exit "$status"
