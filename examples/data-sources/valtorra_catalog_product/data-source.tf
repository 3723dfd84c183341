# One plan, with its billing cycles and the options a purchase chooses from.
data "valtorra_catalog_product" "vps_m" {
  id = 2
}

# { "10 Operating system" = ["101 Debian 12", ...], ... }: the ids for config_options of valtorra_vps.
output "vps_m_options" {
  value = {
    for o in data.valtorra_catalog_product.vps_m.config_options :
    "${o.id} ${o.name}" => [for c in o.choices : "${c.id} ${c.name}"]
  }
}
