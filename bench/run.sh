#!/usr/bin/env bash
# Speed and footprint against ffmpeg's AC-3 decoder over a suite of streams, one of each kind
# of content (bench/make_streams.sh) and of program stream as discs carry them (DVD titles
# and an MPEG-1 system stream, bench/make_ps_streams.sh), and of the containers recordings and
# rips come in (transport streams, M2TS, Matroska: titles remuxed). A benchmark, not a test.
#
# Per stream, `sorvil-play FILES --raw > /dev/null` against two ffmpeg decodes of the same
# track (its first audio stream, substream 0x80 in a program stream) to 16-bit stereo:
#   quickest  ffmpeg -downmix stereo -i FILE -map 0:a:0 -f s16le -y /dev/null
#             (its decoder's own downmix, no resampler; a 1/0 stream stays one channel)
#   -ac 2     ffmpeg -i FILE -map 0:a:0 -f s16le -ac 2 -y /dev/null (its resampler mixes)
# A title over several VOB files is given to ours as the files in turn, to ffmpeg as
# "concat:A|B". The three run in turn, unpinned, pinned to two processors (taskset -c 0,1)
# and to one (taskset -c 0): the medians of the runs' ratios of wall time and of processor
# time (user + system) against each, the peak resident sizes; then each raw stream's time per
# decode stage (bench/stages_bench); a batch: BATCH decodes at once (the streams in turn)
# against as many ffmpeg decodes at once (-ac 2); and with valgrind, the program-stream
# reader's cost: the instructions of a 10-second program stream's decode against those of
# the same track as a raw stream (copied out by ffmpeg -c copy).
#   RUNS       timed runs of each command per stream and per pinning (default 5)
#   MINUTES    length of the streams (default 10)
#   STREAMS    names of the suite's streams to measure (default all)
#   PINNINGS   which of "all 0,1 0" to run (default all three)
#   BATCH      decodes at once in the batch line (default 15; 0 leaves it out)
#   CALLGRIND  0 leaves the instruction counts out
#   VARIANT    0: the suite; another number makes streams of the same kinds with other
#              frequencies, seeds, rhythms and pictures, for figures on streams kept apart
#   BUILD_DIR  Release build folder (default build)
#   JOBS       parallel compile jobs and instruction counts (default 4)
# Goals, on every stream and pinning: wall <= 0.5 and processor <= 0.6 x ffmpeg's quickest
# path; peak RSS <= 10 MiB; the batch <= 0.67 x ffmpeg's batch time; a program stream's
# decode <= 1.3 x the instructions of its track's as a raw stream.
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
ps_dir=$work/ps-v$variant-${minutes}min
ps_short_dir=$work/ps-v$variant-10s
echo "bench: making the streams in $streams_dir (once)" >&2
bash bench/make_streams.sh "$streams_dir" $((minutes * 60)) "$variant" > "$work/streams.txt"
bash bench/make_streams.sh "$short_dir" 10 "$variant" > "$work/short.txt"
# The program streams' and containers' names start with vob_, mpeg1_, ts_, m2ts_, mkv_ or
# mka_; STREAMS without one leaves them unmade.
: > "$work/ps.txt"
: > "$work/ps_short.txt"
if [ -z "${STREAMS:-}" ] || [[ " $STREAMS " =~ \ (vob|mpeg1|ts|m2ts|mkv|mka)_ ]]; then
    echo "bench: making the program streams in $ps_dir (once)" >&2
    bash bench/make_ps_streams.sh "$ps_dir" $((minutes * 60)) "$variant" > "$work/ps.txt"
    bash bench/make_ps_streams.sh "$ps_short_dir" 10 "$variant" > "$work/ps_short.txt"
fi

selected() { [ -z "${STREAMS:-}" ] || [[ " $STREAMS " == *" $1 "* ]]; }

# FILES: one file, or a title's VOB files joined by "|".
names=()
declare -A file desc kind
while read -r k name path rest; do
    selected "$name" || continue
    names+=("$name")
    kind[$name]=$k
    file[$name]=$path
    desc[$name]=$rest
