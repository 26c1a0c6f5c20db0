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
image="$top/build/native/app/Aurelia_M3"
args=()
log="$top/tools/camera_sample.log"
for a in "$@"; do
  case "$a" in
    --no-can-log) log= ;;
    --can-log) log=; args+=("$a") ;;
    -h|--help)
      # Help sets up and builds nothing; the image's own options once it is built.
      echo "usage: scripts/run.sh [Aurelia_M3 options] [--no-can-log]"
      echo "  installs what is missing, builds the image and the tools the README runs beside it"
      echo "  (zkhost, zkcompress, camera_traffic), then runs the image in this directory with the"
      echo "  options given; without --can-log FILE it replays tools/camera_sample.log, and"
      echo "  --no-can-log runs it without traffic."
      if [ -x "$image" ]; then
        echo
        exec "$image" --help
      fi
      echo "The image's options: README.md (\"Running Aurelia_M3\"), or $image --help once built."
      exit 0
      ;;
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
if [ ! -x "$image" ]; then
  echo "run: the build left no $image" >&2
  exit 1
fi
# The sample log first: a value the user's last option lacks is then named
# as missing, not taken from it.
if [ -n "$log" ]; then
  args=(--can-log "$log" ${args[@]+"${args[@]}"})
fi
exec "$image" ${args[@]+"${args[@]}"}
