// The import ids of the three resources: a server id, a domain name, and
// domain/record_id.
//
// Input: a byte choosing the resource, then the id. A server id is taken
// exactly when it is a decimal 64-bit integer; a domain is refused as an
// invalid id or comes out normalised and stays so; a record import reads the
// same zone as the read that follows it, and that read keeps the record.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "internal/client/client.h"
#include "internal/client/http.h"
#include "internal/provider/resource_dns_record.h"
#include "internal/provider/resource_domain.h"
#include "internal/provider/resource_vps.h"
#include "tests/fuzz/fuzz.h"
#include "tfplugin/codec.h"

namespace {

using tfplugin::Value;

// A zone of every domain: a few records, one with a slash in its id.
class ZoneHTTP : public client::HTTPClient {
 public:
  std::expected<client::HTTPResponse, common::Error> Send(const common::Context&,
                                                          const client::HTTPRequest& req) override {
    paths.emplace_back(req.url);
    client::HTTPResponse r;
    if (req.method == "GET" && req.url.ends_with("/dns")) {
      r.status = 200;
      r.body = R"({"data":[)"
               R"({"id":"r1","name":"www","type":"A","value":"192.0.2.1","ttl":300,"priority":0},)"
               R"({"id":"a1b2c3d4e5f60718","name":"@","type":"MX","value":"mail.example.com.","ttl":3600,"priority":10},)"
               R"({"id":"x/y","name":"_dmarc","type":"TXT","value":"\"v=DMARC1\"","ttl":300,"priority":0}],)"
               R"("meta":{"page":1,"per_page":100,"total":3,"total_pages":1}})";
    } else {
      r.status = 404;
      r.body = R"({"error":{"code":"not_found","message":"not found"}})";
    }
    return r;
  }
  std::vector<std::string> paths;
};

struct Setup {
  std::shared_ptr<ZoneHTTP> http = std::make_shared<ZoneHTTP>();
  common::FakeClock clock;
  std::shared_ptr<client::Client> c = std::make_shared<client::Client>();
  Setup() {
    c->BaseURL = "https://api.valtorra.test";
    c->APIKey = "fuzz-import-key";  // not key-shaped: see api_answer.cc
    c->UserAgent = "fuzz";
    c->HTTP = http;
    c->clock = &clock;
    c->Token = client::Token{.Type = "api_key", .Mode = "live",
                             .Permissions = {"vps:read", "vps:write", "domains:read", "domains:write",
                                             "dns:read", "dns:write"}};
  }
};

struct Imported {
  tfplugin::ImportStateResponse resp;
  tfplugin::Type type;
};

Imported Import(tfplugin::Resource& r, const std::string& id) {
  tfplugin::SchemaResponse s;
  r.Schema({}, s);
  Imported out{.resp = {}, .type = s.Schema.ObjectType()};
  out.resp.State = tfplugin::State(out.type, Value::Null());
  r.ImportState({.ctx = common::Context::Background(), .ID = id}, out.resp);
  if (!out.resp.Diagnostics.HasError()) {
    // What the serving layer sends the host: wholly known, of the resource's type.
    fuzz::Check(!out.resp.State.IsNull(), "an import without an error imported nothing");
    fuzz::Check(!out.resp.State.Raw().ContainsUnknown(), "an imported state holds an unknown value");
    fuzz::Check(tfplugin::codec::EncodeMsgpack(out.resp.State.Raw(), out.type).has_value(),
                "an imported state does not encode");
  }
  return out;
}

std::string Text(const Imported& i, const char* name) {
  const Value* v = i.resp.State.Raw().Get(name);
  return v ? v->AsString() : std::string();
}

