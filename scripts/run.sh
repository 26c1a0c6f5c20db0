#!/usr/bin/env bash
# Builds the image and the tools the README runs beside it (zkhost,
# zkcompress, camera_traffic), and runs the image; arguments go to
# Aurelia_M3 (see README).
# Without --can-log the image replays the camera's sample traffic, so that
# its decoded signals move; --no-can-log runs it without traffic. Only the
# build runs at the top of the tree: the image runs in the caller's
# directory, so the file names given to it are the caller's.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
args=()
log="$top/tools/camera_sample.log"
for a in "$@"; do
  case "$a" in
    --no-can-log) log= ;;
    --can-log) log=; args+=("$a") ;;
    *) args+=("$a") ;;
  esac
done
(
  cd "$top"
  ZK_CROSS=0 scripts/setup.sh
  # Configured once: ninja configures again by itself when a CMake file changes.
  if [ ! -f build/native/build.ninja ]; then
    cmake -S . -B build/native -G Ninja -DZK_BENCH=ON >/dev/null
  fi
  # What the README's examples run besides the image; not the tests.
  ninja -C build/native Aurelia_M3 zkhost zkcompress camera_traffic
)
image="$top/build/native/app/Aurelia_M3"
if [ ! -x "$image" ]; then
  echo "run: the build left no $image" >&2
  exit 1
fi
if [ -n "$log" ]; then
  args+=(--can-log "$log")
fi
exec "$image" ${args[@]+"${args[@]}"}
