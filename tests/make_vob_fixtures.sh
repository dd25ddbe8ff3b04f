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

# The end-of-stream summary each stream must give, from a walk that follows every length
# field (recorded here so the playback tests need no walker of their own).
for name in vob_one vob_two vob_tiny vob_big; do
    python3 - "$name.vob" > "$name.summary" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
i = packs = sysh = last = ac3 = 0
streams, subs = {}, {}
while i < len(d):
    assert d[i:i + 3] == b'\0\0\1', i
    sid = d[i + 3]
    if sid == 0xBA:
        packs += 1
        i += 14 + (d[i + 13] & 7)
        continue
    length = struct.unpack('>H', d[i + 4:i + 6])[0]
    if sid == 0xBB:
        sysh += 1
    else:
        last = length
        n, b = streams.get(sid, (0, 0))
        data = length if sid in (0xBC, 0xBE, 0xBF) else length - d[i + 8] - 3
        streams[sid] = (n + 1, b + data)
        if sid == 0xBD:
            sub = d[i + 9 + d[i + 8]]
            n, b = subs.get(sub, (0, 0))
            subs[sub] = (n + 1, b + data)
            if sub == 0x80:
                ac3 += data - 4
    i += 6 + length
names = {0xBC: 'Program Stream Map', 0xBD: 'Private Stream 1', 0xBE: 'Padding Stream',
         0xBF: 'Private Stream 2', 0xE0: 'Video stream 0'}
out = '\ndemux_ac3() : TRAVEX Summary:\n' + '-' * 29
out += '\nMPEG2 Packs = %d, PES_packet_length = %d ' % (packs, last)
if sysh:
    out += 'System headers = %d\n' % sysh
for sid in sorted(streams):
    out += '%s packets = %d, total bytes = %d\n' % (names[sid], *streams[sid])
    if sid == 0xBD:
        for sub in sorted(subs):
            if sub == 0x80:
                out += 'AC3 Audio substream packets = %d, total bytes = %d\n' % (subs[sub][0], ac3)
            else:
                out += 'Substream 0x%02X packets = %d, total bytes = %d\n' % (sub, *subs[sub])
sys.stdout.write(out)
PY
done
