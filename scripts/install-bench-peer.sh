#!/usr/bin/env bash
# Builds the benchmark peer, terraform-provider-random v3.9.0 (Go, plugin framework), from the
# Go module proxy into the cache outside the checkout, and prints the binary's path. Reuses the
# cached binary when present. Only `make bench` needs it; the tests never do.
set -euo pipefail

# v3.9.0 has no /v3 in its module path, so the proxy knows that release only by this
# pseudo-version of its commit.
RANDOM_VERSION="${RANDOM_VERSION:-v1.3.2-0.20260513075824-f8d869dc98d9}"
RANDOM_MODULE=github.com/terraform-providers/terraform-provider-random
cache="${VALTORRA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/terraform-provider-valtorra}"
# The recipe number changes whenever the way we build changes, so old builds are not reused.
dir="$cache/random-v3.9.0-r1"
bin="$dir/terraform-provider-random"

if [ ! -x "$bin" ]; then
  command -v go >/dev/null || { echo "install-bench-peer: Go is needed to build the peer" >&2; exit 1; }
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  # go install with an exact version checks the module against the checksum database.
  GOBIN="$work" CGO_ENABLED=0 go install -trimpath -ldflags="-s -w" "$RANDOM_MODULE@$RANDOM_VERSION" >&2
  mkdir -p "$dir"
  mv "$work/terraform-provider-random" "$bin.tmp" && mv "$bin.tmp" "$bin"
fi
echo "$bin"
