#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, address+undefined sanitizers and
# float-cast-overflow, which "undefined" leaves out) and
# runs each of them for SECONDS (default 60), one after the other; prints the
# runs and the findings per target. Corpora stay in build/fuzz/corpus/<target>
# (a later run goes on from them), findings in build/fuzz/findings/<target>/.
# Exit status 1 when any target found something.
#
# FLAT=N stops a target early once its coverage has not grown for N seconds
# (SECONDS is then the most it runs). TARGET names run only those targets.
#
#   [FLAT=N] scripts/fuzz.sh [SECONDS [TARGET...]]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
flat=${FLAT:-0}
case $seconds$flat in
  ''|*[!0-9]*) echo "usage: [FLAT=N] scripts/fuzz.sh [SECONDS [TARGET...]]" >&2; exit 2 ;;
esac
shift $(($# > 0 ? 1 : 0))
ZK_CROSS=0 scripts/setup.sh

build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DZK_FUZZ=ON -DZK_SANITIZE=ON -DZK_TESTS=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi
ninja -C "$build" -j4 "${targets[@]}"

export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
found_any=0
# The last coverage figure libFuzzer printed in LOG.
coverage() { sed -n 's/.* cov: \([0-9]*\) .*/\1/p' "$1" | tail -1; }

printf '%-24s %12s %8s %6s %9s\n' target runs seconds cov findings
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  findings=$build/findings/$t
  log=$build/findings/$t.log
  mkdir -p "$corpus" "$findings"
  # A target with a corpus in the tree starts from it (new inputs go to the
  # build's corpus). A finding ends the run of its target early; the others still run.
  seeds=()
  if [ -d "fuzz/corpus/$t" ]; then
    seeds=("fuzz/corpus/$t")
  fi
  start=$SECONDS
  "$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" \
    "$corpus" "${seeds[@]}" >"$log" 2>&1 &
  pid=$!
  if [ "$flat" -gt 0 ]; then
    last=; since=$SECONDS
    while kill -0 "$pid" 2>/dev/null; do
      sleep 5
      now=$(coverage "$log")
      if [ "$now" != "$last" ]; then
        last=$now; since=$SECONDS
      elif [ $((SECONDS - since)) -ge "$flat" ]; then
        kill -INT "$pid" 2>/dev/null || true  # libFuzzer prints its final stats
        break
      fi
    done
  fi
  wait "$pid" || true
  took=$((SECONDS - start))
  runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -1)
  if [ -z "$runs" ]; then
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
  fi
  # A slow unit is kept for a look but is no finding (a loaded machine makes them).
  n=$(find "$findings" -maxdepth 1 -type f ! -name 'slow-unit-*' | wc -l)
  printf '%-24s %12s %8s %6s %9s\n' "$t" "${runs:-?}" "$took" "$(coverage "$log")" "$n"
  if [ "$n" -gt 0 ]; then
    found_any=1
    echo "  see $log and $findings/"
  fi
done
exit $found_any
