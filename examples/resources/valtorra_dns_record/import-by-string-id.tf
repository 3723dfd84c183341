# A record by its domain and its record id, joined by "/"; the plan shows the import.
import {
  to = valtorra_dns_record.www
  id = "example.com/a1c0e5f600000004"
}
