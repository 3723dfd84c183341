# Every A record of example.com, with the id that imports it.
data "valtorra_dns_records" "a" {
  domain = "example.com"
  type   = "A"
}

output "a_records" {
  value = [for r in data.valtorra_dns_records.a.records : "${r.id} ${r.name} ${r.value}"]
}

# Takes those records under management as they are, without creating any: an import block
# with for_each (Terraform 1.7 and later, OpenTofu 1.7 and later) and one resource per record.
# Records that Valtorra manages itself (the zone's SOA and its own NS records) are read-only
# and cannot be imported, hence the filter.
locals {
  a_records = { for r in data.valtorra_dns_records.a.records : r.id => r if !r.read_only }
}

import {
  for_each = local.a_records
  to       = valtorra_dns_record.a[each.key]
  id       = "example.com/${each.key}"
}

resource "valtorra_dns_record" "a" {
  for_each = local.a_records
  domain   = "example.com"
  name     = each.value.name
  type     = each.value.type
  value    = each.value.value
  ttl      = each.value.ttl
  priority = each.value.priority
}
