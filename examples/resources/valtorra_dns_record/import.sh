# A record is imported by its domain and its record id, joined by "/".
# The record ids of a zone are in MyValtorra and in the API (GET /v1/domains/{domain}/dns).
terraform import valtorra_dns_record.www example.com/a1c0e5f600000004
