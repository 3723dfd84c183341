#!/usr/bin/env bash
# Benchmarks (not tests): provider start-up and memory, and the API client's paging.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
echo "== provider start-up"
"$build/startup_bench" "$build/terraform-provider-valtorra" 30
if [ -x "$build/client_bench" ]; then
  echo "== API client: 100,000 products in 1,000 pages"
  "$build/client_bench"
fi
