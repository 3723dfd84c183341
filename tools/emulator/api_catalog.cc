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

// The name a registration would be for: the label before the extension, with the extension.
std::string Registrable(const std::string& name, const std::string& extension) {
  const std::string rest = name.substr(0, name.size() - extension.size());
  const size_t dot = rest.rfind('.');
  return (dot == std::string::npos ? rest : rest.substr(dot + 1)) + extension;
}

Reply Availability(Ctx& c) {
  if (const int wait = c.store.CountAvailabilityQuery(c.key.key); wait > 0) {
    throw ApiError{429, "rate_limited", "Too many availability queries; try again later.",
                   json::object(), wait};
  }
  const std::string name = c.Query("domain");
  if (!IsDomainName(name)) {
    Fail(422, "invalid_domain", "Give a domain name such as example.com.", {{"field", "domain"}});
  }
  const auto [currency, rate] = AskedCurrency(c);
  const State& st = c.st();
  const Tld* tld = nullptr;
  const std::string extension = Extension(st, name, &tld);
  json data = {{"domain", name},
               {"extension", extension},
               {"currency", currency},
               {"portal_only", Listed(st.portal_only_names, name)}};
  if (tld == nullptr) {
    data["status"] = "unknown";
    data["available"] = false;
    data["one_year_price"] = {{"register", nullptr}, {"renew", nullptr}, {"transfer", nullptr}};
    return {200, data};
  }
  // A name under a registered one (www.example.com) is as taken as that name. One with more
  // labels under a free name (a.b.c.dev) cannot be registered either, and the API has no
  // answer for it.
  const std::string registrable = Registrable(name, extension);
  const bool taken =
      c.store.FindDomain(registrable) || Listed(st.registered_elsewhere, registrable);
  data["status"] = taken ? "registered" : registrable == name ? "available" : "unknown";
  data["available"] = data["status"] == "available";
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
  if (!IsHostName(name) || name != Lower(name) || name.find('.') == std::string::npos ||
      name.find_first_of("*_") != std::string::npos) {
    return false;
  }
  for (size_t begin = 0; begin < name.size();) {
    const size_t end = std::min(name.find('.', begin), name.size());
    if (name[begin] == '-' || name[end - 1] == '-') return false;
    begin = end + 1;
  }
  return true;
}

std::string Extension(const State& st, const std::string& name, const Tld** tld) {
  const Tld* sold = nullptr;
  for (const Tld& t : st.tlds) {
    // At least one label before it: ".co.uk" itself has no extension ".co.uk".
    const bool suffix = name.size() > t.extension.size() &&
                        name.compare(name.size() - t.extension.size(), t.extension.size(),
                                     t.extension) == 0;
    if (suffix && (!sold || t.extension.size() > sold->extension.size())) sold = &t;
  }
  if (tld) *tld = sold;
  if (sold) return sold->extension;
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
