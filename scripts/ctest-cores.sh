#!/usr/bin/env bash
# Runs CTest in build folder DIR with the machine's cores as a resource: two
# slots a core, a test that computes takes two and one whose images mostly
# wait on the wall clock takes one (cmake/zk.cmake), so such tests run beside
# the busy ones and no core waits with them.
# usage: scripts/ctest-cores.sh DIR [ctest options...]
set -euo pipefail
dir=$1; shift
slots=$((2 * $(nproc)))
spec="$(cd "$dir" && pwd)/cores.json"
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cores": [{"id": "0", "slots": %d}]}]}\n' \
  "$slots" >"$spec"
exec ctest --test-dir "$dir" -j "$slots" --resource-spec-file "$spec" "$@"
