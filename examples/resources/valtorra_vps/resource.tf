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

# Refuse a plan whose purchase costs more than the budget. The plan reads the price from the
# catalogue before anything is spent; the precondition stops the plan, so nothing is bought.
variable "budget" {
  type    = number
  default = 20
}

resource "terraform_data" "budget" {
  lifecycle {
    precondition {
      condition     = valtorra_vps.web.purchase_price <= var.budget
      error_message = "The server costs more than the budget."
    }
  }
}
