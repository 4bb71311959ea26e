#!/bin/sh
# Songs per minute and audio hours per minute of a collection rendered on this machine
# with 1, 2, 4 and every processor: `melvanta --jobs N` (worker processes of the
# program) and tools/melvanta_dask.py on a LocalCluster of N workers (the Python module
# in each; the cluster's start is counted). COUNT copies of the example song (18 s each),
# rendered with the freepats patches to WAVE files. For --jobs also the processor time
# a song costs (the program and its workers, user and system, by /usr/bin/time).
#
#   sh bench/batch_throughput.sh BUILD_DIR [COUNT]
set -eu
build=${1:?usage: sh bench/batch_throughput.sh BUILD_DIR [COUNT]}
build=$(cd "$build" && pwd)
count=${2:-200}
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$top/tools/freepats_cfg.py" /usr/share/midi/freepats >"$work/melvanta.cfg"
mkdir "$work/songs"
i=0
while [ "$i" -lt "$count" ]; do
  cp "$top/examples/melvanta-demo.mid" "$work/songs/song$i.mid"
  i=$((i + 1))
done

# The audio seconds in the WAVE files under a folder (16-bit stereo at 32000 Hz, the
# 44-byte header aside): the same files either way.
audio_in() {
  find "$1" -name '*.wav' -printf '%s\n' | awk '{ a += ($1 - 44) / 4 / 32000 } END { printf "%.3f", a }'
}

# One line of the table: how, workers, start and end times, audio seconds, the
# seconds of the rendering alone (without a cluster's start), and the processor
# seconds of the whole command ("-" when not measured).
row() {
  awk -v w="$1" -v j="$2" -v s="$3" -v e="$4" -v n="$count" -v a="$5" -v r="$6" -v c="$7" 'BEGIN {
    t = e - s; cpu = c == "-" ? "-" : sprintf("%.2f", c * 1000 / n)
    printf "%-9s %-9s %8.2f %9.2f %12.1f %16.3f %9.1fx %12s\n", w, j, t, r, n / t * 60, a / 3600 / t * 60, a / t, cpu }'
}
label() { if [ "$1" = 0 ]; then echo "all($(nproc))"; else echo "$1"; fi; }

printf '%-9s %-9s %8s %9s %12s %16s %10s %12s\n' how workers seconds rendering songs/min "audio h/min" speed "CPU ms/song"
timer=
[ -x /usr/bin/time ] && timer="/usr/bin/time -f %U+%S -o $work/cpu"
for jobs in 1 2 4 0; do
  rm -f "$work"/songs/*.wav
  start=$(date +%s.%N)
  $timer "$build/melvanta" -c "$work/melvanta.cfg" -Ow --jobs "$jobs" "$work"/songs/*.mid >/dev/null 2>"$work/err"
  end=$(date +%s.%N)
  rendering=$(sed -n 's/.* songs rendered, .* s of audio in \([0-9.]*\) s.*/\1/p' "$work/err")
  cpu=-
  [ -n "$timer" ] && cpu=$(tail -n 1 "$work/cpu" | awk -F+ '{ print $1 + $2 }')
  row --jobs "$(label "$jobs")" "$start" "$end" "$(audio_in "$work/songs")" "$rendering" "$cpu"
done
rm -f "$work"/songs/*.wav
if /usr/bin/python3 -c 'import distributed' 2>/dev/null; then
  for workers in 1 2 4 0; do
    rm -rf "$work/out"
    start=$(date +%s.%N)
    MELVANTA_LIBRARY="$build/libmelvanta.so" /usr/bin/python3 "$top/tools/melvanta_dask.py" \
      --workers "$workers" -c "$work/melvanta.cfg" -o "$work/out" "$work/songs" 2>"$work/err"
    end=$(date +%s.%N)
    rendering=$(sed -n 's/.* songs rendered (.*), .* s of audio in \([0-9.]*\) s.*/\1/p' "$work/err")
    row Dask "$(label "$workers")" "$start" "$end" "$(audio_in "$work/out")" "$rendering" -
  done
else
  echo "Dask: python3-distributed is not installed (tools/setup.sh)"
fi
