#!/usr/bin/env bash
# Speed and footprint against ffmpeg's AC-3 decoder over a suite of streams, one of each kind
# of content (bench/make_streams.sh). A benchmark, not a test.
#
# Per stream, `sorvil-play FILE --raw > /dev/null` against
# `ffmpeg -i FILE -f s16le -ac 2 -y /dev/null`, run in turn, unpinned, pinned to two
# processors (taskset -c 0,1) and to one (taskset -c 0): the medians of the pairs' ratios of
# wall time and of processor time (user + system), both peak resident sizes; then each
# stream's time per decode stage (bench/stages_bench); then a batch: BATCH decodes at once
# (the suite's streams in turn) against as many ffmpeg decodes at once.
#   RUNS       timed pairs per stream and per pinning (default 5)
#   MINUTES    length of the streams (default 10)
#   STREAMS    names of the suite's streams to measure (default all)
#   PINNINGS   which of "all 0,1 0" to run (default all three)
#   BATCH      decodes at once in the batch line (default 15; 0 leaves it out)
#   VARIANT    0: the suite; another number makes streams of the same kinds with other
#              frequencies, seeds and rhythms, for figures on streams kept apart from it
#   BUILD_DIR  Release build folder (default build)
#   JOBS       parallel compile jobs (default 4)
# Goal: on every stream and pinning, wall <= 0.5 and processor <= 0.67 x ffmpeg's; the batch
# <= 0.67 x ffmpeg's batch time; peak RSS <= 8 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-5}
minutes=${MINUTES:-10}
build=${BUILD_DIR:-build}
jobs=${JOBS:-4}
batch=${BATCH:-15}
variant=${VARIANT:-0}
pinnings=${PINNINGS:-all 0,1 0}
work=${WORK_DIR:-$build/bench-work}
mkdir -p "$work"

command -v ffmpeg >/dev/null || { echo "bench: ffmpeg is needed (scripts/install-deps.sh)"; exit 1; }
command -v taskset >/dev/null || { echo "bench: taskset is needed (util-linux)"; exit 1; }

# The plug-in saves its settings when it is unloaded: never into the user's own folder.
export XDG_CONFIG_HOME="$(cd "$work" && pwd)/config"
mkdir -p "$XDG_CONFIG_HOME"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSORVIL_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs" --target sorvil-play in_sorvil timed_run >/dev/null
cmake --build "$build" -j"$jobs" --target stages_bench >/dev/null 2>&1 ||
    echo "bench: no per-stage figures (stages_bench needs Google Benchmark: scripts/install-deps.sh)"

streams_dir=$work/streams-v$variant-${minutes}min
short_dir=$work/streams-v$variant-10s
echo "bench: making the streams in $streams_dir (once)" >&2
bash bench/make_streams.sh "$streams_dir" $((minutes * 60)) "$variant" > "$work/streams.txt"
bash bench/make_streams.sh "$short_dir" 10 "$variant" > "$work/short.txt"

names=()
declare -A file desc
while read -r name path rest; do
    if [ -n "${STREAMS:-}" ] && [[ " $STREAMS " != *" $name "* ]]; then
        continue
    fi
    names+=("$name")
    file[$name]=$path
    desc[$name]=$rest
done < "$work/streams.txt"

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One timed run, to the microsecond: "wall processor peak_KiB" appended to $1.
timer=$build/bench/timed_run
timed() {
    local into=$1
    shift
    "$timer" "$into" "$@" > /dev/null 2> "$work/run.err" || {
        echo "bench: failed: $*" >&2
        cat "$work/run.err" >&2
    }
}

pin_cmd() {  # pinning -> the prefix that applies it
    [ "$1" = all ] && return
    echo "taskset -c $1"
}

goal_mark() {  # ratio limit
    awk -v r="$1" -v l="$2" 'BEGIN { print (r <= l) ? "" : " over" }'
}

