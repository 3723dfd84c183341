// The key check, the catalogue, domain availability and actions.
#include <algorithm>

#include "tools/emulator/api.h"
#include "tools/emulator/dns.h"

namespace valtorra::emulator {
namespace {

Reply Token(Ctx& c) {
  return {200,
          {{"type", c.sandbox ? "sandbox" : "production"},
           {"mode", c.sandbox ? "test" : "live"},
           {"permissions", c.key.permissions},
           {"writes_simulated", c.sandbox}}};
}

Reply Products(Ctx& c) {
  const auto [currency, rate] = AskedCurrency(c);
  json items = json::array();
  for (const Product& p : c.st().products) items.push_back(ProductJson(p, currency, rate));
  return Paged(c, items);
}

Reply ProductDetail(Ctx& c) {
  const auto [currency, rate] = AskedCurrency(c);
  for (const Product& p : c.st().products) {
    if (std::to_string(p.id) == c.args[0]) return {200, ProductDetailJson(p, currency, rate)};
  }
  Fail(404, "not_found", "There is no product " + c.args[0] + ".");
}

Reply Tlds(Ctx& c) {
  const auto [currency, rate] = AskedCurrency(c);
  // Taken as given: the leading dot is the caller's to add.
  const std::string only = c.Query("extension");
  json items = json::array();
  for (const Tld& t : c.st().tlds) {
    if (only.empty() || t.extension == only) items.push_back(TldJson(t, currency, rate));
  }
  return Paged(c, items);
}

bool Listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

json FirstYear(const std::map<std::string, double>& prices, double rate) {
  auto it = prices.find("1");
  return it == prices.end() ? json(nullptr) : json(Round2(it->second * rate));
}

Reply Availability(Ctx& c) {
  if (const int wait = c.store.CountAvailabilityQuery(c.key.key); wait > 0) {
    throw ApiError{429, "rate_limited", "Too many availability queries; try again later.",
                   json::object(), wait};
  }
  const std::string name = c.Query("domain");
  const std::string extension = Extension(name);
  if (!IsDomainName(name)) {
    Fail(422, "invalid_domain", "Give a domain name such as example.com.", {{"field", "domain"}});
  }
  const auto [currency, rate] = AskedCurrency(c);
  const State& st = c.st();
  auto tld = std::find_if(st.tlds.begin(), st.tlds.end(),
                          [&](const Tld& t) { return t.extension == extension; });
  json data = {{"domain", name},
               {"extension", extension},
               {"currency", currency},
               {"portal_only", Listed(st.portal_only_names, name)}};
  if (tld == st.tlds.end()) {
    data["status"] = "unknown";
    data["available"] = false;
    data["one_year_price"] = {{"register", nullptr}, {"renew", nullptr}, {"transfer", nullptr}};
    return {200, data};
  }
  const bool taken = c.store.FindDomain(name) || Listed(st.registered_elsewhere, name);
  data["status"] = taken ? "registered" : "available";
  data["available"] = !taken;
  data["one_year_price"] = {{"register", FirstYear(tld->register_prices, rate)},
                            {"renew", FirstYear(tld->renew_prices, rate)},
                            {"transfer", FirstYear(tld->transfer_prices, rate)}};
  return {200, data};
}

Reply GetAction(Ctx& c) {
  const Action* a = c.store.FindAction(c.args[0]);
  if (!a) Fail(404, "not_found", "There is no action " + c.args[0] + ".");
  return {200, ActionJson(*a)};
}

}  // namespace

double PromoFactor(const State& st, const std::string& code) {
  if (code.empty()) return 1.0;
  for (const PromoCode& pc : st.promo_codes) {
    if (Lower(pc.code) == Lower(code)) return 1.0 - pc.percent_off / 100.0;
  }
  Fail(422, "invalid_promo_code", "The promo code " + code + " is not valid.",
       {{"field", "promo_code"}});
}

bool IsDomainName(const std::string& name) {
  return IsHostName(name) && name == Lower(name) && name.find('.') != std::string::npos &&
         name.find_first_of("*_") == std::string::npos;
}

std::string Extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot + 1 == name.size() ? "" : name.substr(dot);
}

void AddCatalogRoutes(Router& r) {
  r.Add("GET", "/v1/token", "", Token);
  r.Add("GET", "/v1/catalog/products", "catalog:read", Products);
  r.Add("GET", "/v1/catalog/products/*", "catalog:read", ProductDetail);
  r.Add("GET", "/v1/catalog/tlds", "catalog:read", Tlds);
  r.Add("GET", "/v1/domains/availability", "domains:read", Availability);
  r.Add("GET", "/v1/actions/*", "", GetAction);
}

}  // namespace valtorra::emulator
