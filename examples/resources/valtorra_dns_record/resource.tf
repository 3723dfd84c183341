# The domain needs DNS management on (the dns_management attribute of valtorra_domain).
#
# A record changed outside Terraform (in MyValtorra, say) gets a new id from the API. The next
# refresh takes it under its new id only if it still holds exactly what Terraform last wrote or
# read (name, type, value, ttl and priority); otherwise the plan creates the record again and a
# warning names the records like it, which are left alone. To keep such a changed record
# instead, import it by its new id (the valtorra_dns_records data source lists the ids), or by
# its name and type: terraform import valtorra_dns_record.www example.com/www/A
resource "valtorra_dns_record" "www" {
  domain = "example.com"
  name   = "www"
  type   = "A"
  value  = "203.0.113.10"
}

resource "valtorra_dns_record" "api" {
  domain = "example.com"
  name   = "api"
  type   = "CNAME"
  value  = "www.example.com"
  ttl    = 3600
}

resource "valtorra_dns_record" "backup_mx" {
  domain   = "example.com"
  name     = "@"
  type     = "MX"
  value    = "mx2.example.com"
  priority = 20
}

resource "valtorra_dns_record" "dmarc" {
  domain = "example.com"
  name   = "_dmarc"
  type   = "TXT"
  value  = "v=DMARC1; p=none"
}
