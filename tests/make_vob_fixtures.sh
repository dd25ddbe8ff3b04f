#!/bin/sh
# Regenerates the DVD program stream fixtures with ffmpeg's DVD muxer, and beside each the
# raw AC-3 of its first audio track (substream 0x80) as ffmpeg extracts it, which the
# playback tests decode as the reference.
set -eu
cd "$(dirname "$0")/fixtures"

FF="ffmpeg -nostdin -hide_banner -loglevel error -y"
EXACT="-fflags +bitexact -flags:v +bitexact -flags:a +bitexact"
VIDEO="-f lavfi -i testsrc=size=160x120:rate=25"
MPEG2="-c:v mpeg2video -b:v 100k"

# One stereo track.
$FF $VIDEO -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1.6 \
    -map 0:v -map 1:a $MPEG2 -c:a ac3 -b:a 192k -ac 2 $EXACT -f dvd vob_one.vob

# Two tracks: stereo 0x80 and mono noise 0x81; the low video rate leaves padding packets.
$FF $VIDEO -f lavfi -i sine=frequency=1000:sample_rate=48000 \
    -f lavfi -i anoisesrc=color=pink:sample_rate=48000:amplitude=0.3:seed=7 -t 1.6 \
    -map 0:v -map 1:a -map 2:a $MPEG2 -c:a ac3 -b:a:0 128k -ac:a:0 2 -b:a:1 96k -ac:a:1 1 \
    $EXACT -f dvd vob_two.vob

# Less than 2048 bytes of audio: a few 96 kbit/s frames.
$FF $VIDEO -f lavfi -i sine=frequency=660:sample_rate=48000 -t 0.12 \
    -map 0:v -map 1:a $MPEG2 -c:a ac3 -b:a 96k -ac 2 $EXACT -f dvd vob_tiny.vob

# Over 1 MiB, so the reader crosses its 1 MiB block: 3/2 with LFE at 448 kbit/s, a tone
# of its own in each channel; noisy video keeps the rate up.
SIX="0.3*sin(2*PI*220*t)|0.3*sin(2*PI*330*t)|0.3*sin(2*PI*440*t)|0.5*sin(2*PI*60*t)|0.2*sin(2*PI*550*t)|0.2*sin(2*PI*660*t)"
$FF -f lavfi -i testsrc=size=160x120:rate=25,noise=alls=20:allf=t \
    -f lavfi -i "aevalsrc=$SIX:c=5.1:s=48000" -t 6 \
    -map 0:v -map 1:a -c:v mpeg2video -b:v 1000k -c:a ac3 -b:a 448k $EXACT -f dvd vob_big.vob

for name in vob_one vob_two vob_tiny vob_big; do
    $FF -i $name.vob -map 0:a:0 -c copy -f ac3 $name.ac3
done

# The tiny stream again as upper-case hexadecimal text, 32 bytes to a CRLF-ended line.
od -An -v -tx1 vob_tiny.vob | tr -d ' \n' | tr a-f A-F | fold -w 64 | sed 's/$/\r/' > vob_tiny_hex.mpg
