# A record is imported by its domain and its record id, joined by "/"; the valtorra_dns_records
# data source lists the records of a zone with their ids. A record can also be imported by its
# domain, name and type, and its value when several records share them: example.com/www/A,
# or example.com/@/TXT/v=spf1 mx -all.
terraform import valtorra_dns_record.www example.com/a1c0e5f600000004
