# Registers the domain for two years when the account does not hold it yet;
# when it does, only takes it under management (nothing is bought). Once registered,
# the domain is saved even when a setting below fails; the next apply retries it.
resource "valtorra_domain" "example" {
  domain = "example.com"
  years  = 2

  nameservers = ["ns1.valtorra.net", "ns2.valtorra.net"]
  locked      = true
  auto_renew  = true
}
