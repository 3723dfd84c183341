resource "valtorra_dns_record" "www" {
  domain = "example.com"
  name   = "www"
  type   = "A"
  value  = "203.0.113.10"
}

resource "valtorra_dns_record" "mail" {
  domain   = "example.com"
  name     = "@"
  type     = "MX"
  value    = "mail.example.com"
  priority = 10
  ttl      = 3600
}

resource "valtorra_dns_record" "spf" {
  domain = "example.com"
  name   = "@"
  type   = "TXT"
  value  = "v=spf1 mx -all"
}
