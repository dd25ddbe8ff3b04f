#!/usr/bin/env bash
# Prints a digest of the 16-bit output of every fixture and fuzz seed, decoded by the given
# build's sorvil-play (at the old default settings, with every gain on, then at today's
# defaults). A speed change must leave this list unchanged:
#   bash bench/output-digest.sh build-before > before.txt
#   bash bench/output-digest.sh build-after  > after.txt && diff before.txt after.txt
# The dither is reproducible: the decoder's own generator starts again with every stream.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
player="$build/sorvil-play"
[ -x "$player" ] || { echo "output-digest: no $player (build it first)" >&2; exit 1; }

export XDG_CONFIG_HOME="$(cd "$build" && pwd)/digest-config"
prefs="$XDG_CONFIG_HOME/Tambry/InpPlugin_Sorvil.preferences"
mkdir -p "$XDG_CONFIG_HOME/Tambry"
# reserved, gain level, gain 2 level, gain centre, gain rear, gain LFE
write_gains() { python3 -c 'import struct,sys; sys.stdout.buffer.write(struct.pack("<6i", *map(int, sys.argv[1:])))' "$@" > "$prefs"; }

# The main pass at the settings older builds started with (gain level 100), so that lists
# made before and after the change of defaults stay comparable.
write_gains 0 100 0 0 0 0

inputs=(tests/fixtures/*.ac3 tests/fixtures/*.vob tests/fixtures/*.mpg tests/fixtures/regress/* fuzz/corpus/raw_ac3_fuzz/*
        fuzz/corpus/program_stream_fuzz/*)
[ -n "${EXTRA_INPUTS:-}" ] && inputs+=($EXTRA_INPUTS)
for f in "${inputs[@]}"; do
    [ -f "$f" ] || continue
    rc=0
    "$player" "$f" --raw --quiet > "$XDG_CONFIG_HOME/out.raw" 2>/dev/null || rc=$?
    sum=$(md5sum < "$XDG_CONFIG_HOME/out.raw" | cut -d' ' -f1)
    echo "$sum rc=$rc $f"
done

# Once more with every gain stage at work.
write_gains 0 40 30 50 60 20
for f in tests/fixtures/*.ac3; do
    rc=0
    "$player" "$f" --raw --quiet > "$XDG_CONFIG_HOME/out.raw" 2>/dev/null || rc=$?
    echo "$(md5sum < "$XDG_CONFIG_HOME/out.raw" | cut -d' ' -f1) rc=$rc gains $f"
done

# And as a new installation plays: no settings file, every gain stage off.
for f in tests/fixtures/*.ac3; do
    rm -f "$prefs"
    rc=0
    "$player" "$f" --raw --quiet > "$XDG_CONFIG_HOME/out.raw" 2>/dev/null || rc=$?
    echo "$(md5sum < "$XDG_CONFIG_HOME/out.raw" | cut -d' ' -f1) rc=$rc defaults $f"
done
rm -f "$prefs"
