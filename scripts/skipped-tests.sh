#!/usr/bin/env bash
# Says loudly which tests of a build's last ctest run skipped themselves and
# why: a test that could not check its behaviour on this machine passed
# nothing, and ctest counts it as passed. Every ctest run calls it at its end
# (CTEST_CUSTOM_POST_TEST, written by tests/CMakeLists.txt), a `ctest -R NAME`
# as well as the whole suite; then the run's log is still LastTest.log.tmp.
# Two kinds: a GoogleTest test that skipped itself (its "[  SKIPPED ]" line),
# and a test program that ended with its skip status, which says why on a
# line "!! ... NOT RUN ..." (LastTest.log records no status: it calls such a
# program passed).
# usage: scripts/skipped-tests.sh BUILD_DIR
set -euo pipefail
dir=$1/Testing/Temporary
log=$dir/LastTest.log
[ -f "$log.tmp" ] && log=$log.tmp
[ -f "$log" ] || exit 0
awk -v build="$(basename "$(cd "$1" && pwd)")" '
  /^[0-9]+\/[0-9]+ Test: / { program = $3; output = 0; next }
  /^Output:$/ { output = 1; next }
  /^<end of output>$/ { output = 0; next }
  output && /^!! .*NOT RUN/ { said[++n] = "  " program ": " $0; next }
  /: Skipped$/ { collecting = 1; reason = ""; lines = 0; next }
  collecting && /^\[  SKIPPED \] / {
    name = $4
    said[++n] = "  " name ": " reason
    collecting = 0
    next
  }
  collecting && lines < 2 && NF { reason = reason (lines ? " / " : "") $0; lines++ }
  END {
    if (n == 0) exit
    printf "!! %s build: %d test%s skipped %s and checked nothing here:\n", build, n, n == 1 ? "" : "s",
      n == 1 ? "itself" : "themselves"
    for (i = 1; i <= n; i++) print said[i]
  }' "$log"
