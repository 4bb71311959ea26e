#!/usr/bin/env bash
# Every test: installs what is needed, then builds and runs the suite natively, runs
# clang-tidy over the engine (tools/lint.sh), runs the suite with address and
# undefined-behaviour sanitizers and for Windows under Wine, and runs each fuzz target
# for a short fixed time. Natively and under the sanitizers every test program also runs
# once whole with its tests shuffled (a fixed seed, printed; MELVANTA_SHUFFLE_SEED
# changes it). Every build here treats compiler warnings as errors
# (MELVANTA_WERROR); a developer's own build does not. Ends non-zero if any stage fails.
#
#   bash tools/test-all.sh            all stages
#   bash tools/test-all.sh native wine   only the stages named (native lint sanitize wine fuzz web)
set -uo pipefail
cd "$(dirname "$0")/.."
top=$PWD

bash tools/setup.sh || { echo "test-all: package setup failed" >&2; exit 1; }

# MELVANTA_JOBS caps the parallel jobs (a shared machine); the default is every core.
jobs=${MELVANTA_JOBS:-$(nproc)}
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(native lint sanitize wine fuzz web)
# Each fuzz target runs FUZZ_SECONDS; on a machine of few cores (they run a job each)
# the default is shorter, so that the whole command stays short there too.
if [ -z "${FUZZ_SECONDS:-}" ]; then
  if [ "$jobs" -ge 6 ]; then FUZZ_SECONDS=20; else FUZZ_SECONDS=10; fi
fi
failed=()
passed=()

run_stage() {
  local name=$1
  shift
  echo
  echo "==== $name ===="
  local start=$SECONDS
  if "$@"; then
    passed+=("$name")
    echo "==== $name: ok ($((SECONDS - start)) s) ===="
  else
    failed+=("$name")
    echo "==== $name: FAILED ($((SECONDS - start)) s) ====" >&2
  fi
}

# Every test program of a build tree once more, whole, in one process each, its tests in
# a shuffled order: a test that leans on what another left behind fails here. The seed
# is fixed so that a failure repeats (MELVANTA_SHUFFLE_SEED picks another); rerun one
# program with the printed command line. The programs run side by side, as many at a
# time as there are jobs (ctest already runs them side by side); the results are printed
# in order when all have ended.
SHUFFLE_SEED=${MELVANTA_SHUFFLE_SEED:-1}
run_shuffled() {
  local dir rc=0 t running=0 programs=()
  dir=$(cd "$1" && pwd) || return 1
  echo "shuffled: every test program of $dir whole, --gtest_shuffle --gtest_random_seed=$SHUFFLE_SEED"
  for t in "$dir"/tests/test_*; do
    [ -f "$t" ] && [ -x "$t" ] || continue
    case $(basename "$t") in *.*) continue ;; esac
    programs+=("$t")
  done
  for t in "${programs[@]}"; do
    rm -f "$t.shuffled.status"
    (cd "$dir/tests" && timeout 600 "$t" --gtest_shuffle --gtest_random_seed="$SHUFFLE_SEED" \
      >"$t.shuffled.log" 2>&1; echo $? >"$t.shuffled.status") &
    running=$((running + 1))
    if [ $running -ge "$jobs" ]; then
      wait -n
      running=$((running - 1))
    fi
  done
  wait
  for t in "${programs[@]}"; do
    local log=$t.shuffled.log
    if [ "$(cat "$t.shuffled.status" 2>/dev/null)" = 0 ]; then
      echo "shuffled: $(basename "$t") ok ($(grep -c '^\[       OK \]' "$log") tests)"
    else
      echo "shuffled: $(basename "$t") FAILED; rerun: (cd $dir/tests && $t --gtest_shuffle --gtest_random_seed=$SHUFFLE_SEED)" >&2
      grep -E '^\[  FAILED  \]|Failure|ERROR|Sanitizer' "$log" | head -n 30 >&2
      rc=1
    fi
  done
  return $rc
}

stage_native() {
  cmake -S . -B build -G Ninja -DMELVANTA_WERROR=ON &&
    cmake --build build -j "$jobs" &&
    python3 tools/check_layers.py --libs build &&
    (cd build && ctest -j "$jobs" --timeout 120 --output-on-failure) &&
    run_shuffled build
}

# clang-tidy with the checks in .clang-tidy over the native build's compile database.
stage_lint() {
  [ -f build/compile_commands.json ] || cmake -S . -B build -G Ninja -DMELVANTA_WERROR=ON || return 1
  MELVANTA_JOBS=$jobs bash tools/lint.sh build
}

stage_sanitize() {
  cmake -S . -B build-asan -G Ninja -DMELVANTA_SANITIZE=ON -DMELVANTA_WERROR=ON &&
    cmake --build build-asan -j "$jobs" &&
    (cd build-asan &&
      ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1} \
      UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
      ctest -j "$jobs" --timeout 300 --output-on-failure) &&
    (export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1} \
      UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
      run_shuffled build-asan)
}

