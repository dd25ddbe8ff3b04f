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

# Program streams of other kinds, for their lengths (from time stamps) and tracks: the VOB
# muxer's; an MPEG-1 system stream with MPEG-1 video; an MPEG audio track ahead of the AC-3
# one; and one AC-3 stream muxed both as an MPEG-1 system stream and as a VOB, which must
# play the same.
$FF $VIDEO -f lavfi -i sine=frequency=550:sample_rate=48000 -t 2 \
    -map 0:v -map 1:a $MPEG2 -c:a ac3 -b:a 96k -ac 2 $EXACT -f vob ps_vob.vob
$FF $VIDEO -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1.5 \
    -map 0:v -map 1:a -c:v mpeg1video -b:v 100k -c:a ac3 -b:a 96k -ac 2 $EXACT -f mpeg ps_mpeg1.mpg
$FF $VIDEO -f lavfi -i sine=frequency=440:sample_rate=48000 -f lavfi -i sine=frequency=770:sample_rate=48000 \
    -t 1.5 -map 0:v -map 1:a -map 2:a $MPEG2 -c:a:0 mp2 -b:a:0 64k -c:a:1 ac3 -b:a:1 96k -ac 2 \
    $EXACT -f vob ps_mp2_first.vob
$FF -f lavfi -i anoisesrc=color=pink:sample_rate=48000:amplitude=0.3:seed=3 -t 2 \
    -c:a ac3 -b:a 96k -ac 2 $EXACT -f ac3 mpeg1_noise.ac3
$FF -i mpeg1_noise.ac3 -c copy $EXACT -f mpeg mpeg1_noise.mpg
$FF -i mpeg1_noise.ac3 -c copy $EXACT -f vob mpeg1_noise.vob

# Packets rewritten in place: the AC-3 track as substream 0x81 alone (ffmpeg numbers AC-3
# tracks from 0x80), and time stamps that are all zero, decreasing, wrapping past 33 bits or
# missing (the flags cleared, stuffing in the field's place).
python3 - <<'PY'
import struct

def packets(d):
    i = 0
    while i + 6 <= len(d):
        assert d[i:i + 3] == b'\0\0\1', i
        sid = d[i + 3]
        if sid == 0xBA:
            i += 14 + (d[i + 13] & 7)
            continue
        if sid == 0xB9:
            break
        length = struct.unpack('>H', d[i + 4:i + 6])[0]
        yield i, sid, length
        i += 6 + length

def stamp(v):
    v &= (1 << 33) - 1
    return bytes([0x21 | (v >> 29) & 0x0E, (v >> 22) & 0xFF, 0x01 | (v >> 14) & 0xFE,
                  (v >> 7) & 0xFF, 0x01 | (v << 1) & 0xFE])

def rewrite(src, dst, change):
    d = bytearray(open(src, 'rb').read())
    n = 0
    for i, sid, length in list(packets(d)):
        if sid in (0xBD, 0xE0, 0xC0) and (d[i + 7] & 0x80 or change is only81):
            change(d, i, sid, n)
            n += 1
    open(dst, 'wb').write(d)

def only81(d, i, sid, n):
    if sid == 0xBD and d[i + 9 + d[i + 8]] == 0x80:
        d[i + 9 + d[i + 8]] = 0x81

def zero(d, i, sid, n):
    d[i + 9:i + 14] = stamp(0)

def decreasing(d, i, sid, n):
    d[i + 9:i + 14] = stamp(900000 - 3000 * n)

def wrapping(d, i, sid, n):
    d[i + 9:i + 14] = stamp((1 << 33) - 45000 + 9000 * n)

def missing(d, i, sid, n):
    # The fields after the time stamp move up; stuffing fills the header's end.
    d[i + 7] &= 0x3F
    end = i + 9 + d[i + 8]
    d[i + 9:end] = d[i + 14:end] + b'\xff' * 5

rewrite('ps_vob.vob', 'ps_only81.vob', only81)
rewrite('mpeg1_noise.vob', 'pts_zero.vob', zero)
rewrite('mpeg1_noise.vob', 'pts_decreasing.vob', decreasing)
rewrite('mpeg1_noise.vob', 'pts_wrapping.vob', wrapping)
rewrite('mpeg1_noise.vob', 'pts_missing.vob', missing)
PY
for name in pts_zero pts_decreasing pts_wrapping pts_missing; do
    cp $name.vob ../../fuzz/corpus/program_stream_fuzz/$name.vob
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
