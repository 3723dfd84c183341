#!/usr/bin/env bash
# Installs the built provider where Terraform and OpenTofu find it with no CLI
# configuration: a local filesystem mirror they both read implicitly, in the
# unpacked layout HOSTNAME/NAMESPACE/TYPE/VERSION/OS_ARCH/. `init` then
# installs it like any other provider and records its hash in the lock file.
# The binary is stripped, as a release packs it (the build's own keeps the symbols and the
# debug information for a debugger), and stored once: the second registry address links to it.
#
# Usage: install-provider.sh [BUILD_DIR]   (BUILD_DIR defaults to "build")
set -euo pipefail

build="${1:-build}"
name=terraform-provider-valtorra
binary="$build/$name"
[ -x "$binary" ] || { echo "install-provider.sh: no provider at $binary; build it first" >&2; exit 1; }

# The version the binary was built with: VALTORRA_VERSION of the build's cache.
version="$(sed -n 's/^VALTORRA_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"
[ -n "$version" ] || { echo "install-provider.sh: no VALTORRA_VERSION in $build/CMakeCache.txt" >&2; exit 1; }
command -v objcopy >/dev/null || { echo "install-provider.sh: objcopy is missing; run make deps" >&2; exit 1; }

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
stripped="$stage/${name}_v$version"
objcopy --strip-all "$binary" "$stripped"

case "$(uname -m)" in
  x86_64 | amd64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) arch="$(uname -m)" ;;
esac
platform="$(uname -s | tr '[:upper:]' '[:lower:]')_$arch"

[ -n "${HOME:-}" ] || { echo "install-provider.sh: HOME is not set" >&2; exit 1; }
# Both hosts search ~/.terraform.d/plugins when the CLI configuration has no
# provider_installation block. Each reads the short source valtorra/valtorra as its own
# registry's address, so the provider goes under both names: the file under the first, a
# symbolic link to it under the second.
mirror="$HOME/.terraform.d/plugins"
hosts=(registry.terraform.io registry.opentofu.org)

# Another build under the same version: the lock files of working directories that ran init
# hold the earlier build's checksum, so the hosts will refuse this one until told.
before=""
for host in "${hosts[@]}"; do
  target="$mirror/$host/valtorra/valtorra/$version/$platform/${name}_v$version"
  if [ -z "$before" ] && [ -f "$target" ] && ! cmp -s "$stripped" "$target"; then
    before="$(sha256sum <"$target" | cut -d' ' -f1)"
  fi
done

first=
for host in "${hosts[@]}"; do
  dir="$mirror/$host/valtorra/valtorra/$version/$platform"
  mkdir -p "$dir"
  # A host refuses a version directory holding two plugin files.
  rm -f "$dir/$name"*
  if [ -z "$first" ]; then
    install -m 0755 "$stripped" "$dir/${name}_v$version"
    first="$dir/${name}_v$version"
  else
    # Relative, so that the mirror can be moved or copied as a whole.
    ln -s "$(realpath --relative-to="$dir" "$first")" "$dir/${name}_v$version"
  fi
  echo "Installed $name $version for $platform in $dir"
done

if [ -n "$before" ]; then
  now="$(sha256sum <"$stripped" | cut -d' ' -f1)"
  cat <<MSG

Note: this replaced a different build of the same version $version
(SHA-256 before: $before, now: $now).
Working directories that ran init with the earlier build now stop with a checksum error
("doesn't match any of the checksums previously recorded in the dependency lock file").
In each of them, run (tofu in place of terraform with OpenTofu):

  terraform providers lock -fs-mirror=$(printf '%q' "$mirror") valtorra/valtorra

It adds this build's checksum to .terraform.lock.hcl. With OpenTofu, a configuration whose
source is registry.terraform.io/valtorra/valtorra in full needs that address in place of
valtorra/valtorra. A build with a new version (cmake -DVALTORRA_VERSION=...) needs none of
this: \`init -upgrade\` selects it.
MSG
fi
