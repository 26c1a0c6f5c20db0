#!/usr/bin/env bash
# Builds and runs the whole test suite: the normal build, then the
# address+undefined sanitizer build, then the PowerPC build under emulation.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
run_suite() {  # name, cmake options...
  local name=$1; shift
  echo "== $name build"
  cmake -S . -B "build/$name" -G Ninja "$@" >/dev/null
  ninja -C "build/$name"
  ctest --test-dir "build/$name" -j "$jobs" --output-on-failure
  scripts/skipped-tests.sh "build/$name"
}

run_suite native -DZK_BENCH=ON
LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1" \
  run_suite sanitize -DZK_SANITIZE=ON
if [ -x scripts/test-cross.sh ]; then
  scripts/test-cross.sh
fi
echo "== all test builds passed"
