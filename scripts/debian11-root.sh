#!/usr/bin/env bash
# Makes, once, the Debian 11 root (glibc 2.31) in which the portability test runs the release
# binary: `debootstrap --variant=minbase bullseye` from Debian's archive, checked with Debian's
# keyring, into the cache outside the checkout. Later runs find it made and only print its path.
# Two runs at once are safe: the second waits for the first and then finds the root.
#
# The root's /etc/hosts maps api.valtorra.test to 127.0.0.1, the name the test reaches the
# emulator by; everything else in it is what debootstrap left. Users of the root (the test)
# work in folders of their own inside it and remove them afterwards.
#
# Usage: debian11-root.sh   (prints the root's path on stdout; messages go to stderr)
set -euo pipefail

cache="${VALTORRA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/terraform-provider-valtorra}"
root="$cache/debian11-minbase"
suite=bullseye
archive=http://deb.debian.org/debian
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

fail() {
  echo "debian11-root.sh: $*" >&2
  exit 1
}

# A finished root is renamed into place last, so its presence means it is whole.
if [ -d "$root" ]; then
  echo "$root"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || fail "making the Debian 11 root needs root (debootstrap and chroot); run as root"
command -v debootstrap >/dev/null || [ -x /usr/sbin/debootstrap ] ||
  fail "debootstrap is missing; run make deps (scripts/install-deps.sh)"
[ -r "$keyring" ] || fail "$keyring is missing; run make deps (scripts/install-deps.sh)"
PATH="$PATH:/usr/sbin:/sbin"

mkdir -p "$cache"
exec 9>"$cache/debian11-minbase.lock"
flock 9
if [ -d "$root" ]; then
  echo "$root"
  exit 0
fi

partial="$root.partial"
rm -rf "$partial"
echo "debian11-root.sh: making the Debian 11 root in $root (debootstrap from $archive)" >&2
start=$SECONDS
log="$cache/debian11-minbase.log"
if ! debootstrap --variant=minbase --force-check-gpg --keyring="$keyring" \
  "$suite" "$partial" "$archive" >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  rm -rf "$partial"
  fail "debootstrap failed (is $archive reachable?); its log is $log"
fi
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n127.0.0.1\tapi.valtorra.test\n' \
  >"$partial/etc/hosts"
# debootstrap keeps the packages it fetched; the root needs only what they installed.
rm -rf "$partial"/var/cache/apt/archives/*.deb
mv "$partial" "$root"
echo "debian11-root.sh: made in $((SECONDS - start)) s" >&2
echo "$root"
