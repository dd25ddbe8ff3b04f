#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs all tests;
# then builds the playback tests with ThreadSanitizer and runs them. Any report fails the run.
#   ASAN_BUILD_DIR  build folder for ASan/UBSan (default: build-asan)
#   TSAN_BUILD_DIR  build folder for TSan (default: build-tsan)
#   JOBS            parallel compile and test jobs (default: all processors)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

asan=${ASAN_BUILD_DIR:-build-asan}
tsan=${TSAN_BUILD_DIR:-build-tsan}
jobs=${JOBS:-$(nproc)}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

cmake -S . -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVIL_SANITIZE=ON -DSORVIL_BENCH=OFF
cmake --build "$asan" -j"$jobs"
ctest --test-dir "$asan" --output-on-failure -j"$jobs"

# The decode thread, the host's calls, the settings writer and a switch of track meet in these.
cmake -S . -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVIL_TSAN=ON -DSORVIL_BENCH=OFF
cmake --build "$tsan" -j"$jobs" --target playback_stress_test playback_test vob_playback_test \
    program_stream_tracks_test transport_stream_test
ctest --test-dir "$tsan" --output-on-failure -j"$jobs" \
    -R '^(PlaybackStress|Playback|VobPlugin|TrackSlots)\.|^TransportStream\.SwitchWhilePlaying'
