#!/usr/bin/env bash
# Runs the provider through OpenTofu against the local emulator and shows what it did.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
tofu="$build/bin/tofu"
version="$(sed -n 's/^set(VALTORRA_VERSION "\([^"]*\)".*/\1/p' "$root/CMakeLists.txt")"
work="$(mktemp -d)"
emulator_pid=""
cleanup() {
  [ -n "$emulator_pid" ] && kill "$emulator_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }

# Install the provider into a filesystem mirror, as a user would.
mirror="$work/mirror/registry.terraform.io/valtorra/valtorra/$version/linux_amd64"
mkdir -p "$mirror"
cp "$build/terraform-provider-valtorra" "$mirror/terraform-provider-valtorra_v$version"
cat > "$work/tofurc" <<CONF
provider_installation {
  filesystem_mirror {
    path    = "$work/mirror"
    include = ["registry.terraform.io/valtorra/valtorra"]
  }
  direct {
    exclude = ["registry.terraform.io/valtorra/valtorra"]
  }
}
CONF

step "Starting the local Valtorra API emulator"
"$build/valtorra-emulator" --listen 127.0.0.1:0 > "$work/emulator.out" 2>"$work/emulator.err" &
emulator_pid=$!
for _ in $(seq 100); do [ -s "$work/emulator.out" ] && break; sleep 0.05; done
api="$(head -n1 "$work/emulator.out")"
echo "API at $api"

mkdir -p "$work/config"
cp "$root/examples/demo/main.tf" "$work/config/"
cd "$work/config"
export TF_CLI_CONFIG_FILE="$work/tofurc" CHECKPOINT_DISABLE=1 TF_IN_AUTOMATION=1
export VALTORRA_API_URL="$api" VALTORRA_API_KEY="vt_live_demo"

step "tofu init"
"$tofu" init -input=false -no-color | grep -E 'Installing|Installed|initialized' || true

step "tofu plan (the provider checks its key against the API)"
"$tofu" plan -input=false -no-color

step "tofu apply: buys a server with credit and waits for it"
"$tofu" apply -input=false -auto-approve -no-color

step "tofu plan right after the apply"
"$tofu" plan -input=false -no-color -detailed-exitcode && echo "(exit code 0: no changes)"

step "What the emulator's account holds now"
curl -s "$api/_emulator/state" | python3 -c '
import json, sys
s = json.load(sys.stdin)
acct = s.get("account", {})
print("credit left:", acct.get("credit"), acct.get("currency", ""))
for v in s.get("servers", []):
    print("server", v.get("id"), v.get("name"), v.get("status"), v.get("power_state"), v.get("timezone", ""))
print("purchases made:", len(s.get("purchases", [])))
'

step "tofu destroy: the server stays in the account (the API cannot cancel services)"
"$tofu" destroy -input=false -auto-approve -no-color
