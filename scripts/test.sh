#!/usr/bin/env bash
# Builds and runs the whole test suite: the normal build, then the
# address+undefined sanitizer build, then the PowerPC build under emulation.
set -euo pipefail
usage() {
  echo "usage: scripts/test.sh"
  echo "  installs what is missing (scripts/setup.sh), then builds and runs every test in three builds:"
  echo "  build/native (with the benchmarks), build/sanitize (address+undefined), and the PowerPC build"
  echo "  under emulation (scripts/test-cross.sh); incremental, and may be run again at any time."
  echo "  One area alone: ctest --test-dir build/native -R NAME"
}
case "${1-}" in
  "") ;;
  -h|--help) usage; exit 0 ;;
  *) echo "test.sh: unknown argument \"$1\"" >&2; usage >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
run_suite() {  # name, cmake options...
  local name=$1; shift
  echo "== $name build"
  cmake -S . -B "build/$name" -G Ninja "$@" >/dev/null
  ninja -C "build/$name"
  # ends by listing the tests that skipped themselves (scripts/skipped-tests.sh)
  ctest --test-dir "build/$name" -j "$jobs" --output-on-failure
}

run_suite native -DZK_BENCH=ON
LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1" \
  run_suite sanitize -DZK_SANITIZE=ON
if [ -x scripts/test-cross.sh ]; then
  scripts/test-cross.sh
fi
echo "== all test builds passed"
