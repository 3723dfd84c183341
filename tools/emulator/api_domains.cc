// Domains (registration, nameservers, lock, renewal) and the records of their DNS zones.
#include <algorithm>

#include "tools/emulator/api.h"
#include "tools/emulator/dns.h"

#include <httplib.h>

namespace valtorra::emulator {
namespace {

Domain& NeedDomain(Ctx& c) {
  // The name as the path gives it: the API neither trims nor lower-cases it.
  Domain* d = c.store.FindDomain(c.args[0]);
  if (!d) Fail(404, "not_found", "There is no domain " + c.args[0] + " in this account.");
  return *d;
}

std::string EmailDomain(const State& st) {
  const size_t at = st.account.email.rfind('@');
  return at == std::string::npos ? "" : Lower(st.account.email.substr(at + 1));
}

// The mail of the domain of the account's own address keeps the account reachable, so the API
// leaves changes to it to the customer portal.
void GuardAccountMail(Ctx& c, const Domain& d, const std::string& what) {
  if (d.domain == EmailDomain(c.st())) {
    Fail(403, "account_email_domain",
         "The " + what + " of " + d.domain +
             ", the domain of the account's e-mail address, can only be changed in MyValtorra.");
  }
}

std::vector<std::string> Nameservers(const std::vector<std::string>& given) {
  if (given.size() < 2 || given.size() > 5) {
    Fail(422, "invalid_nameservers", "Give 2 to 5 nameservers.", {{"field", "nameservers"}});
  }
  std::vector<std::string> out;
  for (const std::string& g : given) {
    std::string ns = Lower(Trim(g));
    if (!ns.empty() && ns.back() == '.') ns.pop_back();
    if (!IsDomainName(ns) || std::find(out.begin(), out.end(), ns) != out.end()) {
      Fail(422, "invalid_nameservers", "The nameserver " + g + " is not valid or given twice.",
           {{"field", "nameservers"}});
    }
    out.push_back(ns);
  }
  return out;
}

std::string NewRecordId(Store& store, const Domain& d) {
  for (;;) {
    std::string id = store.RandomHex(16);
    auto taken = [&](const DnsRecord& r) { return r.id == id; };
    if (std::none_of(d.records.begin(), d.records.end(), taken)) return id;
  }
}

// A new zone holds only what Valtorra's DNS service manages itself.
void CreateZone(Store& store, Domain& d) {
  const std::string apex = d.domain + ".";
  d.records.push_back({NewRecordId(store, d), apex, "SOA",
                       "ns1.valtorra.net. hostmaster.valtorra.net. 1 7200 3600 1209600 3600", 3600,
                       0, true});
  for (const std::string& ns : store.state().default_nameservers) {
    d.records.push_back({NewRecordId(store, d), apex, "NS", ns + ".", 86400, 0, true});
  }
}

Reply GetDomain(Ctx& c) { return {200, DomainJson(NeedDomain(c))}; }

Reply Register(Ctx& c) {
  const json& body = c.Body();
  const std::string name = NeedString(body, "domain");
  const int64_t years = OptInt(body, "years").value_or(1);
  const auto given_ns = OptStrings(body, "nameservers");
  const bool locked = OptBool(body, "locked").value_or(true);
  const std::string promo = OptString(body, "promo_code").value_or("");
  State& st = c.st();
  if (!IsDomainName(name)) {
    Fail(422, "invalid_domain", "The domain name " + name + " is not valid.",
         {{"field", "domain"}});
  }
  const Tld* tld = nullptr;
  const std::string extension = Extension(st, name, &tld);
  if (tld == nullptr) {
    Fail(422, "unsupported_tld", "Domains ending in " + extension + " are not sold.",
         {{"field", "domain"}});
  }
  // One label and the extension: a name under another (www.example.com) is no registration.
  if (name.find('.') < name.size() - extension.size()) {
    Fail(422, "invalid_domain",
         "The domain name " + name + " is not valid: only a name directly under " + extension +
             " can be registered.",
         {{"field", "domain"}});
  }
  auto listed = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (listed(st.portal_only_names)) {
    Fail(422, "portal_only", name + " can only be registered in MyValtorra.",
         {{"reason", "portal_only"}});
  }
  if (c.store.FindDomain(name)) {
    Fail(409, "already_registered", name + " is already in this account.");
  }
  if (listed(st.registered_elsewhere)) {
    Fail(422, "domain_unavailable", name + " is registered by someone else.",
         {{"field", "domain"}});
  }
  auto price = tld->register_prices.find(std::to_string(years));
  if (price == tld->register_prices.end()) {
    Fail(422, "invalid_years",
         name + " cannot be registered for " + std::to_string(years) + " years.",
         {{"field", "years"}});
  }
  // An empty list means no preference: Valtorra's own nameservers.
  const std::vector<std::string> nameservers =
      given_ns && !given_ns->empty() ? Nameservers(*given_ns) : st.default_nameservers;
  const double amount = Round2((price->second + tld->register_fee) * PromoFactor(st, promo));
  json answer = {{"domain", name}, {"years", years}, {"amount", amount},
                 {"currency", st.account.currency}, {"locked", locked}};
  if (c.sandbox) {
    answer.update({{"action_id", "act_sim_" + c.store.RandomHex(12)},
                   {"status", "simulated"},
                   {"simulated", true}});
    return {202, answer, json::object(), true};
  }

  c.store.Charge(c.key, amount);
  Domain d;
  d.id = c.store.NextId(&Counters::domain);
  d.domain = name;
  d.status = "pending_registration";
  d.type = "register";
  d.period_years = years;
  d.renewal_amount = tld->renew_prices.count("1") ? tld->renew_prices.at("1") : 0;
  d.currency = st.account.currency;
  d.dns_management = tld->features.dns_management;
  d.locked = locked;
  d.nameservers = nameservers;
  if (d.dns_management) CreateZone(c.store, d);
  st.domains.push_back(std::move(d));
  const std::string action_id = c.store.NewAction("register", "domain:" + name).id;
  st.registrations.push_back({name, years, amount, st.account.currency, c.key.key,
                              c.req.get_header_value("Idempotency-Key"), action_id});
  c.store.After(c.store.settings().registration, [name, years, action_id](Store& s) {
    Domain* now = s.FindDomain(name);
    if (now && now->status == "pending_registration") {
      now->status = "active";
      now->registered_at = Store::Date(0);
      now->expires_at = now->next_due_date = Store::Date(static_cast<int>(12 * years));
    }
    s.FinishActionAfter(Millis(0), action_id, {{"domain", name}});
  });
  answer.update({{"action_id", action_id}, {"status", "pending"}, {"simulated", false}});
  return {202, answer};
}

Reply GetNameservers(Ctx& c) { return {200, {{"nameservers", NeedDomain(c).nameservers}}}; }

Reply SetNameservers(Ctx& c) {
  Domain& d = NeedDomain(c);
  const auto given = OptStrings(c.Body(), "nameservers");
  if (!given) Invalid("nameservers", "nameservers is required.");
  const std::vector<std::string> nameservers = Nameservers(*given);
  GuardAccountMail(c, d, "nameservers");
  if (!c.sandbox) d.nameservers = nameservers;
  return {200, {{"nameservers", nameservers}}, json::object(), c.sandbox};
}

Reply GetLock(Ctx& c) { return {200, {{"locked", NeedDomain(c).locked}}}; }

Reply SetLock(Ctx& c) {
  Domain& d = NeedDomain(c);
  const bool locked = NeedBool(c.Body(), "locked");
  if (!c.sandbox) d.locked = locked;
  return {200, {{"locked", locked}}, json::object(), c.sandbox};
}

Reply GetAutoRenew(Ctx& c) { return {200, {{"auto_renew", NeedDomain(c).auto_renew}}}; }

Reply SetAutoRenew(Ctx& c) {
  Domain& d = NeedDomain(c);
  const bool on = NeedBool(c.Body(), "auto_renew");
  if (!c.sandbox) d.auto_renew = on;
  return {200, {{"auto_renew", on}}, json::object(), c.sandbox};
}

Domain& NeedZone(Ctx& c) {
  Domain& d = NeedDomain(c);
  if (!d.dns_management) {
    Fail(422, "dns_management_disabled", "DNS management is off for " + d.domain + ".");
  }
  return d;
}

std::vector<DnsRecord>::iterator NeedRecord(Ctx& c, Domain& d) {
  auto it = std::find_if(d.records.begin(), d.records.end(),
                         [&](const DnsRecord& r) { return r.id == c.args[1]; });
  if (it == d.records.end()) {
    Fail(404, "not_found", "There is no record " + c.args[1] + " in the zone of " + d.domain + ".");
  }
  if (it->read_only) {
    Fail(422, "record_read_only",
         "The " + it->type + " records of the zone are managed by Valtorra.");
  }
  if (it->type == "MX") GuardAccountMail(c, d, "mail records");
  return it;
}

// Another record of the zone with the same content; `self` is the id of the record being
// changed, whose old version is not another record.
void RefuseDuplicate(const Domain& d, const DnsRecord& r, const std::string& self = "") {
  for (const DnsRecord& other : d.records) {
    if (other.id != self && other.name == r.name && other.type == r.type &&
        other.value == r.value && other.priority == r.priority) {
      Fail(409, "record_exists", "The zone already has this record.", {{"id", other.id}});
    }
  }
}

Reply WrittenRecord(int status, const DnsRecord& r, bool simulated) {
  json data = DnsRecordJson(r);
  data["simulated"] = simulated;
  return {status, data, json::object(), simulated};
}

Reply ListRecords(Ctx& c) {
  json records = json::array();
  for (const DnsRecord& r : NeedZone(c).records) records.push_back(DnsRecordJson(r));
  return {200, records};
}

Reply CreateRecord(Ctx& c) {
  Domain& d = NeedZone(c);
  DnsRecord r = SpellRecord(d.domain, c.Body());
  if (r.type == "MX") GuardAccountMail(c, d, "mail records");
  RefuseDuplicate(d, r);
  r.id = NewRecordId(c.store, d);
  if (!c.sandbox) d.records.push_back(r);
  return WrittenRecord(201, r, c.sandbox);
}

Reply UpdateRecord(Ctx& c) {
  Domain& d = NeedZone(c);
  auto old = NeedRecord(c, d);
  DnsRecord r = SpellRecord(d.domain, c.Body());
  if (r.type == "MX") GuardAccountMail(c, d, "mail records");
  // The DNS service names a record by its content, so new content is a new record.
  const bool same = r.name == old->name && r.type == old->type && r.value == old->value &&
                    r.priority == old->priority;
  r.id = same ? old->id : NewRecordId(c.store, d);
  if (!same) RefuseDuplicate(d, r, old->id);
  if (!c.sandbox) *old = r;
  return WrittenRecord(200, r, c.sandbox);
}

Reply DeleteRecord(Ctx& c) {
  Domain& d = NeedZone(c);
  auto old = NeedRecord(c, d);
  const std::string id = old->id;
  if (!c.sandbox) d.records.erase(old);
  json data = {{"id", id}, {"deleted", true}, {"simulated", c.sandbox}};
  return {200, data, json::object(), c.sandbox};
}

}  // namespace

void AddDomainRoutes(Router& r) {
  r.Add("POST", "/v1/domains/register", "domains:write", Register);
  r.Add("GET", "/v1/domains/*", "domains:read", GetDomain);
  r.Add("GET", "/v1/domains/*/nameservers", "domains:read", GetNameservers);
  r.Add("PUT", "/v1/domains/*/nameservers", "domains:write", SetNameservers);
  r.Add("GET", "/v1/domains/*/lock", "domains:read", GetLock);
  r.Add("PUT", "/v1/domains/*/lock", "domains:write", SetLock);
  r.Add("GET", "/v1/domains/*/auto-renew", "domains:read", GetAutoRenew);
  r.Add("PUT", "/v1/domains/*/auto-renew", "domains:write", SetAutoRenew);
  r.Add("GET", "/v1/domains/*/dns", "dns:read", ListRecords);
  r.Add("POST", "/v1/domains/*/dns", "dns:write", CreateRecord);
  r.Add("PUT", "/v1/domains/*/dns/*", "dns:write", UpdateRecord);
  r.Add("DELETE", "/v1/domains/*/dns/*", "dns:write", DeleteRecord);
}

}  // namespace valtorra::emulator
