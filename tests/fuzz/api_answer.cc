// The client's reading of API answers: the envelope, errors, paging, action
// polls and the record of every endpoint, through the endpoint operations.
//
// Input: the operation's name on the first line, then the answers the API
// gives, one after another, separated by a line "~~~". An answer is a status
// line, header lines ("name: value"), an empty line and the body. When the
// answers run out the connection fails.
//
// Besides not crashing: the exact text kept of an answer's `data` (and of an
// action's `result`) is the JSON the parser read there, and every log line is
// one line of JSON, as the hosts read them.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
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

namespace {

using client::json;

constexpr std::string_view kSeparator = "\n~~~\n";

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

class ScriptedHTTP : public client::HTTPClient {
 public:
  explicit ScriptedHTTP(std::vector<client::HTTPResponse> answers) : answers_(std::move(answers)) {}

  std::expected<client::HTTPResponse, common::Error> Send(const common::Context&,
                                                          const client::HTTPRequest&) override {
    if (next_ == answers_.size()) return std::unexpected(common::NewError("connection reset"));
    const client::HTTPResponse& r = answers_[next_++];
    last_data_ = json();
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

 private:
  std::vector<client::HTTPResponse> answers_;
  size_t next_ = 0;
  json last_data_;
};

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
      {"availability", [](C& c, const X& x, const H&) { Touch(c.Availability(x, "Example.com")); }},
      {"servers", [](C& c, const X& x, const H&) { Touch(c.Servers(x, "")); }},
      {"server", [](C& c, const X& x, const H&) { Touch(c.Server(x, 12345)); }},
      {"purchase", [](C& c, const X& x, const H&) { Touch(c.Purchase(x, json{{"product_id", 1}}, "k1")); }},
      {"power", [](C& c, const X& x, const H&) { Touch(c.Power(x, 12345, "start")); }},
      {"timezone", [](C& c, const X& x, const H&) { Touch(c.Timezone(x, 12345)); }},
      {"set_timezone", [](C& c, const X& x, const H&) { Touch(c.SetTimezone(x, 12345, "UTC")); }},
      {"reverse_dns", [](C& c, const X& x, const H&) { Touch(c.ReverseDNS(x, 12345)); }},
      {"set_reverse_dns",
       [](C& c, const X& x, const H&) { Touch(c.SetReverseDNS(x, 12345, {{"192.0.2.1", "a.example"}})); }},
      {"domain", [](C& c, const X& x, const H&) { Touch(c.Domain(x, "example.com")); }},
      {"register", [](C& c, const X& x, const H&) { Touch(c.Register(x, json{{"domain", "example.com"}}, "k2")); }},
      {"nameservers", [](C& c, const X& x, const H&) { Touch(c.Nameservers(x, "example.com")); }},
      {"set_nameservers",
       [](C& c, const X& x, const H&) { Touch(c.SetNameservers(x, "example.com", {"ns1.example"})); }},
      {"lock", [](C& c, const X& x, const H&) { Touch(c.Lock(x, "example.com")); }},
      {"set_lock", [](C& c, const X& x, const H&) { Touch(c.SetLock(x, "example.com", true)); }},
      {"set_auto_renew", [](C& c, const X& x, const H&) { Touch(c.SetAutoRenew(x, "example.com", false)); }},
      {"dns_records", [](C& c, const X& x, const H&) { Touch(c.DNSRecords(x, "example.com")); }},
      {"create_dns_record",
       [](C& c, const X& x, const H&) {
         Touch(c.CreateDNSRecord(x, "example.com", {.Name = "www", .Type = "A", .Value = "192.0.2.1", .TTL = 300}));
       }},
      {"update_dns_record",
       [](C& c, const X& x, const H&) {
         Touch(c.UpdateDNSRecord(x, "example.com", "r1", {.Name = "@", .Type = "TXT", .Value = "v=spf1"}));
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
          // Accepting without building the value: this check runs on every line of every input.
          fuzz::Check(line.starts_with('{') && json::accept(line),
                      [&] { return "a log line is not a JSON object: " + std::string(line); });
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
  c.APIKey = "vt_live_fuzz";
  c.UserAgent = "fuzz";
  c.HTTP = http;
  c.MaxRetries = 2;
  c.clock = &clock;
  (*op)(c, common::Context::Background(), *http);
  return 0;
}
