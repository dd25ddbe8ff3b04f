# The benchmark's sound sources and AC-3 encodes, sourced by bench/make_streams.sh and
# bench/make_ps_streams.sh. The caller sets out (where encode writes), secs (the length) and
# v (the variant: it shifts every frequency, seed and rhythm).

# A frequency shifted by the variant (in semitones / 3, so that variants do not land on
# the same notes).
f() { awk -v f="$1" -v v="$v" 'BEGIN { printf "%.2f", f * 2 ^ (v / 36) }'; }

# Speech-like: a voiced buzz whose pitch glides (its phase is the integral of the pitch),
# eight harmonics falling off like a voice's, syllables about five a second and pauses
# between phrases; band-limited like a telephone line plus a little. 0 to ~0.5 full scale.
speech() {  # rate
    local f0 rate=$1
    f0=$(f 120)
    echo "aevalsrc=exprs='st(0,2*PI*($f0*t-20/(2*PI*0.31)*cos(2*PI*0.31*t)));
st(1,sin(ld(0))+0.7*sin(2*ld(0))+0.5*sin(3*ld(0))+0.35*sin(4*ld(0))+0.25*sin(5*ld(0))+0.2*sin(6*ld(0))+0.12*sin(7*ld(0))+0.08*sin(8*ld(0)));
st(2,pow(max(0,sin(2*PI*(4.7+$v*0.1)*t)),2)*gt(sin(2*PI*0.19*t+$v),-0.4));
0.18*ld(1)*ld(2)+0.02*ld(2)*(random(0)-0.5)':s=$rate:d=$secs,lowpass=f=3800"
}

# Music-like: a chord of three notes that changes every two seconds, a bass line, drum hits
# (decaying noise) on the beat and bursts of noise now and then. Channel c (0..) moves the
# chord's voicing and the drums' phase so that channels differ.
music() {  # rate channel
    local rate=$1 c=$2 root
    root=$(f 220)
    echo "aevalsrc=exprs='st(0,mod(floor(t/2)*7+$c*4,12));
st(1,$root*pow(2,ld(0)/12));
0.12*(sin(2*PI*ld(1)*t)+sin(2*PI*ld(1)*1.26*t)+sin(2*PI*ld(1)*1.498*t))
+0.15*sin(2*PI*ld(1)/4*t)
+0.35*exp(-25*mod(t+$c*0.125,0.5))*(random(0)-0.5)
+0.25*gt(mod(t+$c,3.7),3.3)*(random(1)-0.5)':s=$rate:d=$secs"
}

sine() { echo "sine=frequency=$(f "$1"):sample_rate=$2:duration=$secs"; }            # freq rate
noise() { echo "anoisesrc=seed=$(($1 + 100 * v)):amplitude=$2:sample_rate=$3:duration=$secs"; }  # seed amp rate
silence() { echo "anullsrc=channel_layout=mono:sample_rate=$1,atrim=duration=$secs"; }  # rate

# encode NAME DESCRIPTION BITRATE LAYOUT SOURCE... : one mono source per channel, in the
# layout's order (5.1(side): L R C LFE Ls Rs).
encode() {
    local name=$1 desc=$2 rate=$3 layout=$4
    shift 4
    local file=$out/$name.ac3
    if [ ! -s "$file" ]; then
        local inputs=() filter="" i=0 src
        for src in "$@"; do
            inputs+=(-f lavfi -i "$src")
            filter+="[$i]"
            i=$((i + 1))
        done
        if [ "$i" -eq 1 ]; then
            filter+="anull"
        else
            filter+="join=inputs=$i:channel_layout=$layout"
        fi
        ffmpeg -v error -y "${inputs[@]}" -filter_complex "$filter" -c:a ac3 -b:a "$rate" "$file.part.ac3"
        mv "$file.part.ac3" "$file"
    fi
    echo "$name $file $desc"
}

# Tones plus low-level noise in every channel, summed in a filter of their own: every stage works.
encode_mixed() {  # NAME DESCRIPTION BITRATE RATE
    local name=$1 desc=$2 rate=$3 sr=$4
    local file=$out/$name.ac3
    if [ ! -s "$file" ]; then
        local inputs=() filter="" i freqs=(220 440 330 60 550 770)
        for i in 0 1 2 3 4 5; do
            inputs+=(-f lavfi -i "$(sine "${freqs[$i]}" "$sr")")
            inputs+=(-f lavfi -i "$(noise $((i + 1)) 0.05 "$sr")")
            filter+="[$((2 * i))][$((2 * i + 1))]amix=inputs=2:normalize=0[c$i];"
        done
        filter+="[c0][c1][c2][c3][c4][c5]join=inputs=6:channel_layout=5.1(side)"
        ffmpeg -v error -y "${inputs[@]}" -filter_complex "$filter" -c:a ac3 -b:a "$rate" "$file.part.ac3"
        mv "$file.part.ac3" "$file"
    fi
    echo "$name $file $desc"
}

