terraform {
  required_providers {
    valtorra = {
      source = "registry.terraform.io/valtorra/valtorra"
    }
  }
}

# The key comes from VALTORRA_API_KEY; the demo points VALTORRA_API_URL at the
# local emulator.
provider "valtorra" {}

# Buy a server with the account's credit.
resource "valtorra_vps" "web" {
  product_id     = 2
  config_options = { "10" = 101, "11" = 111 }
  billing_cycle  = "monthly"
  power_state    = "running"
  timezone       = "Europe/Berlin"
}

# Every server of the account, the new one included.
data "valtorra_servers" "all" {
  depends_on = [valtorra_vps.web]
}

output "web" {
  value = {
    id     = valtorra_vps.web.id
    ip     = valtorra_vps.web.ip
    status = valtorra_vps.web.status
    power  = valtorra_vps.web.power_state
  }
}

output "servers" {
  value = [for s in data.valtorra_servers.all.servers : "${s.id} ${s.name} ${s.status} ${s.ip}"]
}
