#!/usr/bin/env bash
# Builds the libcurl the programs link, from Debian's own source package (Debian's patches and
# security fixes included), into a cache outside the checkout; reused when present.
#
# Debian's libcurl.a needs Kerberos, LDAP, SSH, RTMP and PSL archives that Debian does not
# ship, so this one has only what the provider uses: HTTP/1.1, HTTPS over OpenSSL, zlib,
# proxies, and c-ares as the resolver (names from /etc/hosts and /etc/resolv.conf without the
# C library's NSS modules, which a static program cannot load). It has no CA bundle or CA
# path of its own: the client chooses the CA files.
#
# The version is the one of the installed libcurl4-openssl-dev, whose headers match.
# Another Debian architecture than the machine's (--arch arm64) is cross-built with its GNU
# toolchain (g++-aarch64-linux-gnu) against that architecture's multiarch packages.
# Usage: build-curl.sh [--arch ARCH]             builds it unless cached
#        build-curl.sh [--arch ARCH] --prefix    prints the directory it is (or would be) in,
#                                                builds nothing
set -euo pipefail

arch="$(dpkg --print-architecture)"
print_prefix=
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch="${2:?build-curl: --arch needs a Debian architecture}"; shift 2 ;;
    --prefix) print_prefix=1; shift ;;
    *) echo "build-curl: unknown argument $1" >&2; exit 2 ;;
  esac
done

cache="${VALTORRA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/terraform-provider-valtorra}"
version="$(dpkg-query -W -f='${Version}' libcurl4-openssl-dev 2>/dev/null || true)"
[ -n "$version" ] || { echo "build-curl: libcurl4-openssl-dev is not installed; run make deps" >&2; exit 1; }
# The recipe number changes whenever the way we build changes, so old builds are not reused.
prefix="$cache/curl-$version-$arch-r1"

if [ -n "$print_prefix" ]; then
  echo "$prefix"
  exit 0
fi
[ -f "$prefix/lib/libcurl.a" ] && exit 0

# The GNU triplet of the architecture; cross builds find its libraries through its own
# pkg-config directory.
triplet="$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)" ||
  { echo "build-curl: $arch is not a Debian architecture" >&2; exit 1; }
cc=cc
host=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  cc="$triplet-gcc"
  host=(--host="$triplet")
  export PKG_CONFIG_LIBDIR="/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig"
fi

for tool in apt-get dpkg-source dpkg-buildflags "$cc" make pkg-config; do
  command -v "$tool" >/dev/null || { echo "build-curl: $tool is missing; run make deps" >&2; exit 1; }
done

started=$SECONDS
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
log="$work/build.log"
fail() {
  echo "build-curl: $1; the end of its log:" >&2
  tail -n 40 "$log" >&2
  exit 1
}

