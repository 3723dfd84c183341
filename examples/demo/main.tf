terraform {
  required_providers {
    valtorra = {
      source = "valtorra/valtorra"
    }
  }
}

# The key comes from VALTORRA_API_KEY; the demo points VALTORRA_API_URL at the
# local emulator.
provider "valtorra" {}

# 1. The catalogue: every VPS product with the price of each billing cycle.
data "valtorra_catalog_products" "vps" {
  kind = "vps"
}

# 2. One product: its billing cycles and the options a buyer picks.
data "valtorra_catalog_product" "m" {
  id = one([for p in data.valtorra_catalog_products.vps.products : p.id if p.name == "VPS M"])
}

locals {
  options = { for o in data.valtorra_catalog_product.m.config_options : o.name => o }
  # Option id => choice id, picked by name.
  choices = {
    for name, want in { "Operating system" = "Debian 12", "Location" = "Frankfurt" } :
    tostring(local.options[name].id) => one([for c in local.options[name].choices : c.id if c.name == want])
  }
}

# 3. Buy that product with the chosen options, and keep its power state and time zone.
resource "valtorra_vps" "web" {
  product_id     = data.valtorra_catalog_product.m.id
  billing_cycle  = "monthly"
  config_options = local.choices
  power_state    = "running"
  timezone       = "Europe/Berlin"
}

# 4. The domain extensions on sale, and the price of one.
data "valtorra_catalog_tlds" "dev" {
  extension = "dev"
}

# 5. Is the name free?
data "valtorra_domain_availability" "shop" {
  domain = "my-new-shop.dev"
}

# 6. Register it with credit, locked against transfers, with nameservers written
#    in other capitals and with a final dot: the plan after the apply stays empty.
resource "valtorra_domain" "shop" {
  domain      = data.valtorra_domain_availability.shop.domain
  locked      = true
  nameservers = ["NS1.Valtorra.NET.", "ns2.valtorra.net"]
}

# 7. DNS records of the new domain: the server's address, and a TXT record
#    written the way people write it (the API answers with quotes and full names).
resource "valtorra_dns_record" "www" {
  domain = valtorra_domain.shop.id
  name   = "www"
  type   = "A"
  value  = valtorra_vps.web.ip
}

resource "valtorra_dns_record" "verify" {
  domain = valtorra_domain.shop.id
  name   = "@"
  type   = "TXT"
  value  = "site-verification=demo"
  ttl    = 3600
}

# 8. Every server of the account, the new one included.
data "valtorra_servers" "all" {
  depends_on = [valtorra_vps.web]
}

output "catalogue" {
  value = {
    for p in data.valtorra_catalog_products.vps.products :
    p.name => one([for c in p.prices : c.price if c.billing_cycle == "monthly"])
  }
}

output "dev_register_price" {
  value = one(data.valtorra_catalog_tlds.dev.tlds).register["1"]
}

# Only what stays true after the registration: the name is no longer free then.
output "shop_register_price" {
  value = data.valtorra_domain_availability.shop.register_price
}

output "web" {
  value = {
    id     = valtorra_vps.web.id
    ip     = valtorra_vps.web.ip
    status = valtorra_vps.web.status
    power  = valtorra_vps.web.power_state
  }
}

output "domain" {
  value = {
    name        = valtorra_domain.shop.id
    registered  = valtorra_domain.shop.registered_by_terraform
    locked      = valtorra_domain.shop.locked
    nameservers = valtorra_domain.shop.nameservers
  }
}

output "records" {
  value = [for r in [valtorra_dns_record.www, valtorra_dns_record.verify] : "${r.name} ${r.type} ${r.value} (id ${r.id})"]
}

output "servers" {
  value = [for s in data.valtorra_servers.all.servers : "${s.id} ${s.name} ${s.status} ${s.ip}"]
}
