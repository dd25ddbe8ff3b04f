#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools around them need, skipping
# those already installed. As root it runs apt-get; otherwise it prints the command to run.
set -euo pipefail

packages=(
    build-essential cmake g++ clang libclang-rt-14-dev clang-format git
    libgtest-dev googletest libbenchmark-dev
    libasound2-dev libfltk1.3-dev fonts-dejavu-core
    ffmpeg dvdauthor genisoimage xvfb xdotool x11-utils imagemagick valgrind
    pulseaudio pulseaudio-utils libasound2-plugins tmux groff-base file lintian libdvdread-dev
    pkg-config libebml-dev libmatroska-dev
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg -s "$p" >/dev/null 2>&1; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]}" >&2
    echo "install-deps: run:  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
