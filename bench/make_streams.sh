#!/usr/bin/env bash
# Makes the benchmark's streams with ffmpeg's AC-3 encoder, one of each kind of content the
# decoder meets (each stage costs most on a different kind), unless they exist already.
#   bash bench/make_streams.sh OUTDIR [SECONDS] [VARIANT]
# VARIANT 0 (the default) is the suite bench/run.sh measures; any other number shifts every
# frequency, seed and rhythm, for streams of the same kinds kept apart from the suite.
# Prints the streams made, one "NAME FILE DESCRIPTION" line each.
set -euo pipefail

out=${1:?usage: make_streams.sh OUTDIR [SECONDS] [VARIANT]}
secs=${2:-600}
variant=${3:-0}
mkdir -p "$out"
command -v ffmpeg >/dev/null || { echo "make_streams: ffmpeg is needed (scripts/install-deps.sh)" >&2; exit 1; }

v=$variant
. "$(dirname "$0")/signals.sh"

L=48000
encode_mixed mixed_5_1 "tones plus noise in every channel, 5.1 448k 48k" 448k $L
encode tones_5_1 "pure tones in all six channels, 5.1 448k 48k" 448k "5.1(side)" \
    "$(sine 220 $L)" "$(sine 440 $L)" "$(sine 330 $L)" "$(sine 60 $L)" "$(sine 550 $L)" "$(sine 770 $L)"
encode tones_noisy_surrounds "tones in four channels, noise in the surrounds, 5.1 448k 48k" 448k "5.1(side)" \
    "$(sine 220 $L)" "$(sine 440 $L)" "$(sine 330 $L)" "$(sine 60 $L)" "$(noise 5 0.2 $L)" "$(noise 6 0.2 $L)"
# -60 dBFS in the fronts, -70 in the surrounds and the LFE.
encode speech_quiet_others "speech in the centre, the others at -60/-70 dB, 5.1 448k 48k" 448k "5.1(side)" \
    "$(noise 11 0.001 $L)" "$(noise 12 0.001 $L)" "$(speech $L)" "$(noise 13 0.000316 $L)" \
    "$(noise 14 0.000316 $L)" "$(noise 15 0.000316 $L)"
encode speech_silent_others "speech in the centre, the other five digitally silent, 5.1 448k 48k" 448k "5.1(side)" \
    "$(silence $L)" "$(silence $L)" "$(speech $L)" "$(silence $L)" "$(silence $L)" "$(silence $L)"
encode music_5_1 "dense music-like 5.1 (chords, drum hits, noise bursts), 448k 48k" 448k "5.1(side)" \
    "$(music $L 0)" "$(music $L 1)" "$(music $L 2)" "$(music $L 3)" "$(music $L 4)" "$(music $L 5)"
encode music_2_0 "music-like stereo 2/0, 192k 48k" 192k stereo "$(music $L 0)" "$(music $L 1)"
encode_mixed mixed_5_1_640k_44k "tones plus noise in every channel, 5.1 640k 44.1k" 640k 44100
encode silence_5_1 "all channels digital silence, 5.1 448k 48k" 448k "5.1(side)" \
    "$(silence $L)" "$(silence $L)" "$(silence $L)" "$(silence $L)" "$(silence $L)" "$(silence $L)"
encode speech_1_0_32k "speech, mono 1/0, 96k 32k" 96k mono "$(speech 32000)"
