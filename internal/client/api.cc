#include "internal/client/api.h"

#include <cctype>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "internal/client/client.h"
#include "internal/client/decode.h"

namespace client {
namespace {

using common::Context;

bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string ServerPath(int64_t id) { return "/v1/servers/" + std::to_string(id); }

// The `currency` filter, when one is given. Currency codes are upper case and the API compares
// them exactly, while users write "usd" as often as "USD".
void AddCurrency(Query& q, std::string_view currency) {
  if (currency.empty()) return;
  std::string code(currency);
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  q["currency"] = std::move(code);
}
std::string DomainPath(std::string_view name) { return "/v1/domains/" + esc(name); }

// Every page's data is a list of T, appended to `out` in order.
template <class T>
PageHandler AppendPages(std::vector<T>& out) {
  return [&out](const RawJSON& data) -> Error {
    std::vector<T> page;
    Error err = data.empty() ? DecodeError("", "the page has no data") : Read(*data.value, page);
    if (err) {
      return common::Wrap(std::string(kAPIName) + " API: cannot read the response: " + err->Text(),
                          err);
    }
    out.insert(out.end(), std::make_move_iterator(page.begin()),
               std::make_move_iterator(page.end()));
    return nullptr;
  };
}

template <class T>
Expected<std::vector<T>> List(const Client& c, const Context& ctx, std::string_view path,
                              const Query& query) {
  std::vector<T> out;
  if (Error err = c.ListAll(ctx, path, query, AppendPages(out))) return std::unexpected(err);
  return out;
}

// One exchange whose data decodes into a T; `simulated` raises T::Simulated.
template <class T>
Expected<T> Get(const Client& c, const Context& ctx, std::string_view method,
                std::string_view path, const Query& query = {}, const json* body = nullptr,
                std::string_view key = {}) {
  T out{};
  auto res = c.Do(ctx, method, path, query, body, key, Into(out));
  if (!res) return std::unexpected(res.error());
  if constexpr (requires { out.Simulated; }) out.Simulated = out.Simulated || res->Simulated;
  return out;
}

Error Send(const Client& c, const Context& ctx, std::string_view method, std::string_view path,
           const json& body) {
  auto res = c.Do(ctx, method, path, {}, &body, "", nullptr);
  return res ? nullptr : res.error();
}

struct NameserversAnswer {
  std::vector<std::string> Nameservers;
};
struct LockAnswer {
  bool Locked = false;
};
struct ReverseDNSEntry {
  std::string IP;
  std::optional<std::string> Hostname;
};
struct ReverseDNSAnswer {
  std::vector<ReverseDNSEntry> Records;
};
struct TimezoneAnswer {
  std::optional<std::string> Timezone;
  std::vector<std::string> Available;
};

Error Read(const json& j, NameserversAnswer& a) { return Fields(j, F("nameservers", a.Nameservers)); }
Error Read(const json& j, LockAnswer& a) { return Fields(j, F("locked", a.Locked)); }
Error Read(const json& j, ReverseDNSEntry& e) {
  return Fields(j, F("ip", e.IP), F("hostname", e.Hostname));
}
Error Read(const json& j, ReverseDNSAnswer& a) { return Fields(j, F("records", a.Records)); }
Error Read(const json& j, TimezoneAnswer& a) {
  return Fields(j, F("timezone", a.Timezone), F("available", a.Available));
}

}  // namespace

std::string escSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, URLPart::PathSegment);
  return out;
}

