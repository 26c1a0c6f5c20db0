#!/usr/bin/env bash
# Builds the libraries and tests for the board's architecture (32-bit
# big-endian PowerPC) and runs every test program under qemu-ppc, one process
# per program. What is left out, and why: cmake/cross-exclusions.cmake.
set -euo pipefail
cd "$(dirname "$0")/.."

qemu=${QEMU_PPC:-${ZK_QEMU_DIR:-/opt/zk-qemu}/usr/bin/qemu-ppc}
if [ ! -x "$qemu" ]; then
  scripts/setup-cross.sh
fi

jobs=$(nproc)
echo "== ppc build ($("$qemu" --version | head -1))"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
cmake -S . -B build/ppc -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-ppc.cmake" -DQEMU_PPC="$qemu" \
  -DZK_BENCH=OFF -DZK_FUZZ=OFF >"$log"
sed -n 's/^-- \(PowerPC build leaves out .*\)/\1/p' "$log"
ninja -C build/ppc
ctest --test-dir build/ppc -j "$jobs" --output-on-failure -O build/ppc/Testing/Temporary/LastTestConsole.log
scripts/skipped-tests.sh build/ppc
