// The client's reading of API answers: the envelope, errors, paging, action
// polls and the record of every endpoint, through the endpoint operations.
//
// Input: the operation's name on the first line, then the answers the API
// gives, one after another, separated by a line "~~~". An answer is a status
// line, header lines ("name: value"), an empty line and the body. When the
// answers run out the connection fails.
//
// Besides not crashing: the exact text kept of an answer's `data` (and of an
// action's `result`) is the JSON the parser read there; every field of a
// record read is its member in the answer's `data` as nlohmann-json reads it
// (a write is also simulated when the answer's X-API-Simulated header says so);
// every attempt of a write carries the same idempotency key, and a POST
// without one is sent again only after a 429; every log line is one line of
// JSON, as the hosts read them, and none holds the API key.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "internal/client/client.h"
#include "internal/client/decode.h"
#include "internal/client/http.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/json_object_line.h"
#include "tests/test_keys.h"

namespace {

using client::json;

constexpr std::string_view kSeparator = "\n~~~\n";
// Not shaped like a real key: libFuzzer learns it from this target's own searches and
// prints it in its recommended dictionary, where the scan of ctest's logs would take
// it for a leaked key. The client treats every key alike, so the check loses nothing.
const std::string kKey = "fuzz-api-key" + std::string(testkeys::kSuffix);
// The answers of this input hold the key themselves: a log line may then quote them.
bool answers_hold_key = false;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

client::HTTPResponse ParseAnswer(std::string_view text) {
  client::HTTPResponse r;
  size_t eol = text.find('\n');
  std::string_view status = text.substr(0, eol);
  text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  int code = 200;
  std::from_chars(status.data(), status.data() + status.size(), code);
  r.status = code;
  while (!text.empty()) {
    eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    r.headers.emplace_back(Lower(line.substr(0, colon)), std::string(value));
  }
  r.body = std::string(text);
  return r;
}

// `text` parsed as the client parses, to compare with.
std::optional<json> Parsed(std::string_view text) { return client::ParseJSON(text); }

// The kept text of `key` in the JSON object `body` reads as its member.
void CheckRawMember(std::string_view body, const json& object, std::string_view key) {
  const auto raw = client::RawMember(body, key);
  const auto it = object.find(key);
  if (it == object.end()) {
    fuzz::Check(!raw.has_value(), [&] { return "RawMember found an absent member " + std::string(key); });
    return;
  }
  fuzz::Check(raw.has_value(), [&] { return "RawMember missed member " + std::string(key); });
  const auto again = Parsed(*raw);
  fuzz::Check(again.has_value() && *again == *it,
              [&] { return "RawMember's text of " + std::string(key) + " is not its value: " +
                  std::string(*raw); });
}

// One request as sent, and the status of its answer (0: the connection failed).
struct Sent {
  std::string method, url, idempotency_key;
  bool keyed = false;
  int status = 0;
};

class ScriptedHTTP : public client::HTTPClient {
 public:
  explicit ScriptedHTTP(std::vector<client::HTTPResponse> answers) : answers_(std::move(answers)) {}

  std::expected<client::HTTPResponse, common::Error> Send(const common::Context&,
                                                          const client::HTTPRequest& req) override {
    Sent sent{std::string(req.method), std::string(req.url)};
    for (const auto& [name, value] : req.headers) {
      if (Lower(name) != "idempotency-key") continue;
      sent.keyed = true;
      sent.idempotency_key = value;
    }
    sent_.push_back(sent);
    if (next_ == answers_.size()) return std::unexpected(common::NewError("connection reset"));
    const client::HTTPResponse& r = answers_[next_++];
    sent_.back().status = r.status;
    last_data_ = json();
    last_simulated_ = Lower(r.Header("x-api-simulated")) == "true";
    if (r.status < 300) {
      if (auto j = Parsed(r.body); j && j->is_object()) {
        CheckRawMember(r.body, *j, "data");
        last_data_ = j->contains("data") ? (*j)["data"] : json();
      }
    }
    return r;
  }
  // The `data` of the last answer when it was a successful JSON object, else null.
  const json& LastData() const { return last_data_; }
  // Whether the last answer said in its header that the write was only simulated.
  bool LastSimulated() const { return last_simulated_; }
  const std::vector<Sent>& Requests() const { return sent_; }

