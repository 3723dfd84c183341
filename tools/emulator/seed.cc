#include "tools/emulator/seed.h"

namespace valtorra::emulator {
namespace {

const std::vector<std::string> kAllPermissions = {"catalog:read",  "vps:read", "vps:write",
                                                  "domains:read",  "domains:write",
                                                  "dns:read",      "dns:write"};

json Key(const std::string& key, const std::string& note, std::vector<std::string> permissions) {
  return {{"key", key}, {"note", note}, {"permissions", permissions}};
}

json VpsProduct(int64_t id, const std::string& name, double monthly, int64_t vcpu, int64_t ram,
                int64_t disk) {
  // Longer cycles are a little cheaper per month.
  const std::vector<std::pair<std::string, std::pair<int, double>>> cycles = {
      {"monthly", {1, 1.0}},       {"quarterly", {3, 0.98}},   {"semi_annually", {6, 0.95}},
      {"annually", {12, 0.9}},     {"biennially", {24, 0.85}}, {"triennially", {36, 0.8}}};
  json prices = json::array();
  for (const auto& [cycle, terms] : cycles) {
    prices.push_back({{"billing_cycle", cycle},
                      {"months", terms.first},
                      {"price", Round2(monthly * terms.first * terms.second)},
                      {"setup_fee", 0.0}});
  }
  return {
      {"id", id},
      {"name", name},
      {"kind", "vps"},
      {"group", {{"id", 1}, {"name", "Cloud VPS"}}},
      {"prices", prices},
      {"resources",
       {{"vcpu", vcpu}, {"ram_gb", ram}, {"disk_gb", disk}, {"traffic_gb", 2000 * vcpu}}},
      {"config_options",
       {{{"id", 10},
         {"name", "Operating system"},
         {"role", "os"},
         {"default_choice_id", 101},
         {"choices",
          {{{"id", 101}, {"name", "Debian 12"}},
           {{"id", 102}, {"name", "Ubuntu 24.04"}},
           {{"id", 103}, {"name", "AlmaLinux 9"}}}}},
        {{"id", 11},
         {"name", "Location"},
         {"role", "location"},
         {"default_choice_id", 111},
         {"choices",
          {{{"id", 111}, {"name", "Frankfurt"}},
           {{"id", 112}, {"name", "Amsterdam"}},
           {{"id", 113}, {"name", "Helsinki"}}}}},
        {{"id", 12},
         {"name", "Backups"},
         {"default_choice_id", 121},
         {"choices",
          {{{"id", 121}, {"name", "No backups"}},
           {{"id", 122}, {"name", "Daily backups"}, {"monthly_price", 1.5}}}}}}}};
}

json TldSeed(const std::string& extension, double yearly, double renew, bool dns_management) {
  json reg = json::object(), ren = json::object();
  for (int years : {1, 2, 3, 5, 10}) {
    reg[std::to_string(years)] = Round2(yearly + renew * (years - 1));
    ren[std::to_string(years)] = Round2(renew * years);
  }
  return {{"extension", extension},
          {"register_prices", reg},
          {"renew_prices", ren},
          {"transfer_prices", {{"1", renew}}},
          {"features",
           {{"dns_management", dns_management},
            {"email_forwarding", true},
            {"id_protection", extension != ".de"},
            {"transfer_code_required", true}}}};
}

json Record(const std::string& id, const std::string& name, const std::string& type,
            const std::string& value, int64_t ttl, int64_t priority, bool read_only = false) {
  return {{"id", id},   {"name", name},         {"type", type},          {"value", value},
          {"ttl", ttl}, {"priority", priority}, {"read_only", read_only}};
}

json Zone(const std::string& zone, const std::string& id_prefix) {
  return json::array(
      {Record(id_prefix + "00000001", zone + ".", "SOA",
              "ns1.valtorra.net. hostmaster.valtorra.net. 2024051401 7200 3600 1209600 3600", 3600,
              0, true),
       Record(id_prefix + "00000002", zone + ".", "NS", "ns1.valtorra.net.", 86400, 0, true),
       Record(id_prefix + "00000003", zone + ".", "NS", "ns2.valtorra.net.", 86400, 0, true)});
}

json DomainSeed(int64_t id, const std::string& name, json records) {
  return {{"id", id},
          {"domain", name},
          {"status", "active"},
          {"type", "register"},
          {"registered_at", "2023-05-14"},
          {"expires_at", "2027-05-14"},
          {"next_due_date", "2027-04-30"},
          {"period_years", 1},
          {"renewal_amount", 13.99},
          {"currency", "EUR"},
          {"auto_renew", true},
          {"locked", true},
          {"nameservers", {"ns1.valtorra.net", "ns2.valtorra.net"}},
          {"records", std::move(records)}};
}

}  // namespace

json DefaultSeed() {
  std::vector<std::string> no_vps_write = kAllPermissions;
  std::erase(no_vps_write, "vps:write");

  json example_com = Zone("example.com", "a1c0e5f6");
  example_com.push_back(
      Record("a1c0e5f600000004", "www.example.com.", "A", "203.0.113.10", 14400, 0));
  example_com.push_back(
      Record("a1c0e5f600000005", "example.com.", "MX", "mail.example.com.", 14400, 10));
  example_com.push_back(
      Record("a1c0e5f600000006", "example.com.", "TXT", "\"v=spf1 mx -all\"", 14400, 0));
  json example_net = Zone("example.net", "b2d1e5f6");
  example_net.push_back(
      Record("b2d1e5f600000004", "example.net.", "MX", "mx1.mailhost.example.", 14400, 10));

  return {
      {"account",
       {{"email", "owner@example.net"},
        {"currency", "EUR"},
        {"credit", 500.0},
        {"add_funds_url", "https://my.valtorra.com/billing/add-funds"},
        {"exchange_rates", {{"USD", 1.08}, {"GBP", 0.85}}}}},
      {"keys",
       {Key("vt_live_demo", "production key with every permission", kAllPermissions),
        Key("vt_test_demo", "sandbox key with every permission", kAllPermissions),
        Key("vt_live_readonly", "production key that can only read",
            {"catalog:read", "vps:read", "domains:read", "dns:read"}),
        Key("vt_live_novpswrite", "production key without vps:write", no_vps_write),
        {{"key", "vt_live_revoked"}, {"note", "revoked"}, {"permissions", kAllPermissions},
         {"revoked", true}},
        {{"key", "vt_live_iplocked"}, {"note", "only for 198.51.100.7"},
         {"permissions", kAllPermissions}, {"allowed_ips", {"198.51.100.7"}}},
        {{"key", "vt_live_poor"}, {"note", "spending limit of 5.00"},
         {"permissions", kAllPermissions}, {"spending_limit", 5.0}}}},
      {"products",
       {VpsProduct(1, "VPS S", 5.99, 1, 2, 40), VpsProduct(2, "VPS M", 10.99, 2, 4, 80),
        VpsProduct(3, "VPS L", 19.99, 4, 8, 160),
        {{"id", 4},
         {"name", "Web Hosting Basic"},
         {"kind", "hosting"},
         {"group", {{"id", 2}, {"name", "Web Hosting"}}},
         {"accepts_domain", true},
         {"prices",
          {{{"billing_cycle", "monthly"}, {"months", 1}, {"price", 3.99}, {"setup_fee", 0.0}},
           {{"billing_cycle", "annually"}, {"months", 12}, {"price", 39.99}, {"setup_fee", 0.0}}}}},
        {{"id", 5},
         {"name", "Dedicated AX41"},
         {"kind", "dedicated"},
         {"group", {{"id", 3}, {"name", "Dedicated Servers"}}},
         {"purchasable", false},
         {"not_purchasable_reason",
          "Dedicated servers are built to order; buy them in MyValtorra."},
         {"prices",
          {{{"billing_cycle", "monthly"}, {"months", 1}, {"price", 49.0}, {"setup_fee", 49.0}}}}}}},
      {"tlds",
       {TldSeed(".com", 11.99, 13.99, true), TldSeed(".net", 13.99, 15.99, true),
        TldSeed(".org", 12.99, 14.99, true), TldSeed(".dev", 14.99, 16.99, true),
        TldSeed(".de", 6.99, 6.99, true), TldSeed(".io", 39.99, 44.99, false)}},
      {"timezones",
       {"UTC", "Europe/Amsterdam", "Europe/Berlin", "Europe/London", "Europe/Paris",
        "America/New_York", "America/Los_Angeles", "Asia/Singapore", "Asia/Tokyo",
        "Australia/Sydney"}},
      {"promo_codes", {{{"code", "WELCOME10"}, {"percent_off", 10.0}}}},
      {"registered_elsewhere", {"google.com", "valtorra.com", "taken.dev"}},
      {"portal_only_names", {"premium.dev", "vip.com"}},
      {"default_nameservers", {"ns1.valtorra.net", "ns2.valtorra.net"}},
      {"servers",
       {{{"id", 1000},
         {"name", "legacy-1"},
         {"status", "suspended"},
         {"product", "VPS S"},
         {"product_id", 1},
         {"ip", "203.0.113.9"},
         {"power_state", "stopped"},
         {"next_due_date", "2025-01-01"},
         {"operating_system", {{"name", "Ubuntu"}, {"version", "22.04"}}},
         {"location", "Amsterdam"},
         {"resources", {{"vcpu", 1}, {"ram_gb", 2}, {"disk_gb", 40}, {"traffic_gb", 2000}}},
         {"billing_cycle", "monthly"},
         {"timezone", "UTC"}},
        {{"id", 1001},
         {"name", "web-1"},
         {"status", "active"},
         {"product", "VPS M"},
         {"product_id", 2},
         {"ip", "203.0.113.10"},
         {"additional_ips", {"203.0.113.11"}},
         {"power_state", "running"},
         {"next_due_date", "2026-09-01"},
         {"operating_system", {{"name", "Debian"}, {"version", "12"}}},
         {"location", "Frankfurt"},
         {"resources", {{"vcpu", 2}, {"ram_gb", 4}, {"disk_gb", 80}, {"traffic_gb", 4000}}},
         {"billing_cycle", "monthly"},
         {"timezone", "Europe/Amsterdam"},
         {"reverse_dns", {{"203.0.113.10", "web-1.example.com"}}}}}},
      {"domains",
       {DomainSeed(301, "example.com", example_com), DomainSeed(302, "example.net", example_net)}},
      {"next_ids", {{"service", 1001}, {"order", 5000}, {"invoice", 7000}, {"domain", 302}}}};
}

}  // namespace valtorra::emulator
