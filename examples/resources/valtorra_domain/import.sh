# A domain is imported by its name.
terraform import valtorra_domain.example example.com
