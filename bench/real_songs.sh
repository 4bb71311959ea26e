#!/bin/sh
# CPU per render of real songs, the whole program with its start-up, one core: the MIDI
# files of Debian's openttd-openmsx and planetblupi-music-midi (installed with apt-get
# when missing) with the freepats patches, at the default settings or with the options
# given. Per song: length, voices per frame, CPU ms (least of RUNS alternating runs),
# ms per second of music and ns per voice-sample (the voices the mixer mixed, counted by
# bench_render, at the rate rendered); with OLD, also the old build's figures and the
# speed-up. Prints a Markdown table.
#
#   sh bench/real_songs.sh BUILD_DIR [OLD_MELVANTA] [-- OPTION...]
#   RUNS=5 CORE=3 (taskset -c) SONGS=list-file (one path a line) to change the defaults
set -eu
build=${1:?usage: sh bench/real_songs.sh BUILD_DIR [OLD_MELVANTA] [-- OPTION...]}
build=$(cd "$build" && pwd)
shift
old=
if [ $# -gt 0 ] && [ "$1" != "--" ]; then old=$1; shift; fi
[ $# -gt 0 ] && [ "$1" = "--" ] && shift
runs=${RUNS:-5}
core=${CORE:-0}
top=$(cd "$(dirname "$0")/.." && pwd)
new=$build/melvanta
counter=$build/bench/bench_render
[ -x "$counter" ] || { echo "real_songs: $counter is missing (configure with -DMELVANTA_BENCHMARKS=ON)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$top/tools/freepats_cfg.py" /usr/share/midi/freepats >"$work/melvanta.cfg"
if [ -n "${SONGS:-}" ]; then
  cp "$SONGS" "$work/songs"
else
  dirs="/usr/share/games/openttd/baseset/openmsx /usr/share/planetblupi/music"
  if ! ls $dirs >/dev/null 2>&1; then
    sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get install -y openttd-openmsx planetblupi-music-midi >/dev/null
  fi
  find $dirs -name '*.mid' | sort >"$work/songs"
fi

cpu_ms() {  # the least task-clock of one run of the program given
  perf stat -x, -e task-clock taskset -c "$core" "$@" -c "$work/melvanta.cfg" -Ow -o "$work/out.wav" \
    "$song" 2>&1 >/dev/null | awk -F, '/task-clock/ { print $1 }'
}

if [ -n "$old" ]; then
  echo "| song | s | voices | old ms | ms | old ms/s | ms/s | old ns/vs | ns/vs | speed-up |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
else
  echo "| song | s | voices | ms | ms/s | ns/vs |"
  echo "|---|---:|---:|---:|---:|---:|"
fi
while read -r song; do
  "$counter" --child "$work/count" -c "$work/melvanta.cfg" -Ow -o "$work/out.wav" "$@" "$song" \
    >/dev/null 2>&1 || { echo "real_songs: $song did not render" >&2; continue; }
  a=; b=
  i=0
  while [ "$i" -lt "$runs" ]; do
    if [ -n "$old" ]; then
      t=$(cpu_ms "$old" "$@"); a=$(echo "$t ${a:-$t}" | awk '{ print ($1 < $2) ? $1 : $2 }')
    fi
    t=$(cpu_ms "$new" "$@"); b=$(echo "$t ${b:-$t}" | awk '{ print ($1 < $2) ? $1 : $2 }')
    i=$((i + 1))
  done
  python3 - "$work/out.wav" "$(cat "$work/count")" "$song" "$b" "$a" <<'PY'
import os, struct, sys
wav, count, song, new, old = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5]
with open(wav, 'rb') as f:
    head = f.read(44)
rate, channels = struct.unpack('<I', head[24:28])[0], struct.unpack('<H', head[22:24])[0]
seconds = (os.path.getsize(wav) - 44) / (2 * channels) / rate
name = os.path.splitext(os.path.basename(song))[0]
row = [name, '%.1f' % seconds, '%.1f' % (count / seconds / rate)]
if old:
    old = float(old)
    row += ['%.1f' % old, '%.1f' % new, '%.2f' % (old / seconds), '%.2f' % (new / seconds),
            '%.2f' % (old * 1e6 / count), '%.2f' % (new * 1e6 / count), '%.2fx' % (old / new)]
else:
    row += ['%.1f' % new, '%.2f' % (new / seconds), '%.2f' % (new * 1e6 / count)]
print('| ' + ' | '.join(row) + ' |')
PY
done <"$work/songs"
