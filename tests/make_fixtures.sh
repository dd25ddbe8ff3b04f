#!/usr/bin/env bash
# Makes the AC-3 test streams in tests/fixtures with ffmpeg's AC-3 encoder.
#
# Every stream is built from tones and seeded noise, so a rerun with the same ffmpeg gives the
# same input signal; the encoded files are committed, so the tests do not depend on the
# encoder's version. Each file's first frame header is checked against the channel mode,
# sample rate and bit rate asked for.
#
# Usage: tests/make_fixtures.sh [output folder]   (default: the fixtures folder beside it)
set -euo pipefail

out=${1:-"$(cd "$(dirname "$0")" && pwd)/fixtures"}
mkdir -p "$out"
command -v ffmpeg >/dev/null || { echo "make_fixtures: ffmpeg not found" >&2; exit 1; }

# Signal per channel name. A tone at a frequency of its own, so that a reader of a decode can
# tell the channels apart, slowly amplitude modulated, so that the encoder changes exponent
# strategies from block to block instead of reusing one set for the whole stream; a chirp in
# the middle band; and, in every channel, one frequency-modulated tone high enough to lie in
# the coupling range, at a level per channel, which gives coupling and rematrixing something
# to share.
tone_expr() {
    local f
    case $1 in
        FL) f=440 ;; FR) f=554 ;; FC) f=330 ;; LFE) f=55 ;;
        BL|SL) f=700 ;; BR|SR) f=880 ;; BC) f=620 ;;
        *) echo "make_fixtures: no tone for channel $1" >&2; exit 1 ;;
    esac
    if [ "$1" = LFE ]; then
        echo "0.30*sin(2*PI*$f*t)+0.15*sin(2*PI*95*t)"
    else
        echo "(0.12+0.10*sin(2*PI*1.3*t))*sin(2*PI*$f*t)+0.05*sin(2*PI*($f*7+900*t)*t)+0.0$(( f % 7 + 1 ))*sin(2*PI*(9000+1500*sin(2*PI*0.7*t))*t)"
    fi
}

# Reads the first frame header: prints "acmod lfeon fscod kbps".
header_of() {
    local -a b
    read -r -a b < <(od -An -tu1 -N8 "$1")
    if [ "${b[0]}" -ne 11 ] || [ "${b[1]}" -ne 119 ]; then
        echo "make_fixtures: $1 does not start with an AC-3 sync word" >&2; exit 1
    fi
    local fscod=$(( b[4] >> 6 )) frmsizecod=$(( b[4] & 63 ))
    # bsid 5, bsmod 3 fill byte 5; acmod is the top 3 bits of byte 6, then the optional mix
    # level fields, then lfeon.
    local bits=$(( (b[6] << 8) | b[7] )) acmod=$(( b[6] >> 5 )) pos=3
    if [ $(( acmod & 1 )) -eq 1 ] && [ "$acmod" -ne 1 ]; then pos=$(( pos + 2 )); fi
    if [ $(( acmod & 4 )) -ne 0 ]; then pos=$(( pos + 2 )); fi
    if [ "$acmod" -eq 2 ]; then pos=$(( pos + 2 )); fi
    local lfeon=$(( (bits >> (15 - pos)) & 1 ))
    local -a rates=(32 40 48 56 64 80 96 112 128 160 192 224 256 320 384 448 512 576 640)
    echo "$acmod $lfeon $fscod ${rates[$(( frmsizecod / 2 ))]}"
}

