#!/usr/bin/env bash
# Packs the built providers as registries and provider mirrors take them:
#   terraform-provider-valtorra_VERSION_OS_ARCH.zip    a stripped binary, named
#                                                      terraform-provider-valtorra_vVERSION
#   terraform-provider-valtorra_VERSION_manifest.json  the plugin protocol they speak
#   terraform-provider-valtorra_VERSION_SHA256SUMS     the SHA-256 of the zips and the
#                                                      manifest, as sha256sum prints
#   terraform-provider-valtorra_VERSION_SHA256SUMS.sig a binary detached signature of the sums,
#                                                      when SIGN_KEY names a gpg key
#   terraform-provider-valtorra_VERSION_OS_ARCH.debug  the debug information, beside the zip;
#                                                      the binary's .gnu_debuglink names it
#
# Each build directory given holds the provider for one platform, which its ELF header names
# (`make release` gives the machine's build and the linux_arm64 cross build); the manifest and
# the sums cover them all.
#
# A release is a clean checkout at its tag vVERSION (the version the build took from it), with
# a heading for VERSION in CHANGELOG.md. Anything else (no tag, another tag, local changes, no
# .git) is refused, unless SNAPSHOT=1 asks for a snapshot: the same files, said to be no release.
#
# Usage: [SIGN_KEY=KEY_ID] [SNAPSHOT=1] release.sh [BUILD_DIR [OUT_DIR [BUILD_DIR...]]]
#        (defaults: "build", BUILD_DIR/release)
set -euo pipefail

build="${1:-build}"
out="${2:-$build/release}"
builds=("$build" "${@:3}")
sign_key="${SIGN_KEY:-}"
name=terraform-provider-valtorra

for tool in zip readelf; do
  command -v "$tool" >/dev/null || { echo "release.sh: $tool is missing; run make deps" >&2; exit 1; }
done
if [ -n "$sign_key" ]; then
  command -v gpg >/dev/null || { echo "release.sh: gpg is missing; run make deps" >&2; exit 1; }
fi

# The version each binary was built with: VALTORRA_VERSION of its build's cache; all the same.
version=
for b in "${builds[@]}"; do
  [ -x "$b/$name" ] || { echo "release.sh: no provider at $b/$name; build it first" >&2; exit 1; }
  v="$(sed -n 's/^VALTORRA_VERSION:[A-Z]*=//p' "$b/CMakeCache.txt" 2>/dev/null || true)"
  [ -n "$v" ] || { echo "release.sh: no VALTORRA_VERSION in $b/CMakeCache.txt" >&2; exit 1; }
  [ -z "$version" ] || [ "$v" = "$version" ] ||
    { echo "release.sh: $b was built as version $v, ${builds[0]} as $version" >&2; exit 1; }
  version="$v"
done

# Why this checkout is not the release of $version; empty when it is.
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
not_release() {
  if [ ! -e "$source_dir/.git" ]; then
    echo "$source_dir is not a git checkout, so no tag v$version can be checked"
  elif ! git -C "$source_dir" tag --points-at HEAD | grep -qxF "v$version"; then
    echo "the checkout is not at the tag v$version (it is at $(git -C "$source_dir" describe --tags --always --dirty))"
  elif [ -n "$(git -C "$source_dir" status --porcelain)" ]; then
    echo "the checkout has changes that are not committed (git status)"
  elif ! grep -qE "^## ${version//./\\.}( |\$)" "$source_dir/CHANGELOG.md" 2>/dev/null; then
    echo "CHANGELOG.md has no heading \"## $version\""
  fi
}
reason="$(not_release)"
if [ -n "$reason" ] && [ "${SNAPSHOT:-}" != 1 ]; then
  echo "release.sh: not a release of $version: $reason." >&2
  echo "Tag a clean checkout (git tag -a v$version), configure and build it, and run this again;" >&2
  echo "or pack a snapshot of this build with SNAPSHOT=1 (make release SNAPSHOT=1)." >&2
  exit 1
fi

mkdir -p "$out"
out="$(cd "$out" && pwd)"
manifest="${name}_${version}_manifest.json"
sums="${name}_${version}_SHA256SUMS"
sig="$sums.sig"
# A signature left by an earlier run would not match the sums written now.
rm -f "$out/$sig"

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
# The same commit packs to the same bytes: a fixed time, no extra attributes.
stamp="${SOURCE_DATE_EPOCH:-$(git -C "$(dirname "$0")" log -1 --format=%ct 2>/dev/null || date +%s)}"
platforms=()
zips=()
debugfiles=()
for b in "${builds[@]}"; do
  binary="$b/$name"
  # The platform from the binary's own header, and the objcopy of its architecture.
  case "$(LC_ALL=C readelf -h "$binary" | sed -n 's/^ *Machine: *//p')" in
    "Advanced Micro Devices X86-64") arch=amd64 triplet=x86_64-linux-gnu ;;
    AArch64) arch=arm64 triplet=aarch64-linux-gnu ;;
    *) echo "release.sh: $binary is for no platform this script packs" >&2; exit 1 ;;
  esac
  platform="linux_$arch"
  objcopy="$(command -v "$triplet-objcopy" || true)"
  [ -n "$objcopy" ] || { echo "release.sh: $triplet-objcopy is missing; run make deps" >&2; exit 1; }
  zipfile="${name}_${version}_${platform}.zip"
  debugfile="${name}_${version}_${platform}.debug"

  mkdir "$stage/$platform"
  packed="$stage/$platform/${name}_v$version"
  # The debug information goes beside the zip, compressed: users download the binary alone,
  # and a debugger finds the file by the name and CRC the binary's .gnu_debuglink carries.
  "$objcopy" --only-keep-debug --compress-debug-sections=zlib "$binary" "$out/$debugfile"
  chmod 0644 "$out/$debugfile"
  "$objcopy" --strip-all --add-gnu-debuglink="$out/$debugfile" "$binary" "$packed"
  chmod 0755 "$packed"
  touch -d "@$stamp" "$packed"
  rm -f "$out/$zipfile"
  (cd "$stage/$platform" && TZ=UTC zip -q -X -9 "$out/$zipfile" "${name}_v$version")
  platforms+=("$platform")
  zips+=("$zipfile")
  debugfiles+=("$debugfile")
done

# Protocol 6.0 is the only plugin protocol the provider serves.
cat >"$out/$manifest" <<JSON
{
  "version": 1,
  "metadata": {
    "protocol_versions": ["6.0"]
  }
}
JSON

# Registries read the sums of the zips and the manifest only.
(cd "$out" && sha256sum "${zips[@]}" "$manifest" >"$sums")

if [ -n "$sign_key" ]; then
  # Registries take a binary (not armoured) detached signature.
  gpg --batch --yes --local-user "$sign_key" --output "$out/$sig" --detach-sign "$out/$sums" ||
    { rm -f "$out/$sig"; echo "release.sh: gpg could not sign $sums with key $sign_key" >&2; exit 1; }
fi

echo "Release $version for ${platforms[*]} in $out:"
files=("${zips[@]}" "$manifest" "$sums")
[ -z "$sign_key" ] || files+=("$sig")
files+=("${debugfiles[@]}")
(cd "$out" && ls -1 "${files[@]}" | sed 's/^/  /')
if [ -z "$sign_key" ]; then
  echo "No signature written: SIGN_KEY is not set (make release SIGN_KEY=<gpg key id> writes $sig)."
fi
if [ -n "$reason" ]; then
  echo "Snapshot, not a release: $reason."
fi