echo
echo "ours: $build/sorvil-play FILE --raw > /dev/null; ffmpeg: ffmpeg -i FILE -f s16le -ac 2 -y /dev/null"
echo "ratios ours/ffmpeg, median of $runs pairs run in turn (goal: wall <= 0.5, processor <= 0.67)"
printf "%-22s %-5s %8s %8s   %7s %7s %7s %7s   %s\n" stream pin wall proc "ours s" "cpu s" "ff s" "cpu s" "peak RSS ours / ffmpeg"
worst_wall=0 worst_proc=0 worst_rss=0 best_wall=99 best_proc=99
for name in "${names[@]}"; do
    f=${file[$name]}
    for pin in $pinnings; do
        prefix=$(pin_cmd "$pin")
        : > "$work/ours.txt"
        : > "$work/theirs.txt"
        for ((r = 1; r <= runs; r++)); do
            timed "$work/ours.txt" $prefix "$build/sorvil-play" "$f" --raw --quiet
            timed "$work/theirs.txt" $prefix ffmpeg -v error -i "$f" -f s16le -ac 2 -y /dev/null
        done
        paste -d' ' "$work/ours.txt" "$work/theirs.txt" > "$work/pairs.txt"
        wall=$(awk '{ print $1 / $4 }' "$work/pairs.txt" | median)
        proc=$(awk '{ print $2 / $5 }' "$work/pairs.txt" | median)
        ow=$(cut -d' ' -f1 "$work/ours.txt" | median)
        oc=$(cut -d' ' -f2 "$work/ours.txt" | median)
        tw=$(cut -d' ' -f1 "$work/theirs.txt" | median)
        tc=$(cut -d' ' -f2 "$work/theirs.txt" | median)
        okb=$(cut -d' ' -f3 "$work/ours.txt" | sort -n | tail -1)
        tkb=$(cut -d' ' -f3 "$work/theirs.txt" | sort -n | tail -1)
        printf "%-22s %-5s %8.3f %8.3f   %7.3f %7.3f %7.3f %7.3f   %.1f / %.1f MiB%s%s\n" "$name" "$pin" "$wall" "$proc" \
            "$ow" "$oc" "$tw" "$tc" "$(awk -v k="$okb" 'BEGIN { print k / 1024 }')" \
            "$(awk -v k="$tkb" 'BEGIN { print k / 1024 }')" "$(goal_mark "$wall" 0.5)" "$(goal_mark "$proc" 0.67)"
        read -r worst_wall best_wall worst_proc best_proc worst_rss < <(awk -v w="$wall" -v p="$proc" -v k="$okb" \
            -v ww="$worst_wall" -v bw="$best_wall" -v wp="$worst_proc" -v bp="$best_proc" -v wk="$worst_rss" \
            'BEGIN { print (w > ww ? w : ww), (w < bw ? w : bw), (p > wp ? p : wp), (p < bp ? p : bp), (k > wk ? k : wk) }')
    done
done
echo "worst wall ratio $worst_wall, best $best_wall; worst processor ratio $worst_proc, best $best_proc;" \
    "largest peak RSS $(awk -v k="$worst_rss" 'BEGIN { printf "%.1f", k / 1024 }') MiB (goal <= 8)"