# A scratch apt configuration with source lines for the mirrors and keyring the system already
# uses for Debian 12, so that the system's own lists are left as they are.
debian_sources=/etc/apt/sources.list.d/debian.sources
mirror=http://deb.debian.org/debian
security=http://deb.debian.org/debian-security
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
if [ -f "$debian_sources" ]; then
  # deb822 stanzas: the URIs of the one naming bookworm, and of the one naming bookworm-security.
  read -r m s k < <(awk '
    function flush() {
      if (uri != "" && suites ~ /(^| )bookworm( |$)/) m = uri
      if (uri != "" && suites ~ /(^| )bookworm-security( |$)/) s = uri
      if (key != "" && k == "") k = key
      uri = suites = key = ""
    }
    /^[ \t]*$/ { flush(); next }
    $1 == "URIs:" { uri = $2 }
    $1 == "Suites:" { $1 = ""; suites = $0 " " }
    $1 == "Signed-By:" { key = $2 }
    END { flush(); print (m ? m : "-"), (s ? s : "-"), (k ? k : "-") }
  ' "$debian_sources")
  [ "$m" = - ] || mirror="$m"
  [ "$s" = - ] || security="$s"
  [ "$k" = - ] || keyring="$k"
fi
mkdir -p "$work/apt/lists/partial" "$work/src"
cat >"$work/apt/sources.list" <<EOF
deb-src [signed-by=$keyring] $mirror bookworm main
deb-src [signed-by=$keyring] $mirror bookworm-updates main
deb-src [signed-by=$keyring] $security bookworm-security main
EOF
apt_opts=(-q -o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts=-
          -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
# As root apt downloads as the user _apt, who must be able to write there.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
  chmod 0755 "$work"
  chown -R _apt "$work/apt/lists" "$work/src"
fi

echo "build-curl: building libcurl $version for $arch from Debian's source package into $prefix" >&2
apt-get "${apt_opts[@]}" update >>"$log" 2>&1 || fail "apt-get update failed"
(cd "$work/src" && apt-get "${apt_opts[@]}" source --download-only "curl=$version") >>"$log" 2>&1 ||
  fail "the source of curl $version was not found on $mirror or $security"
# dpkg-source checks the files against the .dsc (which apt checked against the signed index)
# and applies Debian's patches.
dsc=("$work"/src/curl_*.dsc)
dpkg-source -x "${dsc[0]}" "$work/curl" >>"$log" 2>&1 || fail "dpkg-source could not unpack $dsc"

cd "$work/curl"
# Debian's flags for the architecture (hardening included), position-independent for the
# static PIE, and one section per function so that the link drops what the provider never calls.
cflags="$(CC="$cc" dpkg-architecture -a"$arch" -c dpkg-buildflags --get CFLAGS) -fPIC -ffunction-sections -fdata-sections"
cppflags="$(CC="$cc" dpkg-architecture -a"$arch" -c dpkg-buildflags --get CPPFLAGS)"
# Debian's patches touch configure.ac and Makefile.am; the shipped configure and Makefile.in
# serve as they are, without the autotools.
find . \( -name configure -o -name Makefile.in -o -name aclocal.m4 -o -name curl_config.h.in \) \
  -exec touch {} +
./configure "${host[@]}" CC="$cc" --prefix="$work/install" --disable-shared --enable-static --with-pic \
  --disable-dependency-tracking --disable-maintainer-mode --disable-silent-rules \
  CFLAGS="$cflags" CPPFLAGS="$cppflags" \
  --with-openssl --with-zlib --enable-ares \
  --without-ca-bundle --without-ca-path --without-ca-fallback \
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
  --disable-gopher --disable-mqtt --disable-manual --disable-docs \
  --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-quiche --without-msh3 \
  --without-libssh2 --without-libssh --without-wolfssh --without-librtmp --without-libpsl \
  --without-libidn2 --without-gssapi --without-libgsasl --without-brotli --without-zstd \
  --without-hyper >>"$log" 2>&1 || fail "configure failed"
make -C lib -j"$(nproc)" >>"$log" 2>&1 || fail "make failed"
make -C lib install >>"$log" 2>&1 || fail "make install failed"
make -C include install >>"$log" 2>&1 || fail "make install of the headers failed"

# What the link needs; the rest of an install (curl-config, libcurl.pc) names this scratch tree.
mkdir -p "$(dirname "$prefix")"
rm -rf "$prefix.tmp"
mkdir -p "$prefix.tmp/lib"
cp -a "$work/install/include" "$prefix.tmp/"
cp "$work/install/lib/libcurl.a" "$prefix.tmp/lib/"
cp "$log" "$prefix.tmp/build.log"
grep -E '^#define (USE_ARES|USE_OPENSSL|HAVE_LIBZ|CURL_CA_BUNDLE|CURL_CA_PATH|CURL_CA_FALLBACK|USE_NGHTTP2|CURL_DISABLE_PROXY)' \
  lib/curl_config.h >"$prefix.tmp/features.txt" || true
mv "$prefix.tmp" "$prefix"
echo "build-curl: done in $((SECONDS - started)) s" >&2
