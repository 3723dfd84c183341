# Terraform 1.5 and later, and OpenTofu: an import block takes the same id as the command,
# and the plan shows the import before anything is written.
import {
  to = valtorra_domain.example
  id = "example.com"
}
