data "valtorra_catalog_tlds" "dev" {
  extension = ".dev"
}

output "dev_register_price_one_year" {
  value = data.valtorra_catalog_tlds.dev.tlds[0].register["1"]
}
