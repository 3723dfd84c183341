#!/usr/bin/env bash
# Installs the built provider where Terraform and OpenTofu find it with no CLI
# configuration: a local filesystem mirror they both read implicitly, in the
# unpacked layout HOSTNAME/NAMESPACE/TYPE/VERSION/OS_ARCH/. `init` then
# installs it like any other provider and records its hash in the lock file.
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

case "$(uname -m)" in
  x86_64 | amd64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) arch="$(uname -m)" ;;
esac
platform="$(uname -s | tr '[:upper:]' '[:lower:]')_$arch"

[ -n "${HOME:-}" ] || { echo "install-provider.sh: HOME is not set" >&2; exit 1; }
# Both hosts search ~/.terraform.d/plugins when the CLI configuration has no
# provider_installation block.
mirror="$HOME/.terraform.d/plugins"
dir="$mirror/registry.terraform.io/valtorra/valtorra/$version/$platform"

mkdir -p "$dir"
# A host refuses a version directory holding two plugin files.
rm -f "$dir/$name"*
install -m 0755 "$binary" "$dir/${name}_v$version"
echo "Installed $name $version for $platform in $dir"
