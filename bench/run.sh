#!/usr/bin/env bash
# Speed and footprint against ffmpeg's AC-3 decoder, side by side. A benchmark, not a test.
#   RUNS      timed runs of each command, taken in turn (default 5)
#   MINUTES   length of the stream (default 10)
#   BUILD_DIR Release build folder (default build)
#   JOBS      parallel compile jobs (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-5}
minutes=${MINUTES:-10}
build=${BUILD_DIR:-build}
jobs=${JOBS:-4}
work=${WORK_DIR:-$build/bench-work}
mkdir -p "$work"

command -v ffmpeg >/dev/null || { echo "bench: ffmpeg is needed (scripts/install-deps.sh)"; exit 1; }
[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is needed (scripts/install-deps.sh)"; exit 1; }

# The plug-in saves its settings when it is unloaded: never into the user's own folder.
export XDG_CONFIG_HOME="$(cd "$work" && pwd)/config"
mkdir -p "$XDG_CONFIG_HOME"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSORVIL_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs" --target sorvil-play in_sorvil >/dev/null
cmake --build "$build" -j"$jobs" --target stages_bench >/dev/null 2>&1 ||
    echo "bench: no per-stage figures (stages_bench needs Google Benchmark: scripts/install-deps.sh)"

# Tones plus seeded noise in all six channels, so every stage works.
make_stream() {  # seconds out
    local secs=$1 out=$2
    [ -s "$out" ] && return
    local inputs=() filter="" i
    local freqs=(220 440 330 60 550 770)
    for i in 0 1 2 3 4 5; do
        inputs+=(-f lavfi -i "sine=frequency=${freqs[$i]}:sample_rate=48000:duration=$secs")
        inputs+=(-f lavfi -i "anoisesrc=seed=$((i + 1)):amplitude=0.05:sample_rate=48000:duration=$secs")
        filter+="[$((2 * i))][$((2 * i + 1))]amix=inputs=2:normalize=0[c$i];"
    done
    filter+="[c0][c1][c2][c3][c4][c5]join=inputs=6:channel_layout=5.1(side)"
    ffmpeg -v error -y "${inputs[@]}" -filter_complex "$filter" -c:a ac3 -b:a 448k "$out"
}
stream=$work/bench_5_1_448k_${minutes}min.ac3
short=$work/bench_5_1_448k_10s.ac3
make_stream $((minutes * 60)) "$stream"
make_stream 10 "$short"

ours=("$build/sorvil-play" "$stream" --raw --quiet)
theirs=(ffmpeg -v error -i "$stream" -f s16le -ac 2 -y /dev/null)

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: > "$work/ours.txt"
: > "$work/theirs.txt"
for ((r = 1; r <= runs; r++)); do
    /usr/bin/time -f "%e %M %U %S" -o "$work/t" "${ours[@]}" > /dev/null 2> "$work/ours.err"
    cat "$work/t" >> "$work/ours.txt"
    /usr/bin/time -f "%e %M %U %S" -o "$work/t" "${theirs[@]}"
    cat "$work/t" >> "$work/theirs.txt"
done
ours_s=$(cut -d' ' -f1 "$work/ours.txt" | median)
theirs_s=$(cut -d' ' -f1 "$work/theirs.txt" | median)
ours_kb=$(cut -d' ' -f2 "$work/ours.txt" | sort -n | tail -1)
theirs_kb=$(cut -d' ' -f2 "$work/theirs.txt" | sort -n | tail -1)
# Processor time (user + system), both threads of ours together.
ours_cpu=$(awk '{ print $3 + $4 }' "$work/ours.txt" | median)
theirs_cpu=$(awk '{ print $3 + $4 }' "$work/theirs.txt" | median)
echo "stream: $stream ($minutes min, 5.1, 448 kbit/s, 48 kHz)"
echo "sorvil-play --raw : median ${ours_s} s of $runs runs (processor ${ours_cpu} s), peak RSS $((ours_kb / 1024)) MiB ($ours_kb KiB)"
echo "ffmpeg -ac 2      : median ${theirs_s} s of $runs runs (processor ${theirs_cpu} s), peak RSS $((theirs_kb / 1024)) MiB ($theirs_kb KiB)"
awk -v a="$ours_s" -v b="$theirs_s" 'BEGIN { printf "ratio ours/ffmpeg : %.3f (goal <= 0.67)\n", a / b }'

# Per-stage figures: each stage timed on its own inside a real decode of the short stream.
if [ -x "$build/bench/stages_bench" ]; then
    echo
    echo "per-stage time of one 5.1 frame (Google Benchmark, median of 5):"
    SORVIL_BENCH_STREAM="$short" "$build/bench/stages_bench" \
        --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>&1 >/dev/null |
        awk '/_median/ { sub(/_median$/, "", $1); sub(/\/.*$/, "", $1); printf "  %-16s %8.1f us\n", $1, $2 / 1000 }'
fi

# Instructions per frame: the whole process, and the decode alone (DecodeAc3 and what it calls).
if command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null; then
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
        "$build/sorvil-play" "$short" --raw --quiet > "$work/short.raw" 2> "$work/callgrind.err" || true
    frames=$(( $(stat -c %s "$work/short.raw") / 6144 ))
    callgrind_annotate --inclusive=yes "$work/callgrind.out" 2>/dev/null > "$work/callgrind.txt" || true
    total=$(awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }' "$work/callgrind.txt")
    decode=$(awk '/DecodeAc3/ { gsub(",", "", $1); print $1; exit }' "$work/callgrind.txt")
    echo
    if [ -n "$total" ] && [ "$frames" -gt 0 ]; then
        awk -v t="$total" -v d="${decode:-0}" -v f="$frames" 'BEGIN {
            printf "callgrind, %d frames: %.0f instructions per frame for the whole process (its polling varies a little), %.0f in DecodeAc3\n", f, t / f, d / f }'
    fi
fi
