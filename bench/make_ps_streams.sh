#!/usr/bin/env bash
# Makes the benchmark's program streams as discs are authored, unless they exist already:
# MPEG-2 video with AC-3 tracks muxed by ffmpeg for a DVD (-f dvd, 2048-byte packs), then
# authored by dvdauthor into a VIDEO_TS folder, whose title VOBs are the material; and an
# MPEG-1 system stream (ffmpeg -f mpeg) with one AC-3 track; and titles remuxed into MPEG
# transport streams, M2TS and Matroska.
#   bash bench/make_ps_streams.sh OUTDIR [SECONDS] [VARIANT]
# VARIANT shifts the picture's noise and hue and the tracks' frequencies and seeds, as in
# bench/make_streams.sh. Prints one "NAME FILES DESCRIPTION" line per stream; FILES are the
# title's VOBs in order, joined by "|" when there are several.
#
# The reader's work grows with what it skips between the frames of the track it plays, so
# the kinds are video at 4, 8 and 9.8 Mbit/s (the DVD's highest video rate) by one, two and
# eight AC-3 tracks. The video is noise over a moving test picture: an encoder given a
# plain picture writes far fewer bits than asked, and the real rate of each video stream is
# checked (and shown in its description). 9.8 Mbit/s with a 448k track, and 8 Mbit/s with
# eight tracks, exceed a DVD's 10.08 Mbit/s mux rate: those are muxed at the rate ffmpeg
# works out from the streams, which a player's buffer may not hold but a file reader meets
# as any other (the reader's worst case). dvdauthor takes them as they are.
#
# A title is split over VOB files of 524,272 packs (1 GiB less 32 KiB), wherever that falls,
# not at a VOBU. The suite's titles are shorter than that, so vob_8M_2tr_split is the 8
# Mbit/s two-track title cut as dvdauthor would cut a longer one: at a pack boundary near
# the middle, just before a pack of the first track that starts inside a frame, so that a
# frame straddles the two files. A title long enough to be split by dvdauthor itself is
# taken as it is.
set -euo pipefail

out=${1:?usage: make_ps_streams.sh OUTDIR [SECONDS] [VARIANT]}
secs=${2:-600}
variant=${3:-0}
mkdir -p "$out"
for tool in ffmpeg ffprobe dvdauthor; do
    command -v $tool >/dev/null || { echo "make_ps_streams: $tool is needed (scripts/install-deps.sh)" >&2; exit 1; }
done

v=$variant
. "$(dirname "$0")/signals.sh"
log=$out/make.log

# The tracks and the video are made only while a stream is missing, and removed once all
# are made (they take 1.9 GB at 10 minutes); the video's real rates are kept.
labels=(4M 8M 9.8M)
all_made() {
    local l n
    [ -s "$out/video_kbps" ] && [ -s "$out/mpeg1_1.15M.mpg" ] || return 1
    [ -s "$out/vob_8M_2tr_split/VIDEO_TS/VTS_01_2.VOB" ] || [ -s "$out/vob_8M_2tr/VIDEO_TS/VTS_01_2.VOB" ] || return 1
    for l in "${labels[@]}"; do
        for n in 1 2 8; do [ -s "$out/vob_${l}_${n}tr/VIDEO_TS/VTS_01_1.VOB" ] || return 1; done
    done
}
track_desc=("5.1 448k" "2/0 192k" "1/0 96k" "3/2 384k" "2/2 320k" "3/0 256k" "2/1 224k" "5.1 384k")
track_kbps=(448 192 96 384 320 256 224 384)
tracks=$out/tracks
video=$out/video
made=0
if all_made; then
    made=1
    . "$out/video_kbps"