std::string NormalizeDomain(std::string_view name) {
  while (!name.empty() && IsSpace(name.front())) name.remove_prefix(1);
  while (!name.empty() && IsSpace(name.back())) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string esc(std::string_view name) { return escSegment(NormalizeDomain(name)); }

// Decoding of the records.

Error Read(const json& j, Group& g) { return Fields(j, F("id", g.ID), F("name", g.Name)); }

Error Read(const json& j, Price& p) {
  return Fields(j, F("billing_cycle", p.BillingCycle), F("months", p.Months), F("price", p.Price),
                F("setup_fee", p.SetupFee));
}

Error Read(const json& j, Product& p) {
  return Fields(j, F("id", p.ID), F("name", p.Name), F("kind", p.Kind), F("group", p.Group),
                F("free", p.Free), F("currency", p.Currency), F("prices", p.Prices),
                F("purchasable", p.Purchasable));
}

Error Read(const json& j, Choice& c) {
  return Fields(j, F("id", c.ID), F("name", c.Name), F("prices", c.Prices));
}

Error Read(const json& j, ConfigOption& o) {
  return Fields(j, F("id", o.ID), F("name", o.Name), F("default_choice_id", o.DefaultChoiceID),
                F("choices", o.Choices));
}

Error Read(const json& j, ProductDetail& p) {
  return Fields(j, F("id", p.ID), F("name", p.Name), F("kind", p.Kind), F("group", p.Group),
                F("currency", p.Currency), F("billing_cycles", p.BillingCycles),
                F("config_options", p.ConfigOptions), F("accepts_domain", p.AcceptsDomain),
                F("purchasable", p.Purchasable),
                F("not_purchasable_reason", p.NotPurchasableReason));
}

Error Read(const json& j, TLDFeatures& f) {
  return Fields(j, F("dns_management", f.DNSManagement), F("email_forwarding", f.EmailForwarding),
                F("id_protection", f.IDProtection),
                F("transfer_code_required", f.TransferCodeRequired));
}

Error Read(const json& j, TLD& t) {
  return Fields(j, F("extension", t.Extension), F("currency", t.Currency),
                F("register", t.Register), F("renew", t.Renew), F("transfer", t.Transfer),
                F("features", t.Features));
}

Error Read(const json& j, OneYearPrice& p) {
  return Fields(j, F("register", p.Register), F("renew", p.Renew), F("transfer", p.Transfer));
}

Error Read(const json& j, Availability& a) {
  return Fields(j, F("domain", a.Domain), F("extension", a.Extension), F("status", a.Status),
                F("available", a.Available), F("one_year_price", a.OneYearPrice),
                F("currency", a.Currency), F("portal_only", a.PortalOnly));
}

Error Read(const json& j, OperatingSystem& o) {
  return Fields(j, F("name", o.Name), F("version", o.Version));
}

Error Read(const json& j, Resources& r) {
  return Fields(j, F("vcpu", r.VCPU), F("ram_gb", r.RAMGB), F("disk_gb", r.DiskGB),
                F("traffic_gb", r.TrafficGB));
}

Error Read(const json& j, Server& s) {
  return Fields(j, F("id", s.ID), F("name", s.Name), F("status", s.Status),
                F("product", s.Product), F("ip", s.IP), F("power_state", s.PowerState),
                F("next_due_date", s.NextDueDate), F("additional_ips", s.AdditionalIPs),
                F("operating_system", s.OperatingSystem), F("location", s.Location),
                F("resources", s.Resources), F("billing_cycle", s.BillingCycle),
                F("state_stale", s.StateStale));
}

Error Read(const json& j, Purchase& p) {
  return Fields(j, F("action_id", p.ActionID), F("status", p.Status), F("simulated", p.Simulated),
                F("name", p.Name), F("kind", p.Kind), F("order_id", p.OrderID),
                F("invoice_id", p.InvoiceID), F("service_id", p.ServiceID),
                F("amount", p.Amount), F("currency", p.Currency));
}

Error Read(const json& j, PowerAction& p) {
  return Fields(j, F("action_id", p.ActionID), F("status", p.Status),
                F("simulated", p.Simulated));
}

Error Read(const json& j, DomainFeatures& f) {
  return Fields(j, F("dns_management", f.DNSManagement));
}

Error Read(const json& j, Domain& d) {
  return Fields(j, F("id", d.ID), F("domain", d.Domain), F("status", d.Status),
                F("type", d.Type), F("registered_at", d.RegisteredAt),
                F("expires_at", d.ExpiresAt), F("next_due_date", d.NextDueDate),
                F("period_years", d.PeriodYears), F("renewal_amount", d.RenewalAmount),
                F("currency", d.Currency), F("auto_renew", d.AutoRenew),
                F("premium", d.Premium), F("features", d.Features));
}

Error Read(const json& j, Registration& r) {
  return Fields(j, F("action_id", r.ActionID), F("status", r.Status),
                F("simulated", r.Simulated), F("domain", r.Domain), F("years", r.Years),
                F("amount", r.Amount), F("currency", r.Currency), F("locked", r.Locked));
}

Error Read(const json& j, DNSRecord& r) {
  return Fields(j, F("id", r.ID), F("name", r.Name), F("type", r.Type), F("value", r.Value),
                F("ttl", r.TTL), F("priority", r.Priority), F("read_only", r.ReadOnly),
                F("simulated", r.Simulated));
}

namespace {

json Encode(const DNSRecordInput& in) {
  return json{{"name", in.Name},
              {"type", in.Type},
              {"value", in.Value},
              {"ttl", in.TTL},
              {"priority", in.Priority}};
}

}  // namespace

// Catalogue and availability.

Expected<std::vector<client::Product>> Client::Products(const Context& ctx,
                                                        std::string_view currency) const {
  Query q;
  AddCurrency(q, currency);
  return List<client::Product>(*this, ctx, "/v1/catalog/products", q);
}

Expected<ProductDetail> Client::Product(const Context& ctx, int64_t id,
                                        std::string_view currency) const {
  Query q;
  AddCurrency(q, currency);
  return Get<ProductDetail>(*this, ctx, "GET", "/v1/catalog/products/" + std::to_string(id), q);
}

Expected<std::vector<client::TLD>> Client::TLDs(const Context& ctx, std::string_view extension,
                                                std::string_view currency) const {
  Query q;
  AddCurrency(q, currency);
  if (!extension.empty()) q["extension"] = extension;
  return List<client::TLD>(*this, ctx, "/v1/catalog/tlds", q);
}

Expected<client::Availability> Client::Availability(const Context& ctx,
                                                    std::string_view domain) const {
  return Get<client::Availability>(*this, ctx, "GET", "/v1/domains/availability",
                                   {{"domain", NormalizeDomain(domain)}});
}

// Servers.

Expected<std::vector<client::Server>> Client::Servers(const Context& ctx,
                                                      std::string_view status) const {
  Query q;
  if (!status.empty()) q["status"] = status;
  return List<client::Server>(*this, ctx, "/v1/servers", q);
}

Expected<client::Server> Client::Server(const Context& ctx, int64_t id) const {
  return Get<client::Server>(*this, ctx, "GET", ServerPath(id));
}

Expected<client::Purchase> Client::Purchase(const Context& ctx, const json& body,
                                            std::string_view idempotencyKey) const {
  return Get<client::Purchase>(*this, ctx, "POST", "/v1/services/purchase", {}, &body,
                               idempotencyKey);
}

Expected<PowerAction> Client::Power(const Context& ctx, int64_t id,
                                    std::string_view action) const {
  // One key per call, resent by every retry of it, so a start or stop is
  // never carried out twice.
  const std::string key = NewIdempotencyKey();
  return Get<PowerAction>(*this, ctx, "POST", ServerPath(id) + "/" + std::string(action), {},
                          nullptr, key);
}

Expected<TimezoneInfo> Client::Timezone(const Context& ctx, int64_t id) const {
  auto a = Get<TimezoneAnswer>(*this, ctx, "GET", ServerPath(id) + "/timezone");
  if (!a) return std::unexpected(a.error());
  return TimezoneInfo{a->Timezone.value_or(""), std::move(a->Available)};
}

Expected<PowerAction> Client::SetTimezone(const Context& ctx, int64_t id,
                                          std::string_view timezone) const {
  const json body = {{"timezone", timezone}};
  return Get<PowerAction>(*this, ctx, "PUT", ServerPath(id) + "/timezone", {}, &body);
}

Expected<std::map<std::string, std::string>> Client::ReverseDNS(const Context& ctx,
                                                                int64_t id) const {
  auto a = Get<ReverseDNSAnswer>(*this, ctx, "GET", ServerPath(id) + "/reverse-dns");
  if (!a) return std::unexpected(a.error());
  std::map<std::string, std::string> out;
  for (auto& r : a->Records) out[r.IP] = r.Hostname.value_or("");  // the later entry wins
  return out;
}

Error Client::SetReverseDNS(const Context& ctx, int64_t id,
                            const std::map<std::string, std::string>& names) const {
  json records = json::array();
  for (const auto& [ip, host] : names) records.push_back({{"ip", ip}, {"hostname", host}});
  return Send(*this, ctx, "PUT", ServerPath(id) + "/reverse-dns", {{"records", records}});
}

// Domains.

Expected<client::Domain> Client::Domain(const Context& ctx, std::string_view name) const {
  return Get<client::Domain>(*this, ctx, "GET", DomainPath(name));
}

Expected<Registration> Client::Register(const Context& ctx, const json& body,
                                        std::string_view idempotencyKey) const {
  return Get<Registration>(*this, ctx, "POST", "/v1/domains/register", {}, &body,
                           idempotencyKey);
}

Expected<std::vector<std::string>> Client::Nameservers(const Context& ctx,
                                                       std::string_view name) const {
  auto a = Get<NameserversAnswer>(*this, ctx, "GET", DomainPath(name) + "/nameservers");
  if (!a) return std::unexpected(a.error());
  return std::move(a->Nameservers);
}

Error Client::SetNameservers(const Context& ctx, std::string_view name,
                             const std::vector<std::string>& nameservers) const {
  return Send(*this, ctx, "PUT", DomainPath(name) + "/nameservers",
              {{"nameservers", nameservers}});
}

Expected<bool> Client::Lock(const Context& ctx, std::string_view name) const {
  auto a = Get<LockAnswer>(*this, ctx, "GET", DomainPath(name) + "/lock");
  if (!a) return std::unexpected(a.error());
  return a->Locked;
}

Error Client::SetLock(const Context& ctx, std::string_view name, bool locked) const {
  return Send(*this, ctx, "PUT", DomainPath(name) + "/lock", {{"locked", locked}});
}

Error Client::SetAutoRenew(const Context& ctx, std::string_view name, bool autoRenew) const {
  return Send(*this, ctx, "PUT", DomainPath(name) + "/auto-renew", {{"auto_renew", autoRenew}});
}

// DNS records.
//
// A refresh reads the zone once per record, so the listing of a zone is kept
// by the client that made it, and calls for the same zone take it, or wait
// for it while it is in flight, instead of sending their own. The host
// configures a fresh provider for each command, so one listing serves one
// refresh whatever the host's parallelism. A write to the zone, through any
// client of the process, makes later calls start afresh, so whoever wrote and
// then reads sees the write.

struct ZoneListing {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  size_t waiters = 0;
  // The caller that sent the request was cancelled: its error is its own.
  bool senderCanceled = false;
  uint64_t writes = 0;  // the zone's write count when the request was sent
  Expected<std::vector<DNSRecord>> result;
};

struct ZoneListings {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ZoneListing>> byPath;
};

std::shared_ptr<ZoneListings> NewZoneListings() { return std::make_shared<ZoneListings>(); }

namespace {

// Writes begun and ended per zone (base address and zone path) in this process.
struct ZoneWrites {
  std::mutex mu;
  std::map<std::string, uint64_t> count;
};

ZoneWrites& Writes() {
  static ZoneWrites* w = new ZoneWrites;  // never destroyed: calls may outlive main
  return *w;
}

std::string ZonePath(std::string_view name) { return DomainPath(name) + "/dns"; }

uint64_t WritesTo(const Client& c, const std::string& path) {
  auto& w = Writes();
  std::lock_guard lock(w.mu);
  auto it = w.count.find(c.BaseURL + path);
  return it == w.count.end() ? 0 : it->second;
}

// Counts a write to a zone when it starts and again when it returns: a listing
// sent in between may or may not hold it.
class ZoneWritten {
 public:
  ZoneWritten(const Client& c, std::string_view name) : zone_(c.BaseURL + ZonePath(name)) {
    bump();
  }
  ~ZoneWritten() { bump(); }
  ZoneWritten(const ZoneWritten&) = delete;
  ZoneWritten& operator=(const ZoneWritten&) = delete;

 private:
  void bump() {
    auto& w = Writes();
    std::lock_guard lock(w.mu);
    ++w.count[zone_];
  }
  std::string zone_;
};

// Waits for `z` to end or `ctx` to be done; false in the second case.
bool Await(const Context& ctx, const std::shared_ptr<ZoneListing>& z) {
  auto wake = ctx.OnDone([z] {
    std::lock_guard lock(z->mu);
    z->cv.notify_all();
  });
  std::unique_lock lock(z->mu);
  z->cv.wait(lock, [&] { return z->done || ctx.Done(); });
  return z->done;
}

}  // namespace

size_t ZoneListingWaiters(const Client& c, std::string_view name) {
  auto& l = *c.Zones;
  std::lock_guard lock(l.mu);
  auto it = l.byPath.find(ZonePath(name));
  if (it == l.byPath.end()) return 0;
  std::lock_guard zl(it->second->mu);
  return it->second->done ? 0 : it->second->waiters;
}

Expected<std::vector<DNSRecord>> Client::DNSRecords(const Context& ctx,
                                                    std::string_view name) const {
  const std::string path = ZonePath(name);
  auto& l = *Zones;
  for (;;) {
    std::shared_ptr<ZoneListing> z;
    bool sender = false;
    {
      const uint64_t writes = WritesTo(*this, path);
      std::lock_guard lock(l.mu);
      auto& slot = l.byPath[path];
      if (!slot || slot->writes != writes) {
        slot = std::make_shared<ZoneListing>();
        slot->writes = writes;
        sender = true;
      } else {
        std::lock_guard zl(slot->mu);
        if (slot->done) return slot->result;
        ++slot->waiters;
      }
      z = slot;
    }
    if (!sender) {
      if (!Await(ctx, z)) return std::unexpected(ctx.Err());
      std::lock_guard zl(z->mu);
      // The sender gave up; this call still wants the zone, so it asks again.
      if (z->senderCanceled) continue;
      return z->result;
    }

    std::vector<DNSRecord> out;
    auto res = Do(ctx, "GET", path, {}, nullptr, "", Into(out));
    Expected<std::vector<DNSRecord>> result =
        res ? Expected<std::vector<DNSRecord>>(std::move(out)) : std::unexpected(res.error());
    if (!res || WritesTo(*this, path) != z->writes) {
      // A failure is asked again, and a listing that a write overlapped is stale; a
      // later call may have replaced the entry already, and only ours is removed.
      std::lock_guard lock(l.mu);
      if (auto it = l.byPath.find(path); it != l.byPath.end() && it->second == z)
        l.byPath.erase(it);
    }
    {
      std::lock_guard zl(z->mu);
      z->senderCanceled = !res && ctx.Done();
      z->result = result;
      z->done = true;
    }
    z->cv.notify_all();
    return result;
  }
}

Expected<DNSRecord> Client::CreateDNSRecord(const Context& ctx, std::string_view name,
                                            const DNSRecordInput& input) const {
  const ZoneWritten written(*this, name);
  const json body = Encode(input);
  return Get<DNSRecord>(*this, ctx, "POST", ZonePath(name), {}, &body);
}

Expected<DNSRecord> Client::UpdateDNSRecord(const Context& ctx, std::string_view name,
                                            std::string_view id,
                                            const DNSRecordInput& input) const {
  const ZoneWritten written(*this, name);
  const json body = Encode(input);
  return Get<DNSRecord>(*this, ctx, "PUT", ZonePath(name) + "/" + escSegment(id), {},
                        &body);
}

Error Client::DeleteDNSRecord(const Context& ctx, std::string_view name,
                              std::string_view id) const {
  const ZoneWritten written(*this, name);
  auto res = Do(ctx, "DELETE", ZonePath(name) + "/" + escSegment(id), {}, nullptr, "",
                nullptr);
  if (!res && !IsNotFound(res.error())) return res.error();
  return nullptr;
}

}  // namespace client