// The reference reading of a server id: [+-]digits, within int64.
std::optional<int64_t> ServerID(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // the magnitude of INT64_MIN
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (kLimit - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (!neg) {
    if (n == kLimit) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  return n == kLimit ? INT64_MIN : -static_cast<int64_t>(n);
}

// True when the import refused the id itself, which it may do for ids no
// server, domain or record can have; any other failure fails the check.
template <class What>
bool RefusedAsInvalid(const Imported& got, What what) {
  if (!got.resp.Diagnostics.HasError()) return false;
  for (const auto& d : got.resp.Diagnostics)
    if (d.severity == tfplugin::Severity::Error && d.summary == "Invalid import id") return true;
  fuzz::Fail(what() + " failed:" + fuzz::Describe(got.resp.Diagnostics));
}

bool AsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void CheckServer(const std::string& id) {
  Setup s;
  auto r = provider::NewVPSResource();
  tfplugin::ConfigureResponse cr;
  r->Configure({.ctx = common::Context::Background(), .ProviderData = s.c}, cr);
  const Imported got = Import(*r, id);
  const auto want = ServerID(id);
  fuzz::Check(got.resp.Diagnostics.HasError() == !want.has_value(),
              [&] { return "server id \"" + id + "\" read wrongly"; });
  if (!want) return;
  fuzz::Check(Text(got, "id") == std::to_string(*want), "server id's text");
  const Value* sid = got.resp.State.Raw().Get("server_id");
  fuzz::Check(sid && sid->IsInt64() && sid->AsInt64() == *want, [&] { return "server_id of \"" + id + "\""; });
}

void CheckDomain(const std::string& id) {
  Setup s;
  auto r = provider::NewDomainResource();
  tfplugin::ConfigureResponse cr;
  r->Configure({.ctx = common::Context::Background(), .ProviderData = s.c}, cr);
  const Imported got = Import(*r, id);
  if (RefusedAsInvalid(got, [&] { return "the import of domain \"" + id + "\""; })) return;
  const std::string name = Text(got, "domain");
  fuzz::Check(Text(got, "id") == name, "a domain's id is not its name");
  fuzz::Check(name.empty() || (!AsciiSpace(name.front()) && !AsciiSpace(name.back())),
              [&] { return "untrimmed: " + name; });
  for (char c : name) fuzz::Check(c < 'A' || c > 'Z', [&] { return "capitals left: " + name; });
  fuzz::Check(Text(Import(*r, name), "domain") == name,
              [&] { return "normalising twice changes \"" + name + "\""; });
}

void CheckRecord(const std::string& id) {
  Setup s;
  auto r = provider::NewDNSRecordResource();
  tfplugin::ConfigureResponse cr;
  r->Configure({.ctx = common::Context::Background(), .ProviderData = s.c}, cr);
  const Imported got = Import(*r, id);
  const size_t slash = id.find('/');
  const bool well_formed = slash != std::string::npos && slash > 0 && slash + 1 < id.size();
  if (!well_formed) {
    fuzz::Check(got.resp.Diagnostics.HasError() && s.http->paths.empty(),
                [&] { return "a malformed id was taken: " + id; });
    return;
  }
  if (got.resp.Diagnostics.HasError()) {
    if (s.http->paths.empty() && got.resp.Diagnostics[0].summary == "Invalid import id") return;
    fuzz::Check(s.http->paths.size() == 1, "a record import reads the zone once");
    const std::string rid = id.substr(slash + 1);
    fuzz::Check(rid != "r1" && rid != "a1b2c3d4e5f60718" && rid != "x/y",
                [&] {
                  return "record \"" + id + "\" of the zone was not imported:" + fuzz::Describe(got.resp.Diagnostics);
                });
    return;
  }
  fuzz::Check(s.http->paths.size() == 1, "a record import reads the zone once");
  // The host reads what was imported at once.
  tfplugin::ReadRequest rreq;
  rreq.State = got.resp.State;
  tfplugin::ReadResponse rresp;
  rresp.State = got.resp.State;
  r->Read(rreq, rresp);
  fuzz::Check(!rresp.Diagnostics.HasError(), "the read after an import failed");
  // The read may use the import's listing of the zone; any zone it reads is the same one.
  fuzz::Check(s.http->paths.size() <= 2 && s.http->paths.back() == s.http->paths[0],
              [&] { return "the read after an import of \"" + id + "\" reads another zone: " + s.http->paths[0] +
                  " then " +
                  s.http->paths.back(); });
  fuzz::Check(!rresp.State.IsNull(), "the read after an import lost the record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string id(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: CheckServer(id); break;
    case 1: CheckDomain(id); break;
    default: CheckRecord(id); break;
  }
  return 0;
}
