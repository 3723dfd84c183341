# A server is imported by its id, as the valtorra_servers data source lists it.
terraform import valtorra_vps.existing 1001
