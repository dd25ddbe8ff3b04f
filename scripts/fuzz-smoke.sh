#!/usr/bin/env bash
# Builds the libFuzzer programs (clang, with ASan and UBSan) and runs each over its seed
# corpus and the inputs it once failed on, then on a fixed number of new inputs made from
# them. A crash, hang, leak or undefined behaviour fails the run; the input is kept in the
# build folder's artifacts/. Without clang and its fuzzer runtime this says so and passes.
#   BUILD_DIR  build folder (default: build-fuzz)
#   JOBS       parallel compile jobs (default: all processors)
#   RUNS       new inputs per program (default: 2000)
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz-smoke: clang is not installed; the fuzz programs were not run"
    exit 0
fi

build=${BUILD_DIR:-build-fuzz}
jobs=${JOBS:-$(nproc)}
runs=${RUNS:-2000}
programs=(raw_ac3_fuzz program_stream_fuzz transport_stream_fuzz matroska_fuzz prefs_fuzz dvd_disc_fuzz)
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' > "$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
    echo "fuzz-smoke: clang cannot link libFuzzer programs (libclang-rt missing?); the fuzz programs were not run"
    exit 0
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DSORVIL_FUZZ=ON -DSORVIL_TESTS=OFF -DSORVIL_BENCH=OFF -DSORVIL_GUI=OFF
cmake --build "$build" -j"$jobs" --target "${programs[@]}"

# The leak checker's suppressions are the sanitized tests': leaks of libraries not ours.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
passed=0
failed=0
mkdir -p "$build/artifacts"
for program in "${programs[@]}"; do
    name=${program%_fuzz}
    # New inputs go to a scratch folder, never into the corpus in the tree.
    scratch="$probe/$name-new"
    found="$probe/$name-regress"
    mkdir -p "$scratch" "$found"
    for f in tests/fixtures/regress/"$name"-*; do
        [ -e "$f" ] && cp "$f" "$found/"
    done
    dict=()
    [ -f "fuzz/$program.dict" ] && dict=("-dict=fuzz/$program.dict")
    echo "fuzz-smoke: $program"
    if "$build/fuzz/$program" -runs="$runs" -seed=1 -timeout=5 -rss_limit_mb=2048 -close_fd_mask=3 \
        -artifact_prefix="$build/artifacts/$program-" "${dict[@]}" \
        "$scratch" "fuzz/corpus/$program" "$found" > "$probe/$name.log" 2>&1; then
        tail -n 1 "$probe/$name.log"
        passed=$((passed + 1))
    else
        cat "$probe/$name.log"
        echo "fuzz-smoke: $program FAILED; the input is in $build/artifacts/"
        failed=$((failed + 1))
    fi
done
echo "fuzz-smoke: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