 private:
  std::vector<client::HTTPResponse> answers_;
  bool last_simulated_ = false;
  std::vector<Sent> sent_;
  size_t next_ = 0;
  json last_data_;
};

// Every attempt of one write is the same request: the same idempotency key, or
// none; a POST without one goes again only when a 429 refused it before any work.
void CheckWrites(const ScriptedHTTP& http) {
  const std::vector<Sent>& sent = http.Requests();
  for (size_t k = 0; k < sent.size(); ++k) {
    const Sent& s = sent[k];
    if (s.method == "GET") continue;
    fuzz::Check(!s.keyed || !s.idempotency_key.empty(), "an empty idempotency key was sent");
    for (size_t j = k + 1; j < sent.size(); ++j) {
      const Sent& again = sent[j];
      if (again.method != s.method || again.url != s.url) continue;
      fuzz::Check(again.keyed == s.keyed && again.idempotency_key == s.idempotency_key,
                  [&] { return s.method + " " + s.url + " was sent with another idempotency key"; });
    }
    if (s.method == "POST" && !s.keyed && k + 1 < sent.size() && sent[k + 1].method == "POST" &&
        sent[k + 1].url == s.url) {
      fuzz::Check(s.status == 429, [&] {
        return "a POST without an idempotency key was sent again after " +
               (s.status == 0 ? std::string("a failed connection") : "status " + std::to_string(s.status));
      });
    }
  }
}

// A field of a record read is its member of the answer's `data` as nlohmann-json
// reads it: absent and null give the zero value (none, for an optional field).
const json* Member(const json& data, std::string_view name) {
  if (!data.is_object()) return nullptr;
  const auto it = data.find(name);
  return it == data.end() || it->is_null() ? nullptr : &*it;
}
std::string Where(std::string_view name) { return "the decoded " + std::string(name) + " is not its member"; }
void Same(const json& data, std::string_view name, const std::string& got) {
  const json* m = Member(data, name);
  fuzz::Check(m ? m->is_string() && m->get_ref<const std::string&>() == got : got.empty(),
              [&] { return Where(name); });
}
void Same(const json& data, std::string_view name, const std::optional<std::string>& got) {
  const json* m = Member(data, name);
  fuzz::Check(m ? m->is_string() && got == m->get_ref<const std::string&>() : !got.has_value(),
              [&] { return Where(name); });
}
void Same(const json& data, std::string_view name, int64_t got) {
  const json* m = Member(data, name);
  const bool fits = m && m->is_number_integer() &&
                    (!m->is_number_unsigned() ||
                     m->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  fuzz::Check(m ? fits && m->get<int64_t>() == got : got == 0, [&] { return Where(name); });
}
void Same(const json& data, std::string_view name, double got) {
  const json* m = Member(data, name);
  fuzz::Check(m ? m->is_number() && m->get<double>() == got : got == 0, [&] { return Where(name); });
}
void Same(const json& data, std::string_view name, const std::optional<double>& got) {
  const json* m = Member(data, name);
  fuzz::Check(m ? m->is_number() && got == m->get<double>() : !got.has_value(),
              [&] { return Where(name); });
}
void Same(const json& data, std::string_view name, bool got) {
  const json* m = Member(data, name);
  fuzz::Check(m ? m->is_boolean() && m->get<bool>() == got : !got, [&] { return Where(name); });
}
void Same(const json& data, std::string_view name, const std::optional<bool>& got) {
  const json* m = Member(data, name);
  fuzz::Check(m ? m->is_boolean() && got == m->get<bool>() : !got.has_value(),
              [&] { return Where(name); });
}
void Same(const json& data, std::string_view name, const std::vector<std::string>& got) {
  const json* m = Member(data, name);
  const json want = m ? *m : json::array();
  fuzz::Check(want.is_array() && want.size() == got.size(), [&] { return Where(name); });
  for (size_t k = 0; k < got.size(); ++k)
    fuzz::Check(want[k].is_null() ? got[k].empty() : want[k] == got[k], [&] { return Where(name); });
}
// An object member: its own members are read from it, or from nothing when it is absent or null.
const json& Sub(const json& data, std::string_view name) {
  static const json none;
  const json* m = Member(data, name);
  fuzz::Check(!m || m->is_object(), [&] { return Where(name); });
  return m ? *m : none;
}

void Compare(const json& d, const client::Availability& a) {
  Same(d, "domain", a.Domain), Same(d, "extension", a.Extension), Same(d, "status", a.Status);
  Same(d, "available", a.Available), Same(d, "currency", a.Currency);
  Same(d, "portal_only", a.PortalOnly);
  const json& p = Sub(d, "one_year_price");
  Same(p, "register", a.OneYearPrice.Register), Same(p, "renew", a.OneYearPrice.Renew);
  Same(p, "transfer", a.OneYearPrice.Transfer);
}
void Compare(const json& d, const client::Server& s) {
  Same(d, "id", s.ID), Same(d, "name", s.Name), Same(d, "status", s.Status);
  Same(d, "product", s.Product), Same(d, "ip", s.IP), Same(d, "power_state", s.PowerState);
  Same(d, "next_due_date", s.NextDueDate), Same(d, "additional_ips", s.AdditionalIPs);
  Same(d, "location", s.Location), Same(d, "billing_cycle", s.BillingCycle);
  Same(d, "state_stale", s.StateStale);
  const json& os = Sub(d, "operating_system");
  Same(os, "name", s.OperatingSystem.Name), Same(os, "version", s.OperatingSystem.Version);
  const json& r = Sub(d, "resources");
  Same(r, "vcpu", s.Resources.VCPU), Same(r, "ram_gb", s.Resources.RAMGB);
  Same(r, "disk_gb", s.Resources.DiskGB), Same(r, "traffic_gb", s.Resources.TrafficGB);
}
void Compare(const json& d, const client::Purchase& p) {
  Same(d, "action_id", p.ActionID), Same(d, "status", p.Status);
  Same(d, "name", p.Name), Same(d, "kind", p.Kind), Same(d, "order_id", p.OrderID);
  Same(d, "invoice_id", p.InvoiceID), Same(d, "service_id", p.ServiceID);
  Same(d, "amount", p.Amount), Same(d, "currency", p.Currency);
}
void Compare(const json& d, const client::PowerAction& p) {
  Same(d, "action_id", p.ActionID), Same(d, "status", p.Status);
}
void Compare(const json& d, const client::Domain& m) {
  Same(d, "id", m.ID), Same(d, "domain", m.Domain), Same(d, "status", m.Status);
  Same(d, "type", m.Type), Same(d, "registered_at", m.RegisteredAt);
  Same(d, "expires_at", m.ExpiresAt), Same(d, "next_due_date", m.NextDueDate);
  Same(d, "period_years", m.PeriodYears), Same(d, "renewal_amount", m.RenewalAmount);
  Same(d, "currency", m.Currency), Same(d, "auto_renew", m.AutoRenew);
  Same(d, "premium", m.Premium);
  Same(Sub(d, "features"), "dns_management", m.Features.DNSManagement);
}
void Compare(const json& d, const client::Registration& r) {
  Same(d, "action_id", r.ActionID), Same(d, "status", r.Status);
  Same(d, "domain", r.Domain), Same(d, "years", r.Years), Same(d, "amount", r.Amount);
  Same(d, "currency", r.Currency), Same(d, "locked", r.Locked);
}
void Compare(const json& d, const client::DNSRecord& r) {
  Same(d, "id", r.ID), Same(d, "name", r.Name), Same(d, "type", r.Type);
  Same(d, "value", r.Value), Same(d, "ttl", r.TTL), Same(d, "priority", r.Priority);
  Same(d, "read_only", r.ReadOnly);
}

// A record read is what the last answer's `data` holds.
template <class T>
void CheckRecord(const client::Expected<T>& res, const ScriptedHTTP& http) {
  if (!res) return;
  const json& data = http.LastData();
  fuzz::Check(data.is_null() || data.is_object(), "a record was read from data that is no object");
  Compare(data, *res);
  // A write is simulated when its `data` says so or the answer's X-API-Simulated header does.
  if constexpr (requires { res->Simulated; }) {
    const json* m = Member(data, "simulated");
    const bool said = (m && m->is_boolean() && m->get<bool>()) || http.LastSimulated();
    fuzz::Check(res->Simulated == said, "the decoded simulated is neither its member nor the header");
  }
}

void Touch(const common::Error& err) {
  if (err) fuzz::Check(!err->Text().empty(), "an error without a text");
}
template <class T>
void Touch(const client::Expected<T>& res) {
  if (!res) Touch(res.error());
}

using Operation = std::function<void(client::Client&, const common::Context&, const ScriptedHTTP&)>;

const std::vector<std::pair<std::string_view, Operation>>& Operations() {
  using C = client::Client;
  using X = common::Context;
  using H = ScriptedHTTP;
  static const std::vector<std::pair<std::string_view, Operation>> ops = {
      {"token", [](C& c, const X& x, const H&) { Touch(c.CheckKey(x)); }},
      {"products", [](C& c, const X& x, const H&) { Touch(c.Products(x, "EUR")); }},
      {"product", [](C& c, const X& x, const H&) { Touch(c.Product(x, 7, "")); }},
      {"tlds", [](C& c, const X& x, const H&) { Touch(c.TLDs(x, "", "")); }},
      {"availability",
       [](C& c, const X& x, const H& h) {
         auto r = c.Availability(x, "Example.com");
         Touch(r), CheckRecord(r, h);
       }},
      {"servers", [](C& c, const X& x, const H&) { Touch(c.Servers(x, "")); }},
      {"server",
       [](C& c, const X& x, const H& h) {
         auto r = c.Server(x, 12345);
         Touch(r), CheckRecord(r, h);
       }},
      {"purchase",
       [](C& c, const X& x, const H& h) {
         auto r = c.Purchase(x, json{{"product_id", 1}}, "k1");
         Touch(r), CheckRecord(r, h);
         for (const Sent& s : h.Requests()) fuzz::Check(s.idempotency_key == "k1", "the purchase's key");
       }},
      {"power",
       [](C& c, const X& x, const H& h) {
         auto r = c.Power(x, 12345, "start");
         Touch(r), CheckRecord(r, h);
         for (const Sent& s : h.Requests()) fuzz::Check(!s.idempotency_key.empty(), "a power action's key");
       }},
      {"timezone", [](C& c, const X& x, const H&) { Touch(c.Timezone(x, 12345)); }},
      {"set_timezone", [](C& c, const X& x, const H&) { Touch(c.SetTimezone(x, 12345, "UTC")); }},
      {"reverse_dns", [](C& c, const X& x, const H&) { Touch(c.ReverseDNS(x, 12345)); }},
      {"set_reverse_dns",
       [](C& c, const X& x, const H&) { Touch(c.SetReverseDNS(x, 12345, {{"192.0.2.1", "a.example"}})); }},
      {"domain",
       [](C& c, const X& x, const H& h) {
         auto r = c.Domain(x, "example.com");
         Touch(r), CheckRecord(r, h);
       }},
      {"register",
       [](C& c, const X& x, const H& h) {
         auto r = c.Register(x, json{{"domain", "example.com"}}, "k2");
         Touch(r), CheckRecord(r, h);
         for (const Sent& s : h.Requests()) fuzz::Check(s.idempotency_key == "k2", "the registration's key");
       }},
      {"nameservers", [](C& c, const X& x, const H&) { Touch(c.Nameservers(x, "example.com")); }},
      {"set_nameservers",
       [](C& c, const X& x, const H&) { Touch(c.SetNameservers(x, "example.com", {"ns1.example"})); }},
      {"lock", [](C& c, const X& x, const H&) { Touch(c.Lock(x, "example.com")); }},
      {"set_lock", [](C& c, const X& x, const H&) { Touch(c.SetLock(x, "example.com", true)); }},
      {"set_auto_renew", [](C& c, const X& x, const H&) { Touch(c.SetAutoRenew(x, "example.com", false)); }},
      {"dns_records", [](C& c, const X& x, const H&) { Touch(c.DNSRecords(x, "example.com")); }},
      {"create_dns_record",
       [](C& c, const X& x, const H& h) {
         auto r = c.CreateDNSRecord(x, "example.com", {.Name = "www", .Type = "A", .Value = "192.0.2.1", .TTL = 300});
         Touch(r), CheckRecord(r, h);
       }},
      {"update_dns_record",
       [](C& c, const X& x, const H& h) {
         auto r = c.UpdateDNSRecord(x, "example.com", "r1", {.Name = "@", .Type = "TXT", .Value = "v=spf1"});
         Touch(r), CheckRecord(r, h);
       }},
      {"delete_dns_record", [](C& c, const X& x, const H&) { Touch(c.DeleteDNSRecord(x, "example.com", "r1")); }},
      {"action",
       [](C& c, const X& x, const H& http) {
         auto [action, err] = c.WaitAction(x, "act_1", std::chrono::seconds(60));
         Touch(err);
         // The outcome is kept as the text it came in.
         if (action && http.LastData().is_object()) {
           const json& data = http.LastData();
           if (!data.contains("result")) {
             fuzz::Check(action->Result.empty(), "an action without a result got one");
           } else {
             auto kept = Parsed(action->Result);
             fuzz::Check(kept && *kept == data["result"],
                         [&] { return "the action's result is not its text: " + action->Result; });
           }
         }
       }},
  };
  return ops;
}

// Every line the client logs must read as one JSON object.
class CheckedLog {
 public:
  CheckedLog()
      : writer_(common::LogLevel::Trace, [](std::string_view line) {
          fuzz::Check(line.ends_with('\n') && line.find('\n') == line.size() - 1, "a log line is not one line");
          fuzz::Check(fuzz::IsJSONObject(line),
                      [&] { return "a log line is not a JSON object: " + std::string(line); });
          fuzz::Check(answers_hold_key || line.find(kKey) == std::string_view::npos,
                      "a log line holds the API key");
        }) {
    common::SetLogger(&writer_);
  }

 private:
  common::HCLogJSONWriter writer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CheckedLog log;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  answers_hold_key = in.find(kKey) != std::string_view::npos;
  const size_t eol = in.find('\n');
  const std::string_view name = in.substr(0, eol);
  in = eol == std::string_view::npos ? std::string_view() : in.substr(eol + 1);

  const auto& ops = Operations();
  const Operation* op = nullptr;
  for (const auto& [n, o] : ops)
    if (n == name) op = &o;
  if (op == nullptr) op = &ops[name.empty() ? 0 : static_cast<unsigned char>(name[0]) % ops.size()].second;

  std::vector<client::HTTPResponse> answers;
  while (!in.empty()) {
    const size_t sep = in.find(kSeparator);
    answers.push_back(ParseAnswer(in.substr(0, sep)));
    in = sep == std::string_view::npos ? std::string_view() : in.substr(sep + kSeparator.size());
  }

  auto http = std::make_shared<ScriptedHTTP>(std::move(answers));
  common::FakeClock clock;
  client::Client c;
  c.BaseURL = "https://api.valtorra.test";
  c.APIKey = kKey;
  c.UserAgent = "fuzz";
  c.HTTP = http;
  c.MaxRetries = 2;
  c.clock = &clock;
  (*op)(c, common::Context::Background(), *http);
  CheckWrites(*http);
  return 0;
}
