# A domain by its name; the plan shows the import.
import {
  to = valtorra_domain.example
  id = "example.com"
}
