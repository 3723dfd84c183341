# A server by its id, as the valtorra_servers data source lists it; the plan shows the import.
import {
  to = valtorra_vps.existing
  id = "1001"
}
