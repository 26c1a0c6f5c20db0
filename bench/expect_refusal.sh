#!/bin/sh
# Runs a command that must refuse: a status other than 0 and a line matching
# the pattern (a refusal answered 0 is a pass to every caller that trusts the
# status, whatever it printed). 77 (a check that cannot run here) is passed on.
# usage: expect_refusal.sh PATTERN COMMAND [ARG...]
pattern=$1
shift
out=$("$@" 2>&1)
status=$?
printf '%s\n' "$out"
if [ "$status" -eq 77 ]; then
    exit 77
fi
if [ "$status" -eq 0 ]; then
    echo "expect_refusal: '$*' exited 0, not a refusal"
    exit 1
fi
if [ "$status" -ge 126 ]; then  # not run, or ended by a signal: no refusal either
    echo "expect_refusal: '$*' ended with status $status, not a refusal"
    exit 1
fi
if ! printf '%s\n' "$out" | grep -q -e "$pattern"; then
    echo "expect_refusal: '$*' exited $status without \"$pattern\""
    exit 1
fi
exit 0
