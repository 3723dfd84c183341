data "valtorra_domain_availability" "shop" {
  domain = "my-new-shop.dev"
}

output "shop_dev" {
  value = data.valtorra_domain_availability.shop.available ? "free for ${data.valtorra_domain_availability.shop.register_price} ${data.valtorra_domain_availability.shop.currency} a year" : data.valtorra_domain_availability.shop.status
}