else
    rm -f "$out/video_kbps"
    # The AC-3 tracks, all 48 kHz: a 5.1 448k first track, a 2/0 192k second, then the
    # commentaries, dubs and other mixes a disc carries, in layouts from 1/0 to 3/2.
    L=48000
    mkdir -p "$tracks"
    # Each encode is one ffmpeg of its own, so they run at once, beside the video's.
    (
        out=$tracks
        encode t1 "" 448k "5.1(side)" \
            "$(music $L 0)" "$(music $L 1)" "$(music $L 2)" "$(music $L 3)" "$(music $L 4)" "$(music $L 5)" &
        encode t2 "" 192k stereo "$(music $L 0)" "$(music $L 1)" &
        encode t3 "" 96k mono "$(speech $L)" &
        encode t4 "" 384k "5.0(side)" "$(music $L 2)" "$(music $L 3)" "$(speech $L)" "$(music $L 4)" "$(music $L 5)" &
        encode t5 "" 320k quad "$(music $L 1)" "$(music $L 2)" "$(noise 21 0.1 $L)" "$(noise 22 0.1 $L)" &
        encode t6 "" 256k 3.0 "$(music $L 3)" "$(music $L 4)" "$(speech $L)" &
        encode t7 "" 224k "3.0(back)" "$(music $L 5)" "$(music $L 0)" "$(noise 23 0.1 $L)" &
        encode_mixed t8 "" 384k $L &
        for ((i = 0; i < 8; i++)); do wait -n; done
    ) > /dev/null 2>> "$log" &
    tracks_pid=$!

    # Video: noise over a moving test picture, shifted by the variant. mpeg2video at 720x480
    # writes several hundred frames a second; the target's GOP, VBV buffer and 9.8 Mbit/s
    # ceiling are a DVD's.
    mkdir -p "$video"
    picture() {  # size
        local hue=""
        [ "$v" = 0 ] || hue="hue=h=$((40 * v)),"
        echo "testsrc2=size=$1:rate=30000/1001:duration=$secs,${hue}noise=alls=30:allf=t+u:all_seed=$((1 + 7919 * v))"
    }
    make_video() {  # kbps codec file
        local kbps=$1 codec=$2 file=$3
        [ -s "$file" ] && return
        if [ "$codec" = mpeg2video ]; then
            ffmpeg -v error -y -f lavfi -i "$(picture 720x480)" -target ntsc-dvd -aspect 4:3 -an \
                -b:v ${kbps}k -maxrate:v 9800k -f mpeg2video "$file.part" 2>> "$log"
        else
            ffmpeg -v error -y -f lavfi -i "$(picture 352x240)" -an -c:v mpeg1video \
                -b:v ${kbps}k -maxrate:v ${kbps}k -bufsize 327680 -f mpeg1video "$file.part" 2>> "$log"
        fi
        mv "$file.part" "$file"
    }
    real_kbps() {  # file: its bit rate over the stream's length
        awk -v b="$(stat -c %s "$1")" -v s="$secs" 'BEGIN { printf "%.0f", b * 8 / s / 1000 }'
    }
    pids=()
    rm -f "$out/video_kbps.part"
    for kbps in 4000 8000 9800; do
        make_video $kbps mpeg2video "$video/v${kbps}k.m2v" &
        pids+=($!)
    done
    make_video 1150 mpeg1video "$video/v1150k.m1v" &
    pids+=($!)
    for pid in "${pids[@]}"; do
        wait "$pid" || { echo "make_ps_streams: a video encode failed (see $log)" >&2; exit 1; }
    done
    wait $tracks_pid || { echo "make_ps_streams: a track's encode failed (see $log)" >&2; exit 1; }
    for kbps in 4000 8000 9800 1150; do
        f=$(ls "$video"/v${kbps}k.m?v)
        r=$(real_kbps "$f")
        if [ "$r" -lt $((kbps * 95 / 100)) ]; then
            echo "make_ps_streams: $f takes only $r kbit/s of the $kbps asked" >&2
            exit 1
        fi
        echo "vrate_$kbps=$r" >> "$out/video_kbps.part"
    done
    . "$out/video_kbps.part"
fi

# The title's VOB files, in order, joined by "|".
title_vobs() {  # VIDEO_TS folder
    local f list=""
    for f in "$1"/VTS_01_[1-9].VOB; do list+="${list:+|}$f"; done
    echo "$list"
}

