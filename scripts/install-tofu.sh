#!/usr/bin/env bash
# Builds the pinned OpenTofu release from the Go module proxy into a cache outside the
# checkout, and links it as build/bin/tofu. Reuses the cached binary when present.
#
# TOFU_VERSION=v1.6.3 builds another release into the same cache, and TOFU_LINK names the
# link to make instead (relative to the checkout, or absolute), so that both can be kept:
#   TOFU_VERSION=v1.6.3 TOFU_LINK=build/bin/tofu-1.6 scripts/install-tofu.sh
set -euo pipefail

TOFU_VERSION="${TOFU_VERSION:-v1.12.6}"
here="$(cd "$(dirname "$0")/.." && pwd)"
link="${TOFU_LINK:-build/bin/tofu}"
case "$link" in /*) ;; *) link="$here/$link" ;; esac
cache="${VALTORRA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/terraform-provider-valtorra}"
# The recipe number changes whenever the way we build changes, so old builds are not reused.
bin="$cache/tofu-$TOFU_VERSION-r2/tofu"

if [ ! -x "$bin" ]; then
  command -v go >/dev/null || { echo "install-tofu: Go is needed to build OpenTofu" >&2; exit 1; }
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  mod="$(go env GOMODCACHE)/cache/download/github.com/opentofu/opentofu/@v/$TOFU_VERSION.mod"
  # The release's own go.mod tells which replace lines to repeat.
  (cd "$work" && go mod init tofubuild >/dev/null 2>&1 && GOFLAGS=-mod=mod go mod download github.com/opentofu/opentofu@"$TOFU_VERSION")
  # go install refuses modules with replace directives, so a wrapper module requires the
  # release and repeats its replace lines.
  {
    echo "module tofubuild"
    echo
    grep -E '^go ' "$mod"
    echo
    echo "require github.com/opentofu/opentofu $TOFU_VERSION"
    grep -E '^replace ' "$mod" || true
  } > "$work/go.mod"
  cat > "$work/tools.go" <<'GO'
//go:build tools

package tofubuild

import _ "github.com/opentofu/opentofu/cmd/tofu"
GO
  (cd "$work" && GOFLAGS=-mod=mod go mod tidy -e >/dev/null 2>&1 || true)
  (cd "$work" && GOFLAGS=-mod=mod CGO_ENABLED=0 go build -trimpath -ldflags "-s -w -X github.com/opentofu/opentofu/version.dev=no" -o "$work/tofu" github.com/opentofu/opentofu/cmd/tofu)
  mkdir -p "$(dirname "$bin")"
  mv "$work/tofu" "$bin.tmp" && mv "$bin.tmp" "$bin"
fi

mkdir -p "$(dirname "$link")"
ln -sf "$bin" "$link"
