#!/usr/bin/env bash
# Replays each API fuzzer's stored corpus (fuzz/corpus/<target>/) in the gcc
# sanitizer build (the replay CTest runs) and in the clang libFuzzer build
# (where the corpus was found), both writing the trace of their draws
# (FUZZ_DRAWS), and compares the two: an input must draw every byte at the
# same place of the target's source under both compilers, or the replay is
# no test of what libFuzzer found. Exit status 1 when a target's traces differ.
#
#   scripts/fuzz-order.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do
    targets+=("$(basename "$d")")
  done
fi
ZK_CROSS=0 scripts/setup.sh

gcc_build=build/sanitize
clang_build=build/fuzz
cmake -S . -B "$gcc_build" -G Ninja -DZK_SANITIZE=ON >/dev/null
CC=clang CXX=clang++ cmake -S . -B "$clang_build" -G Ninja -DZK_FUZZ=ON -DZK_SANITIZE=ON -DZK_TESTS=OFF >/dev/null
ninja -C "$gcc_build" -j3 "${targets[@]/%/_replay}"
ninja -C "$clang_build" -j3 "${targets[@]}"

export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
out=build/fuzz-order
mkdir -p "$out"
status=0
for t in "${targets[@]}"; do
  # The replay takes a folder's files in name order: libFuzzer is given them so.
  (cd "fuzz/corpus/$t" && LC_ALL=C ls) >"$out/$t.names"
  mapfile -t files < <(sed "s|^|fuzz/corpus/$t/|" "$out/$t.names")
  gcc_status=0 clang_status=0
  FUZZ_DRAWS="$out/$t.gcc" "$gcc_build/tests/${t}_replay" "fuzz/corpus/$t" >/dev/null 2>"$out/$t.gcc.log" || gcc_status=$?
  # (no leak search: libFuzzer would run an input that allocates again)
  FUZZ_DRAWS="$out/$t.clang" "$clang_build/fuzz/$t" -detect_leaks=0 "${files[@]}" >/dev/null 2>"$out/$t.clang.log" ||
    clang_status=$?
  echo "$t:"
  # A replay that ended early (a finding) leaves the rest of its trace out.
  if [ $gcc_status != 0 ] || [ $clang_status != 0 ]; then
    echo "  the replays ended with status $gcc_status (gcc) and $clang_status (clang): see $out/$t.*.log"
    status=1
  fi
  fuzz/draws_compare.py --base build/fuzz "$out/$t.gcc" "$out/$t.clang" "$out/$t.names" >"$out/$t.diff" || status=1
  sed 's/^/  /' "$out/$t.diff"
done
exit $status
