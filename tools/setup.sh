#!/usr/bin/env bash
# Installs every Debian package that building, rendering and testing Melvanta need.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libbenchmark-dev zlib1g-dev libasound2-dev
  libz-mingw-w64-dev mingw-w64 wine wine64 xvfb xauth
  freepats sox libsox-fmt-all midicsv
  clang libclang-rt-14-dev clang-tidy clang-format
  fluidsynth fluid-soundfont-gm fluid-soundfont-gs timgm6mb-soundfont csound-soundfont libvorbis-dev
  python3 python3-numpy python3-scipy python3-distributed
  tecnoballz-data pingus-data biniax2-data heroes-sound-tracks ironseed-data madbomber-data
  gl-117-data pekka-kana-2-data
  tar gzip zip unzip lhasa sharutils mpack macutils nkf procps
  wine32:i386
  emscripten chromium bzip2
)
# The web build (tools/build-web.sh) and its browser test: Emscripten, Chromium, and
# Node's package manager for the test's driver (tests/web/package.json); a Node that
# comes with its own npm needs no Debian one.

# The browser plug-in is 32-bit, and so are the Wine runs that test it.
SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup: adding the i386 architecture (32-bit Wine for the plug-in)"
  $SUDO dpkg --add-architecture i386
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
  PACKAGES+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#PACKAGES[@]} packages are installed"
  exit 0
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${PACKAGES[@]}"
