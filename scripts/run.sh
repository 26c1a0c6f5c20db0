#!/usr/bin/env bash
# Builds the image and runs it; arguments go to Aurelia_M3 (see README).
set -euo pipefail
cd "$(dirname "$0")/.."
ZK_CROSS=0 scripts/setup.sh
cmake -S . -B build/native -G Ninja -DZK_BENCH=ON >/dev/null
ninja -C build/native
if [ -x build/native/app/Aurelia_M3 ]; then
  exec build/native/app/Aurelia_M3 "$@"
fi
echo "run: the image Aurelia_M3 is not part of the build yet; libraries and tests are built"