done < <(sed 's/^/raw /' "$work/streams.txt"; sed 's/^/ps /' "$work/ps.txt")
[ ${#names[@]} -gt 0 ] || { echo "bench: no stream named in STREAMS=$STREAMS"; exit 1; }

ff_input() {  # FILES -> ffmpeg's input
    if [[ "$1" == *"|"* ]]; then echo "concat:$1"; else echo "$1"; fi
}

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

# ours|quick|ac2 FILES [PREFIX...]: the command line of one decode, in cmd.
set_cmd() {
    local who=$1 files=$2 list
    shift 2
    IFS='|' read -r -a list <<< "$files"
    case $who in
        ours) cmd=("$@" "$build/sorvil-play" "${list[@]}" --raw --quiet) ;;
        quick) cmd=("$@" ffmpeg -v error -downmix stereo -i "$(ff_input "$files")" -map 0:a:0 -f s16le -y /dev/null) ;;
        ac2) cmd=("$@" ffmpeg -v error -i "$(ff_input "$files")" -map 0:a:0 -f s16le -ac 2 -y /dev/null) ;;
    esac
}

pin_cmd() {  # pinning -> the prefix that applies it
    [ "$1" = all ] && return
    echo "taskset -c $1"
}

goal_mark() {  # ratio limit [what]
    awk -v r="$1" -v l="$2" -v w="${3:-}" 'BEGIN { print (r <= l) ? "" : " over" (w == "" ? "" : " (" w ")") }'
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo
echo "ours:     $build/sorvil-play FILES --raw --quiet > /dev/null"
echo "quickest: ffmpeg -v error -downmix stereo -i FILE -map 0:a:0 -f s16le -y /dev/null"
echo "-ac 2:    ffmpeg -v error -i FILE -map 0:a:0 -f s16le -ac 2 -y /dev/null"
echo "ratios ours/ffmpeg's, medians of $runs runs of each in turn (goal against the quickest:" \
    "wall <= 0.5, processor <= 0.6; peak RSS <= 10 MiB)"
printf "%-22s %-4s  %-13s  %-13s  %-15s %-15s %-15s  %s\n" "" "" "vs quickest" "vs -ac 2" "ours" "quickest" "-ac 2" ""
printf "%-22s %-4s  %6s %6s  %6s %6s  %7s %7s %7s %7s %7s %7s  %s\n" stream pin wall proc wall proc \
    "wall s" "cpu s" "wall s" "cpu s" "wall s" "cpu s" "peak RSS ours / ffmpeg"
: > "$work/summary.txt"
for name in "${names[@]}"; do
    f=${file[$name]}
    # ffmpeg's own downmix leaves a 1/0 stream one channel: its quickest path writes half.
    note=""
    [ "$(ffprobe -v error -select_streams a:0 -show_entries stream=channels -of csv=p=0 "$(ff_input "$f")")" = 1 ] &&
        note=" (quickest: 1 channel)"
    for pin in $pinnings; do
        prefix=$(pin_cmd "$pin")
        for who in ours quick ac2; do : > "$work/$who.txt"; done
        for ((r = 1; r <= runs; r++)); do
            for who in ours quick ac2; do
                set_cmd "$who" "$f" $prefix
                timed "$work/$who.txt" "${cmd[@]}"
            done
        done
        paste -d' ' "$work/ours.txt" "$work/quick.txt" "$work/ac2.txt" > "$work/runs.txt"
        qw=$(awk '{ print $1 / $4 }' "$work/runs.txt" | median)
        qp=$(awk '{ print $2 / $5 }' "$work/runs.txt" | median)
        aw=$(awk '{ print $1 / $7 }' "$work/runs.txt" | median)
        ap=$(awk '{ print $2 / $8 }' "$work/runs.txt" | median)
        secs=()
        for who in ours quick ac2; do
            secs+=("$(cut -d' ' -f1 "$work/$who.txt" | median)" "$(cut -d' ' -f2 "$work/$who.txt" | median)")
        done
        okb=$(cut -d' ' -f3 "$work/ours.txt" | sort -n | tail -1)
        tkb=$(cut -d' ' -f3 "$work/quick.txt" "$work/ac2.txt" | sort -n | tail -1)
        printf "%-22s %-4s  %6.3f %6.3f  %6.3f %6.3f  %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f  %s / %s MiB%s%s%s%s\n" \
            "$name" "$pin" "$qw" "$qp" "$aw" "$ap" "${secs[@]}" "$(mib "$okb")" "$(mib "$tkb")" \
            "$(goal_mark "$qw" 0.5 wall)" "$(goal_mark "$qp" 0.6 processor)" \
            "$(goal_mark "$(mib "$okb")" 10 RSS)" "$note"
        echo "${kind[$name]} $qw $qp $aw $ap $okb" >> "$work/summary.txt"
    done
done
for k in raw ps; do
    awk -v k=$k '$1 == k' "$work/summary.txt" | awk -v k=$k '
        NR == 1 { wqw = bqw = $2; wqp = bqp = $3; waw = baw = $4; wap = bap = $5; rss = $6 }
        { if ($2 > wqw) wqw = $2; if ($2 < bqw) bqw = $2; if ($3 > wqp) wqp = $3; if ($3 < bqp) bqp = $3
          if ($4 > waw) waw = $4; if ($4 < baw) baw = $4; if ($5 > wap) wap = $5; if ($5 < bap) bap = $5
          if ($6 > rss) rss = $6 }
        END { if (NR == 0) exit
              printf "%s: against the quickest, wall %.3f worst, %.3f best (goal <= 0.5); processor %.3f worst, %.3f best (goal <= 0.6)\n",
                  (k == "raw" ? "raw streams" : "program streams"), wqw, bqw, wqp, bqp
              printf "    against -ac 2, wall %.3f worst, %.3f best; processor %.3f worst, %.3f best; largest peak RSS %.1f MiB (goal <= 10)\n",
                  waw, baw, wap, bap, rss / 1024 }'
done

# A batch: a user converting a library, one decode per processor.
if [ "$batch" -gt 0 ]; then
    run_batch() {  # ours|ac2 -> "wall processor" of the whole batch
        local who=$1 i n=${#names[@]} pids=()
        local t0 t1
        t0=$(date +%s.%N)
        for ((i = 0; i < batch; i++)); do
            : > "$work/batch.$i"
            set_cmd "$who" "${file[${names[$((i % n))]}]}"
            "$timer" "$work/batch.$i" "${cmd[@]}" > /dev/null 2>&1 &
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
        echo "$(run_batch ours) $(run_batch ac2)" >> "$work/batch.txt"
    done
    bw=$(awk '{ print $1 / $3 }' "$work/batch.txt" | median)
    bp=$(awk '{ print $2 / $4 }' "$work/batch.txt" | median)
    echo
    printf "batch of %d decodes at once (the streams in turn) against ffmpeg -ac 2's: wall %.3f, processor %.3f (goal wall <= 0.67)%s\n" \
        "$batch" "$bw" "$bp" "$(goal_mark "$bw" 0.67)"
    printf "  medians: ours %.2f s wall, %.2f s processor; ffmpeg %.2f s wall, %.2f s processor\n" \
        "$(cut -d' ' -f1 "$work/batch.txt" | median)" "$(cut -d' ' -f2 "$work/batch.txt" | median)" \
        "$(cut -d' ' -f3 "$work/batch.txt" | median)" "$(cut -d' ' -f4 "$work/batch.txt" | median)"
fi

# Per-stage figures: each stage timed inside the driver's own loop, over the 10-second
# version of each stream.
if [ -x "$build/bench/stages_bench" ] && [ -n "$(for n in "${names[@]}"; do [ "${kind[$n]}" = raw ] && echo "$n"; done)" ]; then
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

# The program-stream reader's cost: the instructions of `sorvil-play PS --raw` against those of
# the same track as a raw stream (copied out by ffmpeg), both whole processes, on the
# 10-second program streams; counted JOBS at a time (callgrind counts are the same however
# many run at once).
if [ "${CALLGRIND:-1}" != 0 ] && command -v valgrind >/dev/null && [ -s "$work/ps_short.txt" ]; then
    reader=$work/reader
    mkdir -p "$reader"
    count() {  # OUT FILES...: "instructions output_bytes" of our decode into OUT.txt, its output OUT.pcm
        local out=$1
        shift
        valgrind --tool=callgrind --callgrind-out-file="$out.cg" \
            "$build/sorvil-play" "$@" --raw --quiet < /dev/null > "$out.pcm" 2> "$out.err" || true
        echo "$(awk '/^summary:/ { print $2 }' "$out.cg") $(stat -c %s "$out.pcm")" > "$out.txt"
    }
    ps_names=()
    while read -r name path rest; do
        selected "$name" || continue
        ps_names+=("$name")
        IFS='|' read -r -a list <<< "$path"
        ffmpeg -nostdin -v error -y -i "$(ff_input "$path")" -map 0:a:0 -c copy "$reader/$name.track1.ac3" 2> /dev/null ||
            echo "bench: ffmpeg could not copy the first track out of $path" >&2
        # The same streams in a transport stream, as a recording holds them.
        ffmpeg -nostdin -v error -y -i "$(ff_input "$path")" -map 0:v? -map 0:a -c copy -f mpegts "$reader/$name.ts" \
            2> /dev/null || echo "bench: ffmpeg could not remux $path into a transport stream" >&2
        for side in ps ts raw; do
            while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
            if [ $side = ps ]; then
                count "$reader/$name.ps" "${list[@]}" &
            elif [ $side = ts ]; then
                count "$reader/$name.tsr" "$reader/$name.ts" &
            else
                count "$reader/$name.raw" "$reader/$name.track1.ac3" &
            fi
        done
    done < "$work/ps_short.txt"
    wait
    if [ ${#ps_names[@]} -gt 0 ]; then
        echo
        echo "program-stream reader: callgrind instructions of sorvil-play PS --raw against its first track as a raw"
        echo "stream (ffmpeg -i PS -map 0:a:0 -c copy track1.ac3), whole processes, 10-second streams (goal <= 1.3)"
        printf "%-22s %12s %12s %7s  %s\n" stream "PS Minstr" "raw Minstr" ratio "output, PS against raw"
        for name in "${ps_names[@]}"; do
            read -r pi pb < "$reader/$name.ps.txt"
            read -r ri rb < "$reader/$name.raw.txt"
            if [ -z "$pi" ] || [ -z "$ri" ]; then
                printf "%-22s no count (see %s)\n" "$name" "$reader/$name.*.err"
                continue
            fi
            ratio=$(awk -v a="$pi" -v b="$ri" 'BEGIN { printf "%.2f", a / b }')
            # The same frames give the same samples: where they part, the reader lost or
            # changed a frame (6144 bytes of output each).
            at=$(cmp "$reader/$name.ps.pcm" "$reader/$name.raw.pcm" 2>&1 | awk '/differ/ { sub(",", "", $5); print $5 }' || true)
            if [ -z "$at" ] && [ "$pb" = "$rb" ]; then
                same="the same $((rb / 6144)) frames"
            elif [ -z "$at" ]; then
                same="$((pb / 6144)) frames against $((rb / 6144)), the same as far as the shorter goes"
            else
                same="differs from frame $(((at - 1) / 6144 + 1)) on ($((pb / 6144)) frames against $((rb / 6144)))"
            fi
            printf "%-22s %12.1f %12.1f %7s  %s%s\n" "$name" "$(awk -v a="$pi" 'BEGIN { print a / 1e6 }')" \
                "$(awk -v a="$ri" 'BEGIN { print a / 1e6 }')" "$ratio" "$same" "$(goal_mark "$ratio" 1.3)"
        done
    fi
    if [ ${#ps_names[@]} -gt 0 ]; then
        echo
        echo "transport-stream reader: the same, for the program stream's streams remuxed into a transport stream"
        echo "(ffmpeg -map 0:v? -map 0:a -c copy -f mpegts; goal <= 1.3)"
        printf "%-22s %12s %12s %7s  %s\n" stream "TS Minstr" "raw Minstr" ratio "output, TS against raw"
        for name in "${ps_names[@]}"; do
            read -r ti tb < "$reader/$name.tsr.txt"
            read -r ri rb < "$reader/$name.raw.txt"
            if [ -z "$ti" ] || [ -z "$ri" ]; then
                printf "%-22s no count (see %s)\n" "$name" "$reader/$name.*.err"
                continue
            fi
            ratio=$(awk -v a="$ti" -v b="$ri" 'BEGIN { printf "%.2f", a / b }')
            if cmp -s "$reader/$name.tsr.pcm" "$reader/$name.raw.pcm"; then
                same="the same $((rb / 6144)) frames"
            else
                same="differs ($((tb / 6144)) frames against $((rb / 6144)))"
            fi
            printf "%-22s %12.1f %12.1f %7s  %s%s\n" "$name" "$(awk -v a="$ti" 'BEGIN { print a / 1e6 }')" \
                "$(awk -v a="$ri" 'BEGIN { print a / 1e6 }')" "$ratio" "$same" "$(goal_mark "$ratio" 1.3)"
        done
    fi
    rm -f "$reader"/*.pcm "$reader"/*.ts
fi
