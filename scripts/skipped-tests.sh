#!/usr/bin/env bash
# Says loudly which tests of a build's last ctest run skipped themselves and
# why: a test that could not check its behaviour on this machine passed
# nothing, and ctest counts it as passed. Two kinds: a GoogleTest test that
# skipped itself (its "[  SKIPPED ]" line), and a test program that ended
# with its skip status (ctest lists it as "(Skipped)" in its console log,
# which test.sh keeps as LastTestConsole.log; LastTest.log calls it passed).
# usage: scripts/skipped-tests.sh BUILD_DIR
set -euo pipefail
dir=$1/Testing/Temporary
log=$dir/LastTest.log
console=$dir/LastTestConsole.log
[ -f "$log" ] || exit 0
[ -f "$console" ] || console=/dev/null
awk -v build="$(basename "$1")" '
  # The console log first: the programs ctest did not count as run.
  FILENAME == ARGV[1] {
    if ($0 ~ /^The following tests did not run:/) listing = 1
    else if (listing && match($0, /^[ \t]*[0-9]+ - (.+) \(Skipped\)$/)) {
      line = $0
      sub(/^[ \t]*[0-9]+ - /, "", line)
      sub(/ \(Skipped\)$/, "", line)
      skipped_program[line] = 1
    }
    next
  }
  /^[0-9]+\/[0-9]+ Test: / { program = $3; output = 0; first = ""; next }
  /^Output:$/ { output = 1; next }
  /^<end of output>$/ {
    if (program in skipped_program)
      said[++n] = "  " program ": " (first == "" ? "(it said nothing)" : first)
    output = 0
    next
  }
  output && /^-+$/ && first == "" { next }
  output && program in skipped_program && first == "" && NF { first = $0 }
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
  }' "$console" "$log"
