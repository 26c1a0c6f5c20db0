#!/usr/bin/env bash
# Installs what the build and the tests need, by Debian package name; only
# what is missing, so a second run is quick.
set -euo pipefail

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

packages=(cmake ninja-build g++ make ccache python3 libgtest-dev libgmock-dev googletest
          libbenchmark-dev clang libclang-rt-14-dev valgrind zlib1g-dev patchelf libdw-dev liblz4-dev
          libmatio-dev)
if [ "${ZK_CROSS:-1}" = 1 ]; then
  packages+=(g++-powerpc-linux-gnu)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ -x scripts/setup-cross.sh ] && [ "${ZK_CROSS:-1}" = 1 ]; then
  scripts/setup-cross.sh
fi
