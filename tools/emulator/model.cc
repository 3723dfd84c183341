#include "tools/emulator/model.h"

#include <cmath>

namespace valtorra::emulator {
namespace {

json OrNull(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

json PriceJson(const Price& p, double rate) {
  return {{"billing_cycle", p.billing_cycle},
          {"months", p.months},
          {"price", Round2(p.price * rate)},
          {"setup_fee", Round2(p.setup_fee * rate)}};
}

json PricesJson(const std::vector<Price>& prices, double rate) {
  json out = json::array();
  for (const Price& p : prices) out.push_back(PriceJson(p, rate));
  return out;
}

json PriceMap(const std::map<std::string, double>& prices, double rate) {
  json out = json::object();
  for (const auto& [years, price] : prices) out[years] = Round2(price * rate);
  return out;
}

}  // namespace

double Round2(double amount) { return std::round(amount * 100.0) / 100.0; }

json ServerJson(const Server& s) {
  return {{"id", s.id},
          {"name", s.name},
          {"status", s.status},
          {"product", s.product},
          {"ip", s.ip},
          {"power_state", s.power_state},
          {"next_due_date", OrNull(s.next_due_date)},
          {"additional_ips", s.additional_ips},
          {"operating_system", s.operating_system},
          {"location", s.location},
          {"resources", s.resources},
          {"billing_cycle", s.billing_cycle},
          {"state_stale", s.state_stale}};
}

json DomainJson(const Domain& d) {
  return {{"id", d.id},
          {"domain", d.domain},
          {"status", d.status},
          {"type", d.type},
          {"registered_at", OrNull(d.registered_at)},
          {"expires_at", OrNull(d.expires_at)},
          {"next_due_date", OrNull(d.next_due_date)},
          {"period_years", d.period_years},
          {"renewal_amount", d.renewal_amount},
          {"currency", d.currency},
          {"auto_renew", d.auto_renew},
          {"premium", d.premium},
          {"features", {{"dns_management", d.dns_management}}}};
}

json DnsRecordJson(const DnsRecord& r) {
  return {{"id", r.id},         {"name", r.name},         {"type", r.type},
          {"value", r.value},   {"ttl", r.ttl},           {"priority", r.priority},
          {"read_only", r.read_only}};
}

json ActionJson(const Action& a) {
  return {{"id", a.id},
          {"type", a.type},
          {"target", a.target},
          {"status", a.status},
          {"result", a.result}};
}

json ProductJson(const Product& p, const std::string& currency, double rate) {
  return {{"id", p.id},
          {"name", p.name},
          {"kind", p.kind},
          {"group", p.group},
          {"free", p.free},
          {"currency", currency},
          {"prices", PricesJson(p.prices, rate)},
          {"purchasable", p.purchasable}};
}

json ProductDetailJson(const Product& p, const std::string& currency, double rate) {
  json options = json::array();
  for (const ConfigOption& o : p.config_options) {
    json choices = json::array();
    for (const Choice& c : o.choices) {
      json prices = json::array();
      for (const Price& cycle : p.prices) {
        prices.push_back(PriceJson({cycle.billing_cycle, cycle.months,
                                    c.monthly_price * static_cast<double>(cycle.months), 0},
                                   rate));
      }
      choices.push_back({{"id", c.id}, {"name", c.name}, {"prices", prices}});
    }
    options.push_back({{"id", o.id},
                       {"name", o.name},
                       {"default_choice_id", o.default_choice_id},
                       {"choices", choices}});
  }
  return {{"id", p.id},
          {"name", p.name},
          {"kind", p.kind},
          {"group", p.group},
          {"currency", currency},
          {"billing_cycles", PricesJson(p.prices, rate)},
          {"config_options", options},
          {"accepts_domain", p.accepts_domain},
          {"purchasable", p.purchasable},
          {"not_purchasable_reason", OrNull(p.not_purchasable_reason)}};
}

json TldJson(const Tld& t, const std::string& currency, double rate) {
  return {{"extension", t.extension},
          {"currency", currency},
          {"register", PriceMap(t.register_prices, rate)},
          {"renew", PriceMap(t.renew_prices, rate)},
          {"transfer", PriceMap(t.transfer_prices, rate)},
          {"features", t.features}};
}

}  // namespace valtorra::emulator
