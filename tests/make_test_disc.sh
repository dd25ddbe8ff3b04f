#!/bin/sh
# Authors the test disc in OUT with ffmpeg and dvdauthor, as a small film would be:
#   title set 1, title 1: 12 s in chapters of 3 s, tracks en (3/2 with LFE, 384 kbit/s) and
#     fr (2/0 pink noise, 192 kbit/s);
#   title set 2, titles 2 (4 s) and 3 (6 s, chapters at 0 and 2 s): tracks en, de, es, it
#     (2/0 tones, 96 kbit/s).
# OUT/t1.mpg, t2.mpg and t3.mpg are the program streams the titles were authored from; the
# disc is OUT/DVD/VIDEO_TS.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
FF="ffmpeg -nostdin -hide_banner -loglevel error -y"
VIDEO="-f lavfi -i testsrc=size=352x240:rate=30000/1001"
DVD="-target ntsc-dvd -s 352x240 -b:v 300k -maxrate 600k -bufsize 224k -g 15 -c:a ac3"
SIX="0.3*sin(2*PI*220*t)|0.3*sin(2*PI*330*t)|0.3*sin(2*PI*440*t)|0.5*sin(2*PI*60*t)|0.2*sin(2*PI*550*t)|0.2*sin(2*PI*660*t)"

$FF $VIDEO -f lavfi -i "aevalsrc=$SIX:c=5.1:s=48000" \
    -f lavfi -i "anoisesrc=color=pink:sample_rate=48000:amplitude=0.2:seed=5" -t 12 \
    -map 0:v -map 1:a -map 2:a $DVD -b:a:0 384k -b:a:1 192k -ac:a:1 2 -f dvd t1.mpg
for t in 2 3; do
    $FF $VIDEO -f lavfi -i sine=frequency=$((300 * t)):sample_rate=48000 \
        -f lavfi -i sine=frequency=$((310 * t)):sample_rate=48000 \
        -f lavfi -i sine=frequency=$((320 * t)):sample_rate=48000 \
        -f lavfi -i sine=frequency=$((330 * t)):sample_rate=48000 -t $((t * 2)) \
        -map 0:v -map 1:a -map 2:a -map 3:a -map 4:a $DVD -b:a 96k -ac 2 -f dvd t$t.mpg
done

cat > disc.xml <<'XML'
<dvdauthor dest="DVD">
  <vmgm />
  <titleset>
    <titles>
      <audio lang="en"/><audio lang="fr"/>
      <pgc><vob file="t1.mpg" chapters="0,0:03,0:06,0:09"/></pgc>
    </titles>
  </titleset>
  <titleset>
    <titles>
      <audio lang="en"/><audio lang="de"/><audio lang="es"/><audio lang="it"/>
      <pgc><vob file="t2.mpg"/></pgc>
      <pgc><vob file="t3.mpg" chapters="0,0:02"/></pgc>
    </titles>
  </titleset>
</dvdauthor>
XML
rm -rf DVD
VIDEO_FORMAT=NTSC dvdauthor -x disc.xml > author.log 2>&1 || { cat author.log >&2; exit 1; }
