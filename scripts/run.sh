#!/usr/bin/env bash
# Builds the image and runs it; arguments go to Aurelia_M3 (see README).
# Without --can-log the image replays the camera's sample traffic, so that
# its decoded signals move; --no-can-log runs it without traffic.
set -euo pipefail
cd "$(dirname "$0")/.."
args=()
log=tools/camera_sample.log
for a in "$@"; do
  case "$a" in
    --no-can-log) log= ;;
    --can-log) log=; args+=("$a") ;;
    *) args+=("$a") ;;
  esac
done
ZK_CROSS=0 scripts/setup.sh
cmake -S . -B build/native -G Ninja -DZK_BENCH=ON >/dev/null
ninja -C build/native
if [ -x build/native/app/Aurelia_M3 ]; then
  if [ -n "$log" ]; then
    args+=(--can-log "$log")
  fi
  exec build/native/app/Aurelia_M3 ${args[@]+"${args[@]}"}
fi
echo "run: the image Aurelia_M3 is not part of the build yet; libraries and tests are built"
