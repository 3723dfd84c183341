data "valtorra_servers" "active" {
  status = "active"
}

output "active_servers" {
  value = [for s in data.valtorra_servers.active.servers : "${s.id} ${s.name} ${s.ip} ${s.power_state}"]
}
