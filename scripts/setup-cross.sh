#!/usr/bin/env bash
# Provides the PowerPC emulator for the cross build's tests.
#
# Debian 12's own qemu-user (7.2) stops with SIGILL inside glibc's libm
# (sin, cos, atan2 use mffscrni, which it does not fall back to mffs for), so
# the tests run under qemu-user 10.x from bookworm-backports instead. The
# package is fetched through an apt list of its own and unpacked into
# $ZK_QEMU_DIR: the machine's apt sources and installed packages stay as they
# are. qemu-ppc in that package is a static binary with no dependencies.
# Idempotent: a second run only checks the version.
set -euo pipefail

dir=${ZK_QEMU_DIR:-/opt/zk-qemu}
qemu=$dir/usr/bin/qemu-ppc
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

qemu_major() {  # prints the major version of $1, or nothing
  "$1" --version 2>/dev/null | sed -n 's/^qemu-ppc version \([0-9]*\)\..*/\1/p'
}

have=$( [ -x "$qemu" ] && qemu_major "$qemu" || true )
if [ -n "$have" ] && [ "$have" -ge 10 ]; then
  exit 0
fi

# The Debian mirror the machine itself installs from: the first source that
# serves the release's main suite (bookworm), from the one-line list files or
# the deb822 .sources files. ZK_DEBIAN_MIRROR overrides it.
apt_mirror() {
  local codename f
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v c="$codename" '$1 == "deb" { i = 2; if ($i ~ /^\[/) while ($i !~ /\]$/) i++; if ($i ~ /^\[/) i++;
                                         if ($(i + 1) == c) { print $i; exit } }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # One stanza per blank-line-separated paragraph: its URIs when its Suites name the release.
    awk -v c="$codename" 'BEGIN { RS = ""; FS = "\n" }
      { uris = ""; ok = 0; deb = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/ && $i ~ /[[:space:]]deb([[:space:]]|$)/) deb = 1
          if ($i ~ /^URIs:/) { split($i, u, /[[:space:]]+/); uris = u[2] }
          if ($i ~ /^Suites:/) { n = split($i, s, /[[:space:]]+/); for (k = 2; k <= n; k++) if (s[k] == c) ok = 1 }
        }
        if (deb && ok && uris != "") { print uris; exit } }' "$f"
  done
}
mirror=${ZK_DEBIAN_MIRROR:-$(apt_mirror | head -1)}
if [ -z "$mirror" ]; then
  echo "setup-cross: no Debian mirror in the machine's apt sources; set ZK_DEBIAN_MIRROR" >&2
  exit 1
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

echo "setup-cross: fetching qemu-user from bookworm-backports into $dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial" "$work/deb"
cat >"$work/parts/backports.sources" <<EOF
Types: deb
URIs: $mirror
Suites: bookworm-backports
Components: main
Signed-By: $keyring
EOF
# Everything apt keeps for this lives in $work: no lock or cache of the
# machine's own apt is touched, so this can run beside another apt-get.
apt_opts=(-o Dir::Etc::SourceList=/dev/null
          -o Dir::Etc::SourceParts="$work/parts"
          -o Dir::State::Lists="$work/lists"
          -o Dir::Cache="$work/cache"
          -o Dir::Cache::pkgcache="$work/cache/pkgcache.bin"
          -o Dir::Cache::srcpkgcache="$work/cache/srcpkgcache.bin"
          -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" -qq update
(cd "$work/deb" && apt-get "${apt_opts[@]}" -qq download qemu-user/bookworm-backports)
deb=$(ls "$work/deb"/qemu-user_*.deb)
mkdir -p "$work/root"
dpkg-deb -x "$deb" "$work/root"

got=$(qemu_major "$work/root/usr/bin/qemu-ppc" || true)
if [ -z "$got" ] || [ "$got" -lt 10 ]; then
  echo "setup-cross: $(basename "$deb") has no usable qemu-ppc (want version 10 or later)" >&2
  exit 1
fi
# Keep only the PowerPC emulator; swap the folder in whole so a broken run
# never leaves half a tree behind.
$SUDO mkdir -p "$(dirname "$dir")"
$SUDO rm -rf "$dir.new"
$SUDO mkdir -p "$dir.new/usr/bin"
$SUDO cp "$work/root/usr/bin/qemu-ppc" "$dir.new/usr/bin/"
$SUDO rm -rf "$dir"
$SUDO mv "$dir.new" "$dir"
echo "setup-cross: $("$qemu" --version | head -1)"