# A batch: a user converting a library, one decode per processor.
if [ "$batch" -gt 0 ]; then
    run_batch() {  # ours|theirs -> "wall processor" of the whole batch
        local who=$1 i n=${#names[@]} pids=()
        local t0 t1
        t0=$(date +%s.%N)
        for ((i = 0; i < batch; i++)); do
            local f=${file[${names[$((i % n))]}]}
            : > "$work/batch.$i"
            if [ "$who" = ours ]; then
                "$timer" "$work/batch.$i" "$build/sorvil-play" "$f" --raw --quiet > /dev/null 2>&1 &
            else
                "$timer" "$work/batch.$i" ffmpeg -v error -i "$f" -f s16le -ac 2 -y /dev/null 2>/dev/null &
            fi
            pids+=($!)
        done
        wait "${pids[@]}"
        t1=$(date +%s.%N)
        local cpu
        cpu=$(for ((i = 0; i < batch; i++)); do awk '{ print $2 }' "$work/batch.$i"; done | awk '{ s += $1 } END { print s }')
        awk -v a="$t0" -v b="$t1" -v c="$cpu" 'BEGIN { printf "%.3f %.3f\n", b - a, c }'
    }
    : > "$work/batch.txt"
    for ((r = 1; r <= runs; r++)); do
        echo "$(run_batch ours) $(run_batch theirs)" >> "$work/batch.txt"
    done
    bw=$(awk '{ print $1 / $3 }' "$work/batch.txt" | median)
    bp=$(awk '{ print $2 / $4 }' "$work/batch.txt" | median)
    echo
    printf "batch of %d decodes at once (the streams in turn): wall %.3f, processor %.3f x ffmpeg's (goal wall <= 0.67)%s\n" \
        "$batch" "$bw" "$bp" "$(goal_mark "$bw" 0.67)"
    printf "  medians: ours %.2f s wall, %.2f s processor; ffmpeg %.2f s wall, %.2f s processor\n" \
        "$(cut -d' ' -f1 "$work/batch.txt" | median)" "$(cut -d' ' -f2 "$work/batch.txt" | median)" \
        "$(cut -d' ' -f3 "$work/batch.txt" | median)" "$(cut -d' ' -f4 "$work/batch.txt" | median)"
fi

# Per-stage figures: each stage timed inside the driver's own loop, over the 10-second
# version of each stream.
if [ -x "$build/bench/stages_bench" ]; then
    echo
    echo "time per frame of each decode stage, us (Google Benchmark, median of 3; 10-second streams):"
    stages=(parse exponents bit_allocation mantissas decoupling transform downmix sanity_check whole_frame)
    printf "%-22s" stream
    for s in "${stages[@]}"; do printf " %9s" "${s:0:9}"; done
    echo
    while read -r name path rest; do
        if [ -n "${STREAMS:-}" ] && [[ " $STREAMS " != *" $name "* ]]; then
            continue
        fi
        SORVIL_BENCH_STREAM="$path" "$build/bench/stages_bench" --benchmark_repetitions=3 \
            --benchmark_report_aggregates_only=true 2>&1 >/dev/null |
            awk '/_median/ { sub(/_median$/, "", $1); sub(/\/.*$/, "", $1); print $1, $2 / 1000 }' > "$work/stages.txt"
        printf "%-22s" "$name"
        for s in "${stages[@]}"; do
            printf " %9.1f" "$(awk -v s="$s" '$1 == s { print $2 }' "$work/stages.txt")"
        done
        echo
    done < "$work/short.txt"
fi

# Instructions per frame of the first stream: the whole process, and the decode alone.
if [ "${CALLGRIND:-1}" != 0 ] && command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null; then
    read -r name short rest < "$work/short.txt"
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
        "$build/sorvil-play" "$short" --raw --quiet > "$work/short.raw" 2> "$work/callgrind.err" || true
    frames=$(($(stat -c %s "$work/short.raw") / 6144))
    callgrind_annotate --inclusive=yes "$work/callgrind.out" 2>/dev/null > "$work/callgrind.txt" || true
    total=$(awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }' "$work/callgrind.txt")
    decode=$(awk '/DecodeAc3/ { gsub(",", "", $1); print $1; exit }' "$work/callgrind.txt")
    echo
    if [ -n "$total" ] && [ "$frames" -gt 0 ]; then
        awk -v t="$total" -v d="${decode:-0}" -v f="$frames" -v n="$name" 'BEGIN {
            printf "callgrind, %s, %d frames: %.0f instructions per frame for the whole process, %.0f in DecodeAc3\n", n, f, t / f, d / f }'
    fi
fi
