data "valtorra_domain_availability" "shop" {
  domain = "my-new-shop.dev"
}

locals {
  shop = data.valtorra_domain_availability.shop
}

# A free name is not always one the API registers: a portal-only name (a premium one, say) is
# registered in MyValtorra only, and an extension may have no price for one year.
output "shop_dev" {
  value = (
    !local.shop.available ? local.shop.status :
    local.shop.panel_only ? "free, but registered in MyValtorra only" :
    local.shop.register_price == null ? "free, with no price for one year" :
    "free for ${local.shop.register_price} ${local.shop.currency} a year"
  )
}
