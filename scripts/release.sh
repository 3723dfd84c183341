#!/usr/bin/env bash
# Packs the built provider as registries and provider mirrors take it:
#   terraform-provider-valtorra_VERSION_OS_ARCH.zip   the binary, named
#                                                     terraform-provider-valtorra_vVERSION
#   terraform-provider-valtorra_VERSION_manifest.json the plugin protocol it speaks
#   terraform-provider-valtorra_VERSION_SHA256SUMS    the SHA-256 of both, as sha256sum prints
#
# Usage: release.sh [BUILD_DIR [OUT_DIR]]   (defaults: "build", BUILD_DIR/release)
set -euo pipefail

build="${1:-build}"
out="${2:-$build/release}"
name=terraform-provider-valtorra
binary="$build/$name"
[ -x "$binary" ] || { echo "release.sh: no provider at $binary; build it first" >&2; exit 1; }

# The version the binary was built with: VALTORRA_VERSION of the build's cache.
version="$(sed -n 's/^VALTORRA_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"
[ -n "$version" ] || { echo "release.sh: no VALTORRA_VERSION in $build/CMakeCache.txt" >&2; exit 1; }

case "$(uname -m)" in
  x86_64 | amd64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) arch="$(uname -m)" ;;
esac
platform="$(uname -s | tr '[:upper:]' '[:lower:]')_$arch"

command -v zip >/dev/null || { echo "release.sh: zip is missing; run make deps" >&2; exit 1; }

mkdir -p "$out"
out="$(cd "$out" && pwd)"
zipfile="${name}_${version}_${platform}.zip"
manifest="${name}_${version}_manifest.json"
sums="${name}_${version}_SHA256SUMS"

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
install -m 0755 "$binary" "$stage/${name}_v$version"
# The same commit packs to the same bytes: a fixed time, no extra attributes.
stamp="${SOURCE_DATE_EPOCH:-$(git -C "$(dirname "$0")" log -1 --format=%ct 2>/dev/null || date +%s)}"
touch -d "@$stamp" "$stage/${name}_v$version"
rm -f "$out/$zipfile"
(cd "$stage" && TZ=UTC zip -q -X "$out/$zipfile" "${name}_v$version")

# Protocol 6.0 is the only plugin protocol the provider serves.
cat >"$out/$manifest" <<JSON
{
  "version": 1,
  "metadata": {
    "protocol_versions": ["6.0"]
  }
}
JSON

(cd "$out" && sha256sum "$zipfile" "$manifest" >"$sums")
echo "Release $version for $platform in $out:"
(cd "$out" && ls -1 "$zipfile" "$manifest" "$sums" | sed 's/^/  /')
