#!/usr/bin/env bash
# Rewrites common/unicode_tables.inc from this machine's C library (its C.UTF-8
# locale), so the provider keeps the C library's case mappings and character
# classes without loading locale files.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"${CXX:-g++}" -std=c++23 -O2 -Wall -Wextra -Wpedantic -o "$work/gen" "$root/scripts/gen-unicode-tables.cc"
"$work/gen" >"$work/unicode_tables.inc"
mv "$work/unicode_tables.inc" "$root/common/unicode_tables.inc"
echo "wrote common/unicode_tables.inc"
