# Every VPS plan for sale, with its prices in euros.
data "valtorra_catalog_products" "vps" {
  kind     = "vps"
  currency = "EUR"
}

output "vps_monthly_prices" {
  value = {
    for p in data.valtorra_catalog_products.vps.products :
    p.name => one([for c in p.prices : c.price if c.billing_cycle == "monthly"])
    if p.purchasable
  }
}
