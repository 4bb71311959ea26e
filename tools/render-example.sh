#!/usr/bin/env bash
# The main job: install what is needed, build Melvanta, write a configuration for the
# freepats instruments and render the bundled example song to build/example.wav.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja
cmake --build build -j "$jobs" --target melvanta

if [ -f tools/freepats_cfg.py ]; then
  python3 tools/freepats_cfg.py /usr/share/midi/freepats > build/MELVANTA.CFG
  echo "render: wrote build/MELVANTA.CFG for /usr/share/midi/freepats"
else
  echo "render: tools/freepats_cfg.py is not there yet; no instrument configuration written"
fi

song=examples/melvanta-demo.mid
out=build/example.wav
rm -f "$out"
echo "render: build/melvanta -Ow -o $out $song"
status=0
build/melvanta -Ow -o "$out" "$song" || status=$?
if [ "$status" -eq 0 ] && [ -s "$out" ]; then
  echo "render: $out ($(stat -c %s "$out") bytes)"
else
  echo "render: melvanta ended with status $status; $out was not written" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
