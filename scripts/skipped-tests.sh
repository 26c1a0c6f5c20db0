#!/usr/bin/env bash
# Says loudly which tests of a build's last ctest run skipped themselves and
# why: a test that could not check its behaviour on this machine passed
# nothing, and ctest counts it as passed.
# usage: scripts/skipped-tests.sh BUILD_DIR
set -euo pipefail
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk -v build="$(basename "$1")" '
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
    printf "!! %s build: %d test%s skipped themselves and checked nothing here:\n", build, n, n == 1 ? "" : "s"
    for (i = 1; i <= n; i++) print said[i]
  }' "$log"
