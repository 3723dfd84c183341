#!/usr/bin/env bash
# Runs the provider through OpenTofu against the local emulator and shows what it did.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
tofu="$build/bin/tofu"
# The version the provider was built with (from the tags or CHANGELOG.md: cmake/version.cmake).
version="$(sed -n 's/^VALTORRA_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"
[ -n "$version" ] || { echo "demo.sh: no VALTORRA_VERSION in $build/CMakeCache.txt; build first" >&2; exit 1; }
work="$(mktemp -d)"
emulator_pid=""
cleanup() {
  [ -n "$emulator_pid" ] && kill "$emulator_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }

# A plan after a successful apply must be empty; anything else is a bug worth stopping for.
no_changes() {
  if "$tofu" plan -input=false -no-color -detailed-exitcode; then
    echo "(exit code 0: no changes)"
  else
    echo "demo: the plan is not empty" >&2
    exit 1
  fi
}

# This machine's platform as the hosts name it: linux_amd64, linux_arm64.
platform() {
  local arch
  case "$(uname -m)" in
    x86_64) arch=amd64 ;;
    aarch64) arch=arm64 ;;
    *) arch="$(uname -m)" ;;
  esac
  echo "$(uname -s | tr '[:upper:]' '[:lower:]')_$arch"
}

# Install the provider into a filesystem mirror, as a user would. OpenTofu reads the
# configuration's short source valtorra/valtorra as registry.opentofu.org's.
mirror="$work/mirror/registry.opentofu.org/valtorra/valtorra/$version/$(platform)"
mkdir -p "$mirror"
cp "$build/terraform-provider-valtorra" "$mirror/terraform-provider-valtorra_v$version"
cat > "$work/tofurc" <<CONF
provider_installation {
  filesystem_mirror {
    path    = "$work/mirror"
    include = ["registry.opentofu.org/valtorra/valtorra"]
  }
  direct {
    exclude = ["registry.opentofu.org/valtorra/valtorra"]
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

step "tofu init: installs the provider from a local mirror, as a user would"
"$tofu" init -input=false -no-color | grep -E 'Installing|Installed|initialized' || true

step "tofu plan: reads the catalogue, one product's options, the .dev prices and a name's availability"
"$tofu" plan -input=false -no-color

step "tofu apply: buys the server with the chosen options, registers the domain, adds two DNS records"
"$tofu" apply -input=false -auto-approve -no-color

step "tofu plan right after the apply: nothing left to change, although the API spells the records its own way"
no_changes

step "What the emulator's account holds now"
curl -s "$api/_emulator/state" | python3 -c '
import json, sys
s = json.load(sys.stdin)
acct = s.get("account", {})
print("credit left:", acct.get("credit"), acct.get("currency", ""))
for v in s.get("servers", []):
    print("server", v.get("id"), v.get("name"), v.get("status"), v.get("power_state"), v.get("timezone", ""))
print("purchases made:", len(s.get("purchases", [])), "- registrations made:", len(s.get("registrations", [])))
for d in s.get("domains", []):
    print("domain", d.get("domain"), d.get("status"), "locked" if d.get("locked") else "unlocked")
    if d.get("domain") == "my-new-shop.dev":
        for r in d.get("records", []):
            print("   ", r.get("id"), r.get("name"), r.get("type"), r.get("value"), r.get("ttl"))
'

step "tofu import: a record the zone already had, by domain/record_id, with a configuration that spells it otherwise"
"$tofu" state rm -no-color valtorra_dns_record.verify
verify_id="$(curl -s "$api/_emulator/state" | python3 -c '
import json, sys
for d in json.load(sys.stdin).get("domains", []):
    if d.get("domain") == "my-new-shop.dev":
        for r in d.get("records", []):
            if r.get("type") == "TXT":
                print(r["id"])
')"
"$tofu" import -input=false -no-color valtorra_dns_record.verify "my-new-shop.dev/$verify_id"
no_changes

step "tofu destroy: records are deleted; the server and the domain stay in the account (the API cannot cancel services)"
"$tofu" destroy -input=false -auto-approve -no-color
