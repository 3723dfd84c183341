# Buy a server with the account's credit: VPS M, Debian 12, Frankfurt, billed monthly.
# The ids come from the valtorra_catalog_product data source. If the provider is killed
# during the purchase, run apply again in the same directory: it takes the server over
# instead of buying a second one.
resource "valtorra_vps" "web" {
  product_id     = 2
  billing_cycle  = "monthly"
  config_options = { "10" = 101, "11" = 111 }

  power_state = "running"
  timezone    = "Europe/Berlin"
}

# Manage a server the account already has: nothing is bought.
resource "valtorra_vps" "existing" {
  server_id   = 1001
  power_state = "running"
  reverse_dns = {
    "203.0.113.10" = "web-1.example.com"
  }
}
