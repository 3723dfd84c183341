#!/usr/bin/env bash
# Benchmarks (not tests), against terraform-provider-random v3.9.0 (Go, plugin framework) as
# the peer: start-up and memory interleaved, per-call RPC latency, stripped size, a `tofu plan`
# of a small configuration for each; then the zone reads of a refresh of 200 DNS records, and
# the API client's paging. ROUNDS (40), PLANS (10) and BUILD can be set in the environment;
# PROVIDER measures another build of the provider.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
rounds="${ROUNDS:-40}"
plans="${PLANS:-10}"
provider="${PROVIDER:-$build/terraform-provider-valtorra}"
tofu="$root/build/bin/tofu"
[ -x "$tofu" ] || tofu="$build/bin/tofu"

peer="$(bash "$root/scripts/install-bench-peer.sh")"
work="$(mktemp -d)"
emulator_pid=""
cleanup() {
  [ -n "$emulator_pid" ] && kill "$emulator_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo
echo "== start-up and memory: valtorra against random, $rounds starts each"
"$build/startup_bench" --rounds "$rounds" valtorra="$provider":6 random="$peer":5

echo
echo "== stripped size"
strip -o "$work/valtorra.stripped" "$provider"
strip -o "$work/random.stripped" "$peer"
for p in valtorra random; do
  awk -v p="$p" -v n="$(stat -c %s "$work/$p.stripped")" 'BEGIN { printf "| %s | %.1f MiB |\n", p, n / 1048576 }'
done

# The emulator, for our provider's plan and the zone reads.
"$build/valtorra-emulator" --listen 127.0.0.1:0 --no-delays > "$work/emulator.out" 2>"$work/emulator.err" &
emulator_pid=$!
for _ in $(seq 200); do [ -s "$work/emulator.out" ] && break; sleep 0.05; done
api="$(head -n1 "$work/emulator.out")"
admin() { curl -sf -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "$api/_emulator/$2"; }

# Each provider runs under a shell that notes its CPU time when it ends, so the plan's figures
# separate the provider processes from the host.
mkdir -p "$work/bin"
for p in valtorra random; do
  real="$provider"; [ "$p" = random ] && real="$peer"
  cat > "$work/bin/terraform-provider-$p" <<SH
#!/bin/sh
"$real" "\$@"
st=\$?
times > "$work/times-$p.\$\$"  # not in a pipe: a subshell would count its own children
tail -n 1 "$work/times-$p.\$\$" >> "$work/cpu-$p"
rm -f "$work/times-$p.\$\$"
exit \$st
SH
  chmod +x "$work/bin/terraform-provider-$p"
done
cat > "$work/tofurc" <<CONF
provider_installation {
  dev_overrides {
    "registry.terraform.io/valtorra/valtorra" = "$work/bin"
    "registry.terraform.io/hashicorp/random"  = "$work/bin"
  }
  direct {}
}
CONF
export TF_CLI_CONFIG_FILE="$work/tofurc" CHECKPOINT_DISABLE=1 TF_IN_AUTOMATION=1
export VALTORRA_API_URL="$api"

mkdir -p "$work/plan-valtorra" "$work/plan-random"
cat > "$work/plan-valtorra/main.tf" <<'TF'
terraform {
  required_providers {
    valtorra = { source = "registry.terraform.io/valtorra/valtorra" }
  }
}
provider "valtorra" { api_key = "vt_live_demo" }
resource "valtorra_dns_record" "r" {
  count  = 3
  domain = "example.com"
  name   = "bench-${count.index}"
  type   = "A"
  value  = "198.51.100.${count.index}"
}
TF
cat > "$work/plan-random/main.tf" <<'TF'
terraform {
  required_providers {
    random = { source = "registry.terraform.io/hashicorp/random" }
  }
}
resource "random_string" "r" {
  count  = 3
  length = 16
}
TF

# CPU seconds (user + system) of the providers of one plan, from the shells' `times` lines.
cpu_ms() {
  awk '{ for (i = 1; i <= 2; i++) { split($i, a, "m"); s += a[1] * 60 + a[2] } }
       END { printf "%.0f", s * 1000 }' "$1"
}
echo
echo "== tofu plan of three resources (random_string / valtorra_dns_record), $plans runs each, interleaved"
for i in $(seq "$plans"); do
  for p in valtorra random; do
    rm -f "$work/cpu-$p"
    t0=$(date +%s%N)
    (cd "$work/plan-$p" && "$tofu" plan -input=false -no-color > "$work/plan-$p.out" 2>&1) ||
      { cat "$work/plan-$p.out" >&2; exit 1; }
    t1=$(date +%s%N)
    echo "$(( (t1 - t0) / 1000000 )) $(cpu_ms "$work/cpu-$p") $(wc -l < "$work/cpu-$p")" >> "$work/plan-$p.times"
  done
done
summary() {  # column of a times file -> "min / median / max"
  cut -d' ' -f"$2" "$1" | sort -n | awk '{ v[NR] = $1 } END { printf "%s / **%s** / %s", v[1], v[int(NR / 2) + 1], v[NR] }'
}
echo "| figure | valtorra | random |"
echo "|---|---|---|"
echo "| plan wall time (ms) | $(summary "$work/plan-valtorra.times" 1) | $(summary "$work/plan-random.times" 1) |"
echo "| provider processes' CPU (ms) | $(summary "$work/plan-valtorra.times" 2) | $(summary "$work/plan-random.times" 2) |"
echo "| provider starts per plan | $(summary "$work/plan-valtorra.times" 3) | $(summary "$work/plan-random.times" 3) |"

echo
echo "== zone reads: a refresh of 200 records of one zone, default parallelism, the zone answering after 50 ms"
zone="$work/zone"
mkdir -p "$zone"
cat > "$zone/main.tf" <<'TF'
terraform {
  required_providers {
    valtorra = { source = "registry.terraform.io/valtorra/valtorra" }
  }
}
provider "valtorra" { api_key = "vt_live_demo" }
resource "valtorra_dns_record" "many" {
  count  = 200
  domain = "example.com"
  name   = "host-${count.index}"
  type   = "A"
  value  = "198.51.100.${count.index % 250}"
}
TF
(cd "$zone" && "$tofu" apply -input=false -auto-approve -no-color > "$work/zone-apply.out" 2>&1) ||
  { cat "$work/zone-apply.out" >&2; exit 1; }
admin POST faults '{"method": "GET", "path": "/v1/domains/example.com/dns", "delay_ms": 50, "times": 0}' > /dev/null
admin DELETE requests > /dev/null
t0=$(date +%s%N)
status=0
(cd "$zone" && "$tofu" plan -input=false -no-color -detailed-exitcode > "$work/zone-plan.out" 2>&1) || status=$?
t1=$(date +%s%N)
[ "$status" -eq 0 ] || { cat "$work/zone-plan.out" >&2; echo "the refresh found changes" >&2; exit 1; }
reads="$(admin GET requests | python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin) if r["method"] == "GET" and r["path"] == "/v1/domains/example.com/dns"))')"
echo "zone listings during the refresh: $reads for 200 records ($(( (t1 - t0) / 1000000 )) ms for the plan; it says \"No changes\")"

if [ -x "$build/client_bench" ]; then
  echo
  echo "== API client: 100,000 products in 1,000 pages"
  "$build/client_bench"
fi
echo
echo "== load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