# make NAME LAYOUT(ffmpeg channel names, ffmpeg's order) ACMOD LFEON RATE KBPS SECONDS [encoder options]
make() {
    local name=$1 layout=$2 acmod=$3 lfeon=$4 rate=$5 kbps=$6 secs=$7
    shift 7
    local -a chans
    IFS=+ read -r -a chans <<< "$layout"
    local n=${#chans[@]} exprs="" pan="$layout" i
    for (( i = 0; i < n; i++ )); do
        exprs+="${exprs:+|}$(tone_expr "${chans[i]}")"
        # Two shared noise sources (white and pink), entering each channel with its own
        # weight and sign. Quiet noise (about -90 dBFS) only fills the bins between the
        # tones; loud noise (about -26 dBFS) makes most bins noise that the encoder codes with
        # few bits or none, so that the decoder's dither replaces it.
        local sign=+ w=0.00003 p=0.00002
        [ $(( i % 2 )) -eq 0 ] || sign=-
        if [ "${noise:-quiet}" = loud ]; then w=0.05; p=0.0$(( i + 2 )); fi
        if [ "${chans[i]}" = LFE ]; then
            pan+="|c$i=c$i"
        else
            pan+="|c$i=c$i${sign}$w*c$n+$p*c$(( n + 1 ))"
        fi
    done
    local seed=$(( $(cksum <<< "$name" | cut -d' ' -f1) % 100000 ))
    ffmpeg -nostdin -hide_banner -loglevel error -y -filter_complex \
        "aevalsrc=exprs='$exprs':s=$rate:d=$secs[t];\
anoisesrc=seed=$seed:color=white:a=1:r=$rate:d=$secs[w];\
anoisesrc=seed=$(( seed + 1 )):color=pink:a=1:r=$rate:d=$secs[p];\
[t][w][p]amerge=inputs=3,pan=$pan[o]" \
        -map "[o]" -c:a ac3 -b:a "${kbps}k" "$@" -f ac3 "$out/$name.ac3"
    local want="$acmod $lfeon $(( rate == 48000 ? 0 : rate == 44100 ? 1 : 2 )) $kbps" got
    got=$(header_of "$out/$name.ac3")
    if [ "$got" != "$want" ]; then
        echo "make_fixtures: $name has acmod/lfeon/fscod/kbit/s '$got', wanted '$want'" >&2
        exit 1
    fi
    printf '%-28s %-22s %7d bytes\n' "$name.ac3" "$layout" "$(stat -c %s "$out/$name.ac3")"
}

# Every channel mode the encoder writes (it has no 1+1 and no 2/2 with LFE), each at the three
# sample rates between them, at low rates (coupling, forced where the encoder would not choose
# it) and high rates.
make a1_0_48k_64          FC                 1 0 48000  64 1
make a1_0_32k_192         FC                 1 0 32000 192 1
make a1_0_lfe_44k_96      FC+LFE             1 1 44100  96 1
make a2_0_48k_192         FL+FR              2 0 48000 192 1
make a2_0_norem_48k_256   FL+FR              2 0 48000 256 1 -stereo_rematrixing 0
make a2_0_cpl_44k_96      FL+FR              2 0 44100  96 1 -channel_coupling 1
make a2_0_cpl_32k_64      FL+FR              2 0 32000  64 1 -channel_coupling 1
make a2_0_lfe_32k_224     FL+FR+LFE          2 1 32000 224 1
make a2_0_lfe_cpl_48k_96  FL+FR+LFE          2 1 48000  96 1 -channel_coupling 1
make a3_0_44k_256         FL+FR+FC           3 0 44100 256 1
make a3_0_cpl_48k_128     FL+FR+FC           3 0 48000 128 1 -channel_coupling 1
make a3_0_lfe_32k_320     FL+FR+FC+LFE       3 1 32000 320 1
make a2_1_48k_256         FL+FR+BC           4 0 48000 256 1
make a2_1_cpl_32k_128     FL+FR+BC           4 0 32000 128 1 -channel_coupling 1
make a2_1_lfe_44k_320     FL+FR+LFE+BC       4 1 44100 320 1
make a3_1_32k_384         FL+FR+FC+BC        5 0 32000 384 1
make a3_1_lfe_cpl_44k_160 FL+FR+FC+LFE+BC    5 1 44100 160 1 -channel_coupling 1
make a2_2_44k_384         FL+FR+BL+BR        6 0 44100 384 1
make a2_2_side_cpl_48k_128 FL+FR+SL+SR       6 0 48000 128 1 -channel_coupling 1
make a3_2_32k_448         FL+FR+FC+BL+BR     7 0 32000 448 1
make a3_2_cpl_44k_192     FL+FR+FC+SL+SR     7 0 44100 192 1 -channel_coupling 1
make a3_2_lfe_48k_448     FL+FR+FC+LFE+BL+BR 7 1 48000 448 1
make a3_2_lfe_cpl_32k_192 FL+FR+FC+LFE+SL+SR 7 1 32000 192 1 -channel_coupling 1
# The encoder also couples at high rates; these keep every channel at its own bandwidth.
make a2_1_nocpl_48k_192   FL+FR+BC           4 0 48000 192 1 -channel_coupling 0
make a2_2_nocpl_32k_256   FL+FR+BL+BR        6 0 32000 256 1 -channel_coupling 0
make a3_2_lfe_nocpl_44k_448 FL+FR+FC+LFE+BL+BR 7 1 44100 448 1 -channel_coupling 0
# Noise-like programme: most bins are coded with no bits and filled with dither.
noise=loud make a2_0_noise_48k_192       FL+FR              2 0 48000 192 1
noise=loud make a3_2_lfe_noise_44k_384   FL+FR+FC+LFE+BL+BR 7 1 44100 384 1

# 2/0 at full scale: sines of amplitude 1.0 on both channels (the level check maps 1.0 to 32000).
ffmpeg -nostdin -hide_banner -loglevel error -y -filter_complex \
    "aevalsrc=exprs='sin(2*PI*1000*t)|sin(2*PI*1500*t)':s=48000:d=1:c=stereo[o]" \
    -map "[o]" -c:a ac3 -b:a 384k -f ac3 "$out/a2_0_fullscale_48k_384.ac3"
[ "$(header_of "$out/a2_0_fullscale_48k_384.ac3")" = "2 0 0 384" ] ||
    { echo "make_fixtures: full-scale stream has the wrong header" >&2; exit 1; }
printf '%-28s %-22s %7d bytes\n' a2_0_fullscale_48k_384.ac3 FL+FR \
    "$(stat -c %s "$out/a2_0_fullscale_48k_384.ac3")"

# The example stream of the README: 3 s of 5.1 at 448 kbit/s.
make sample_5_1 FL+FR+FC+LFE+BL+BR 7 1 48000 448 3

du -sh "$out"