# The whole stream's bit rate, in Mbit/s, from the size of its files.
files_mbps() {  # FILES
    local total=0 f
    for f in ${1//|/ }; do total=$((total + $(stat -c %s "$f"))); done
    awk -v b=$total -v s="$secs" 'BEGIN { printf "%.2f", b * 8 / s / 1e6 }'
}

# ffmpeg's first audio stream must be the first track, the one ours plays.
check_first_track() {  # NAME FILES
    local input=$2 id
    [[ "$input" == *"|"* ]] && input="concat:$input"
    id=$(ffprobe -v error -select_streams a:0 -show_entries stream=id -of csv=p=0 "$input")
    [ "$id" = 0x80 ] || { echo "make_ps_streams: $1: ffmpeg's first audio stream is $id, not 0x80" >&2; exit 1; }
}

# author NAME KBPS NTRACKS: mux the video with the first NTRACKS tracks, author the disc.
author() {
    local name=$1 kbps=$2 n=$3 dir=$out/$1
    if [ ! -s "$dir/VIDEO_TS/VTS_01_1.VOB" ]; then
        local inputs=() maps=() i audio=0 rate=() part=$dir.part
        for ((i = 1; i <= n; i++)); do
            inputs+=(-i "$tracks/t$i.ac3")
            maps+=(-map "$i:a")
            audio=$((audio + track_kbps[i - 1]))
        done
        # The DVD's mux rate where the streams fit in it (with 3 % for the packs' headers).
        if [ $(((kbps + audio) * 103 / 100)) -le 10080 ]; then
            rate=(-muxrate 10080k)
        fi
        rm -rf "$dir" "$part"
        mkdir -p "$part"
        ffmpeg -v error -y -fflags +genpts -i "$video/v${kbps}k.m2v" "${inputs[@]}" -map 0:v "${maps[@]}" \
            -c copy -f dvd "${rate[@]}" -packetsize 2048 "$part/title.mpg" 2>> "$log"
        VIDEO_FORMAT=NTSC dvdauthor -o "$part" -t "$part/title.mpg" >> "$log" 2>&1
        VIDEO_FORMAT=NTSC dvdauthor -o "$part" -T >> "$log" 2>&1
        rm -f "$part/title.mpg"
        mv "$part" "$dir"
    fi
    local vobs desc="" i r
    vobs=$(title_vobs "$dir/VIDEO_TS")
    for ((i = 0; i < n; i++)); do desc+="${desc:+, }${track_desc[i]}"; done
    r=vrate_$kbps
    check_first_track "$name" "$vobs"
    echo "$name $vobs DVD title at $(files_mbps "$vobs") Mbit/s: MPEG-2 video at ${!r} kbit/s, AC-3 $desc"
}

# The pack index at which to cut a VOB: the first pack from the middle on that carries the
# first track (private stream 1, substream 0x80) and starts inside a frame.
cut_pack() {  # VOB
    local vob=$1 p b h
    p=$(($(stat -c %s "$vob") / 2048 / 2))
    while :; do
        read -r -a b < <(od -A n -t u1 -v -w64 -j $((p * 2048)) -N 64 "$vob")
        [ ${#b[@]} -eq 64 ] || { echo "make_ps_streams: no pack to cut $vob at" >&2; return 1; }
        h=$((14 + (b[13] & 7)))  # the PES packet after the pack header and its stuffing
        if [ "${b[h]}" -eq 0 ] && [ "${b[h + 1]}" -eq 0 ] && [ "${b[h + 2]}" -eq 1 ] && [ "${b[h + 3]}" -eq 189 ]; then
            local s=$((h + 9 + b[h + 8]))  # the substream id after the PES header
            # Its first access unit pointer (1: a frame starts at the payload's first byte).
            if [ "${b[s]}" -eq 128 ] && [ $((b[s + 2] * 256 + b[s + 3])) -ne 1 ]; then
                echo "$p"
                return
            fi
        fi
        p=$((p + 1))
    done
}

split_title() {  # NAME FROM-NAME
    local name=$1 from=$out/$2/VIDEO_TS dir=$out/$1/VIDEO_TS
    local vobs
    vobs=$(title_vobs "$from")
    if [[ "$vobs" == *"|"* ]]; then
        # dvdauthor split it already.
        echo "$name $vobs DVD title over $(($(tr -cd '|' <<< "$vobs" | wc -c) + 1)) VOB files as dvdauthor split it, as $2"
        return
    fi
    if [ ! -s "$dir/VTS_01_2.VOB" ]; then
        mkdir -p "$dir"
        local p
        p=$(cut_pack "$from/VTS_01_1.VOB")
        head -c $((p * 2048)) "$from/VTS_01_1.VOB" > "$dir/VTS_01_1.VOB"
        tail -c +$((p * 2048 + 1)) "$from/VTS_01_1.VOB" > "$dir/VTS_01_2.VOB.part"
        mv "$dir/VTS_01_2.VOB.part" "$dir/VTS_01_2.VOB"
    fi
    check_first_track "$name" "$dir/VTS_01_1.VOB|$dir/VTS_01_2.VOB"
    echo "$name $dir/VTS_01_1.VOB|$dir/VTS_01_2.VOB the $2 title cut in two VOB files at a pack boundary, a frame straddling the cut"
}

mpeg1() {  # NAME
    local name=$1 file=$out/$1.mpg
    if [ ! -s "$file" ]; then
        ffmpeg -v error -y -fflags +genpts -i "$video/v1150k.m1v" -i "$tracks/t1.ac3" -map 0:v -map 1:a \
            -c copy -f mpeg "$file.part" 2>> "$log"
        mv "$file.part" "$file"
    fi
    check_first_track "$name" "$file"
    echo "$name $file MPEG-1 system stream at $(files_mbps "$file") Mbit/s: MPEG-1 video 352x240 at $vrate_1150 kbit/s, AC-3 5.1 448k"
}

# The containers a film's tracks are recorded and ripped into, the same streams as a title
# remuxed by ffmpeg (-c copy): MPEG transport streams as ATSC and DVB write them, M2TS, and
# Matroska with the video and without it. Their first audio stream is the title's first track.
remux() {  # NAME FROM-NAME EXTENSION DESCRIPTION [ffmpeg options...]
    local name=$1 title=$2 from=$out/$2/VIDEO_TS/VTS_01_1.VOB file=$out/$1.$3 desc=$4
    shift 4
    if [ ! -s "$file" ]; then
        ffmpeg -v error -y -fflags +genpts -i "$from" "$@" -c copy "$file.part" 2>> "$log"
        mv "$file.part" "$file"
    fi
    echo "$name $file $desc at $(files_mbps "$file") Mbit/s, remuxed from $title"
}

# The titles are authored at once, each printing its line to a file of its own.
names=() pids=()
rates=(4000 8000 9800)
for i in 0 1 2; do
    kbps=${rates[i]}
    label=${labels[i]}
    for n in 1 2 8; do
        name=vob_${label}_${n}tr
        names+=("$name")
        author "$name" $kbps $n > "$out/$name.line" &
        pids+=($!)
    done
done
for pid in "${pids[@]}"; do
    wait "$pid" || { echo "make_ps_streams: a title failed (see $log)" >&2; exit 1; }
done
for name in "${names[@]}"; do cat "$out/$name.line"; done
rm -f "$out"/*.line
split_title vob_8M_2tr_split vob_8M_2tr
mpeg1 mpeg1_1.15M
remux ts_8M_2tr vob_8M_2tr ts "MPEG transport stream (ATSC form)" -map 0:v -map 0:a -f mpegts
remux ts_dvb_8M_2tr vob_8M_2tr ts "MPEG transport stream (DVB form)" -map 0:v -map 0:a -f mpegts \
    -mpegts_flags system_b
remux ts_9.8M_8tr vob_9.8M_8tr ts "MPEG transport stream (ATSC form)" -map 0:v -map 0:a -f mpegts
remux m2ts_8M_2tr vob_8M_2tr m2ts "M2TS" -map 0:v -map 0:a -f mpegts -mpegts_m2ts_mode 1
remux mkv_8M_2tr vob_8M_2tr mkv "Matroska" -map 0:v -map 0:a -f matroska
remux mka_2tr vob_8M_2tr mka "Matroska audio only" -map 0:a -f matroska
if [ $made = 0 ]; then
    mv "$out/video_kbps.part" "$out/video_kbps"
    rm -rf "$tracks" "$video"
fi