# One Windows build tree: configure, build, make its Wine prefix once, run its tests
# under a virtual display. Extra arguments go to the configure step.
wine_tree() {
  local b=$1 toolchain=$2
  shift 2
  cmake -S . -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DMELVANTA_WERROR=ON "$@" || return 1
  cmake --build "$b" -j "$jobs" || return 1
  # The tests run through tools/wine-test-run.sh with a Wine prefix and a null sound
  # device inside the build tree (tests/CMakeLists.txt); a prefix made once up front
  # keeps the first tests from paying for it.
  local prefix=$b/wineprefix
  mkdir -p "$prefix"
  if [ ! -f "$prefix/system.reg" ]; then
    echo "wine: creating the prefix $prefix"
    WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" timeout 300 wineboot -i </dev/null >/dev/null 2>&1 || true
    # wineboot leaves the prefix's desktop (explorer.exe) running for a few seconds, made
    # without a display. Tests that start meanwhile keep that desktop alive for the whole
    # run, and no program of theirs can then open a window. Let it end first.
    WINEPREFIX=$prefix timeout 120 wineserver -w || true
  fi
  (cd "$b" && WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    xvfb-run -a ctest -j "$jobs" --timeout 300 --output-on-failure)
}

# The 64-bit build with every test, and the 32-bit plug-in that browsers load with the
# plug-in's own tests and the synthesiser's and effects' (the golden render among them:
# the 32-bit engine renders the same samples as the 64-bit one).
stage_wine() {
  local rc=0
  wine_tree "$top/build-win" cmake/mingw-w64.cmake || rc=1
  wine_tree "$top/build-win32" cmake/mingw-w64-i686.cmake "-DMELVANTA_TEST_SUITES=plugin;synth;effects" || rc=1
  return $rc
}

# The web player in headless Chromium (tests/web/player_test.js): the web build
# (tools/build-web.sh), the native program for the reference renders, the test's
# DevTools driver from the npm registry (tests/web/package-lock.json), then the checks.
# About two minutes from nothing, under one once built.
stage_web() {
  MELVANTA_JOBS=$jobs bash tools/build-web.sh || return 1
  [ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DMELVANTA_WERROR=ON || return 1
  cmake --build build -j "$jobs" --target melvanta || return 1
  (cd tests/web && npm ci --no-audit --no-fund --loglevel=error) || return 1
  timeout 600 node tests/web/player_test.js build-web build/melvanta
}

stage_fuzz() {
  local targets=()
  for f in tests/fuzz/fuzz_*.cpp; do
    [ -e "$f" ] && targets+=("$(basename "$f" .cpp)")
  done
  if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz: no fuzz targets yet"
    return 0
  fi
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DMELVANTA_FUZZ=ON -DMELVANTA_WERROR=ON || return 1
  cmake --build build-fuzz -j "$jobs" --target "${targets[@]}" || return 1
  # The targets run side by side, as many at a time as there are jobs (each is one
  # process on one core for FUZZ_SECONDS); each one's report is printed when it ends.
  # Each target's corpus is kept in the tree (tests/fuzz/corpus/TARGET): a run starts
  # from it, and what the run found that reaches new code is merged into it, so that a
  # longer local run (FUZZ_SECONDS=1800) grows it for the short runs of CI. Commit it.
  local rc=0 t running=0
  mkdir -p build-fuzz/logs
  fuzz_one() {
    local t=$1 work=build-fuzz/corpus/$1 seeds=tests/fuzz/corpus/$1
    mkdir -p "$work" "$seeds"
    (cd build-fuzz && ASAN_OPTIONS=detect_leaks=0 "./tests/$t" -max_total_time="$FUZZ_SECONDS" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$top/$work" "$top/$seeds" >"logs/$t.log" 2>&1) ||
      { echo "fuzz: $t FAILED (build-fuzz/logs/$t.log)" >&2; return 1; }
    local before after
    before=$(find "$seeds" -type f | wc -l)
    (cd build-fuzz && ASAN_OPTIONS=detect_leaks=0 "./tests/$t" -merge=1 -timeout=10 -rss_limit_mb=2048 \
      "$top/$seeds" "$top/$work" >"logs/$t.merge.log" 2>&1) ||
      { echo "fuzz: $t: merging into $seeds FAILED (build-fuzz/logs/$t.merge.log)" >&2; return 1; }
    after=$(find "$seeds" -type f | wc -l)
    echo "fuzz: $t: $((after - before)) inputs merged into $seeds ($after in all)" >>"build-fuzz/logs/$t.log"
  }
  for t in "${targets[@]}"; do
    echo "fuzz: $t for $FUZZ_SECONDS s"
    fuzz_one "$t" &
    running=$((running + 1))
    if [ $running -ge "$jobs" ]; then
      wait -n || rc=1
      running=$((running - 1))
    fi
  done
  while [ $running -gt 0 ]; do
    wait -n || rc=1
    running=$((running - 1))
  done
  for t in "${targets[@]}"; do
    echo "---- fuzz: $t"
    tail -n 12 "build-fuzz/logs/$t.log"
  done
  [ $rc -eq 0 ] || echo "fuzz: a target FAILED (its log above ends with the report)" >&2
  return $rc
}

# First, whatever the stages: no folder includes a header of a folder above it
# (tools/check_layers.py, with the order of the top CMakeLists.txt). It takes a second.
run_stage layers python3 tools/check_layers.py

for s in "${stages[@]}"; do
  case $s in
    layers) ;;  # run above
    native) run_stage native stage_native ;;
    lint) run_stage lint stage_lint ;;
    sanitize) run_stage sanitize stage_sanitize ;;
    wine) run_stage wine stage_wine ;;
    fuzz) run_stage fuzz stage_fuzz ;;
    web) run_stage web stage_web ;;
    *) echo "test-all: unknown stage $s" >&2; failed+=("$s") ;;
  esac
done

echo
echo "test-all: stages passed: ${passed[*]:-none}; failed: ${failed[*]:-none}"
[ ${#failed[@]} -eq 0 ]
