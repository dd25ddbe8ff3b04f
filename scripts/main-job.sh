#!/usr/bin/env bash
# Builds sorvil-play and the plug-in (Release) and decodes a bundled AC-3 sample to a WAV file.
#   bash scripts/main-job.sh [INPUT [OUTPUT.wav]]
# Default: tests/fixtures/sample_5_1.ac3 (3 s of 5.1 at 48 kHz) to out/sample_5_1.wav.
#   BUILD_DIR  build folder (default: build)
#   JOBS       parallel compile jobs (default: all processors)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
input=${1:-tests/fixtures/sample_5_1.ac3}
name=$(basename "$input")
output=${2:-out/${name%.*}.wav}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"$jobs" --target sorvil-play in_sorvil

mkdir -p "$(dirname "$output")"
# The plug-in keeps its settings under XDG_CONFIG_HOME: decoding the sample leaves the user's own alone.
export XDG_CONFIG_HOME="$PWD/$build/main-job-config"
mkdir -p "$XDG_CONFIG_HOME"
"$build/sorvil-play" --info "$input"
"$build/sorvil-play" "$input" -o "$output"
echo "main-job: wrote $output ($(stat -c %s "$output") bytes)"
