#!/usr/bin/env bash
# Packs the built providers as registries and provider mirrors take them:
#   terraform-provider-valtorra_VERSION_OS_ARCH.zip    a stripped binary, named
#                                                      terraform-provider-valtorra_vVERSION
#   terraform-provider-valtorra_VERSION_OS_ARCH.spdx.json
#                                                      its bill of materials (SPDX 2.3): what
#                                                      the link put into it (scripts/sbom.py)
#   terraform-provider-valtorra_VERSION_manifest.json  the plugin protocol they speak, from
#                                                      terraform-registry-manifest.json
#   terraform-provider-valtorra_VERSION_SHA256SUMS     the SHA-256 of the zips, the manifest
#                                                      and the SBOMs, as sha256sum prints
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
# .git) is refused, unless SNAPSHOT=1 asks for a snapshot: the same files for the version
# VERSION-SNAPSHOT, in their names and in the manifest, which no host takes for a release.
#
# Before packing, each package whose files were linked must be at the version apt offers,
# Debian's security archive included (apt-get update first, when run as root): a release
# links the fixes Debian has published. VALTORRA_RELEASE_SKIP_UPDATE_CHECK=1 skips that, and
# says so (the tests, which must not depend on the network); VALTORRA_APT_GET and
# VALTORRA_APT_CACHE replace apt-get and apt-cache.
#
# Usage: [SIGN_KEY=KEY_ID] [SNAPSHOT=1] release.sh [BUILD_DIR [OUT_DIR [BUILD_DIR...]]]
#        (defaults: "build", BUILD_DIR/release)
set -euo pipefail

build="${1:-build}"
out="${2:-$build/release}"
builds=("$build" "${@:3}")
sign_key="${SIGN_KEY:-}"
name=terraform-provider-valtorra

for tool in zip readelf python3; do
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
snapshot=
if [ "${SNAPSHOT:-}" = 1 ]; then
  snapshot=1
  [ -n "$reason" ] || reason="SNAPSHOT=1 asked for one"
elif [ -n "$reason" ]; then
  echo "release.sh: not a release of $version: $reason." >&2
  echo "Tag a clean checkout (git tag -a v$version), configure and build it, and run this again;" >&2
  echo "or pack a snapshot of this build with SNAPSHOT=1 (make release SNAPSHOT=1)." >&2
  exit 1
fi
# The version the files are named for: a snapshot's says so, and is a pre-release, which no
# constraint but an exact one selects.
label="$version${snapshot:+-SNAPSHOT}"

registry_manifest="$source_dir/terraform-registry-manifest.json"
python3 -c 'import json, sys; m = json.load(open(sys.argv[1])); assert m["version"] == 1 and m["metadata"]["protocol_versions"]' \
  "$registry_manifest" 2>/dev/null ||
  { echo "release.sh: $registry_manifest is missing or not a registry manifest" >&2; exit 1; }

# Debian's fixes linked: the packages of the linked files against what apt offers now.
if [ "${VALTORRA_RELEASE_SKIP_UPDATE_CHECK:-}" = 1 ]; then
  echo "Update check skipped (VALTORRA_RELEASE_SKIP_UPDATE_CHECK=1): the linked packages were not compared with Debian's updates."
else
  if [ "$(id -u)" -eq 0 ]; then
    ${VALTORRA_APT_GET:-apt-get} update -qq >/dev/null ||
      { echo "release.sh: apt-get update failed, so the linked packages cannot be compared with Debian's updates" >&2; exit 1; }
  else
    echo "release.sh: not root, so apt's package lists were not updated; comparing with them as they are" >&2
  fi
  status=0
  check="$(python3 "$source_dir/scripts/sbom.py" check-updates "${builds[@]}" 2>&1)" || status=$?
  if [ "$status" -eq 1 ]; then
    echo "release.sh: not packed: Debian has updates of packages this build linked:" >&2
    echo "$check" >&2
    echo "Upgrade them with \`make deps UPGRADE=1\`, then run \`make release\` again: it rebuilds with them." >&2
    exit 1
  elif [ "$status" -ne 0 ]; then
    echo "$check" >&2
    exit 1
  fi
  echo "$check"
fi

mkdir -p "$out"
out="$(cd "$out" && pwd)"
manifest="${name}_${label}_manifest.json"
sums="${name}_${label}_SHA256SUMS"
sig="$sums.sig"
# A signature left by an earlier run would not match the sums written now.
rm -f "$out/$sig"

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
# The same commit packs to the same bytes: a fixed time, no extra attributes.
stamp="${SOURCE_DATE_EPOCH:-$(git -C "$(dirname "$0")" log -1 --format=%ct 2>/dev/null || date +%s)}"
platforms=()
zips=()
sboms=()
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
  zipfile="${name}_${label}_${platform}.zip"
  debugfile="${name}_${label}_${platform}.debug"
  sbom="${name}_${label}_${platform}.spdx.json"

  mkdir "$stage/$platform"
  packed="$stage/$platform/${name}_v$label"
  # The debug information goes beside the zip, compressed: users download the binary alone,
  # and a debugger finds the file by the name and CRC the binary's .gnu_debuglink carries.
  "$objcopy" --only-keep-debug --compress-debug-sections=zlib "$binary" "$out/$debugfile"
  chmod 0644 "$out/$debugfile"
  "$objcopy" --strip-all --add-gnu-debuglink="$out/$debugfile" "$binary" "$packed"
  chmod 0755 "$packed"
  touch -d "@$stamp" "$packed"
  rm -f "$out/$zipfile"
  (cd "$stage/$platform" && TZ=UTC zip -q -X -9 "$out/$zipfile" "${name}_v$label")
  python3 "$source_dir/scripts/sbom.py" spdx "$b" "$out/$sbom" --version "$label" \
    --platform "$platform" --zip "$out/$zipfile" --created "$stamp" ||
    { rm -f "$out/$sbom"; echo "release.sh: no bill of materials for $binary" >&2; exit 1; }
  platforms+=("$platform")
  zips+=("$zipfile")
  sboms+=("$sbom")
  debugfiles+=("$debugfile")
done

# The repository's manifest, as the registry's publishing reads it; a snapshot's says it is one.
if [ -n "$snapshot" ]; then
  python3 - "$registry_manifest" "$label" >"$out/$manifest" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
m["metadata"]["snapshot"] = sys.argv[2] + ": a SNAPSHOT, not a release"
print(json.dumps(m, indent=2))
PY
else
  cp "$registry_manifest" "$out/$manifest"
fi
chmod 0644 "$out/$manifest"

(cd "$out" && sha256sum "${zips[@]}" "$manifest" "${sboms[@]}" >"$sums")

if [ -n "$sign_key" ]; then
  # Registries take a binary (not armoured) detached signature.
  gpg --batch --yes --local-user "$sign_key" --output "$out/$sig" --detach-sign "$out/$sums" ||
    { rm -f "$out/$sig"; echo "release.sh: gpg could not sign $sums with key $sign_key" >&2; exit 1; }
fi

echo "Release $label for ${platforms[*]} in $out:"
files=("${zips[@]}" "${sboms[@]}" "$manifest" "$sums")
[ -z "$sign_key" ] || files+=("$sig")
files+=("${debugfiles[@]}")
(cd "$out" && ls -1 "${files[@]}" | sed 's/^/  /')
if [ -z "$sign_key" ]; then
  echo "No signature written: SIGN_KEY is not set (make release SIGN_KEY=<gpg key id> writes $sig)."
fi
if [ -n "$reason" ]; then
  echo "Snapshot, not a release: $reason."
fi
