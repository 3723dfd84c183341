#!/usr/bin/env bash
# Writes scripts/symbol-order.txt, the functions of the provider that a start runs, which the
# static link (lld's --symbol-ordering-file) places together at the front of the code. Spread
# over the 10 MiB of code, the 64 KiB the kernel maps around each page a start touches made
# most of it resident; together they take a fraction of it.
#
# The start is startup_bench's: the handshake, GetMetadata, the schema and one call of each
# RPC it times, then Shutdown, run under callgrind, which lists every function executed; the
# union of three runs, since the threads take slightly different paths each time.
# Rerun it after changes to what the start does; names the code no longer has are ignored by
# the link, and functions missing from the list only land elsewhere in the code.
#
# Usage: BUILD=<build dir> bash scripts/update-symbol-order.sh   (default build/; needs valgrind)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
provider="$(realpath "$build/terraform-provider-valtorra")"
out="$root/scripts/symbol-order.txt"

command -v valgrind >/dev/null || { echo "update-symbol-order.sh: valgrind is missing; run make deps" >&2; exit 1; }
[ -x "$build/startup_bench" ] || { echo "update-symbol-order.sh: no startup_bench in $build; build it first" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# startup_bench runs the provider as a host would; this runs it under callgrind in its place.
cat > "$work/provider" <<SH
#!/bin/sh
exec valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/callgrind.out.%p" \
  --log-file="$work/valgrind.log" "$provider" "\$@"
SH
chmod +x "$work/provider"
for _ in 1 2 3; do
  "$build/startup_bench" --rounds 1 --warmup 0 --calls 1 start="$work/provider":6 > "$work/bench.out" ||
    { cat "$work/bench.out" "$work/valgrind.log" >&2; exit 1; }
done
[ "$(ls "$work" | grep -c '^callgrind\.out\.')" -eq 3 ] || { cat "$work/valgrind.log" >&2; exit 1; }

# Functions with costs of their own in the provider's object ("fn=" after "ob="), in the
# compressed form callgrind writes: "(id) name" the first time, "(id)" afterwards.
python3 - "$provider" "$out" "$work"/callgrind.out.* <<'PY'
import re, sys

provider, out, *data = sys.argv[1:]
ran = set()
entry = re.compile(r"^(c?ob|c?fn)=\((\d+)\)(?: (.*))?$")
for path in data:
    names, objects, current = {}, {}, None
    for line in open(path, errors="replace"):
        m = entry.match(line.rstrip("\n"))
        if not m:
            continue
        kind, ident, name = m.groups()
        table = objects if kind.endswith("ob") else names
        if name is not None:
            table[ident] = name
        if kind == "ob":
            current = objects[ident]
        elif kind == "fn" and current == provider:
            ran.add(names[ident])
# "'2" marks a recursion level; addresses and cycles are not symbols.
symbols = sorted({re.sub(r"'\d+$", "", n) for n in ran if not n.startswith("0x") and " " not in n})
if len(symbols) < 100:
    sys.exit(f"only {len(symbols)} functions of {provider} in the profile")
with open(out, "w") as f:
    f.write("# The provider's functions a start runs, placed together by the static link.\n")
    f.write("# Written by scripts/update-symbol-order.sh; do not edit.\n")
    f.write("\n".join(symbols) + "\n")
print(f"{out}: {len(symbols)} functions")
PY
