// Bad input where it enters the provider: answers of the API that are cut
// short, not JSON, nested absurdly deep, of the wrong member types or larger
// than the client reads, for a read, a purchase, a registration, a record's
// creation and data sources; and import ids of every wrong shape. Each gives
// one clear error, stores nothing wrong and buys nothing twice.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/provider/data_sources.h"
#include "internal/provider/helpers.h"
#include "internal/provider/resource_dns_record.h"
#include "internal/provider/resource_domain.h"
#include "internal/provider/resource_vps.h"
#include "tests/unit/provider/driver.h"

namespace provider {
namespace {

using nlohmann::json;
using testing::Data;
using testing::DataSourceDriver;
using testing::Fail;
using testing::Reply;
using testing::ResourceDriver;
using tfplugin::Bool;
using tfplugin::Float64;
using tfplugin::Int64;
using tfplugin::Severity;
using tfplugin::String;

// More than the 32 MiB the client reads of an answer.
constexpr size_t kOverCap = (32u << 20) + 4096;

// One kind of bad answer. `wrongTypes` answers are made per operation, since
// what a wrong member type is depends on the record.
struct BadAnswer {
  std::string name;
  std::function<Reply(const json& wrongTypes)> reply;
  // What the error's text must say of it.
  std::string says;
  // A 4xx answer: the API refused, so nothing was made.
  bool refusal = false;
  // Attempts after the first; fewer for answers that are slow to send.
  int retries = 4;
  // The one operation to try it on, when not all: the client cuts every
  // answer at the cap alike, and sending 32 MiB takes its time.
  std::string onlyOn;
};

// Test listings name the kind, not the bytes of the struct.
void PrintTo(const BadAnswer& answer, std::ostream* os) { *os << answer.name; }

std::vector<BadAnswer> BadAnswers() {
  const std::string deep =
      R"({"data":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  return {
      {"truncated", [](const json&) { return Reply{200, R"({"data":{"id":77,"name":"we)"}; },
       "response is not JSON (HTTP 200)"},
      {"not JSON",
       [](const json&) {
         return Reply{200, "<html><body><h1>502 Bad Gateway</h1></body></html>",
                      {{"Content-Type", "text/html"}}};
       },
       "response is not JSON (HTTP 200)"},
      {"nested 10,000 deep", [deep](const json&) { return Reply{200, deep}; },
       "response is not JSON (HTTP 200)"},
      {"wrong member types", [](const json& wrong) { return Data(wrong); },
       "cannot read the response: "},
      {"larger than the body cap",
       [](const json&) {
         Reply r{200, R"({"data":")"};
         r.padding = kOverCap;
         r.padChar = 'x';
         return r;
       },
       "response is not JSON (HTTP 200)", false, 0, "Could not read the server"},
      {"error status with an HTML page",
       [](const json&) {
         return Reply{502, "<html><body>Bad Gateway</body></html>", {{"Content-Type", "text/html"}}};
       },
       "Valtorra API error 502 Bad Gateway"},
      {"error status with a truncated error",
       [](const json&) { return Reply{400, R"({"error":{"code":"bad_req)"}; },
       "Valtorra API error 400 Bad Request", true},
      {"error with members of the wrong types",
       [](const json&) { return Reply{422, R"({"error":{"code":5,"message":["no"]}})"}; },
       "Valtorra API error 422 Unprocessable Entity", true},
  };
}

// What one operation did with a bad answer.
struct Outcome {
  tfplugin::Diagnostics diags;
  bool storedNothingWrong = false;  // no state, or the state it was given
  std::vector<testing::Recorded> requests;
};

struct Operation {
  std::string name;
  std::string summary;  // of the one error it must give
  json wrongTypes;      // `data` with members of the wrong JSON types
  std::function<Outcome(const Reply&, int retries)> run;
};

vpsModel serverState() {
  vpsModel m;
  m.ID = String::Of("77");
  m.ServerID = Int64::Of(77);
  m.ProductID = Int64::Of(1);
  m.BillingCycle = String::Of("monthly");
  m.PowerState = String::Of("running");
  m.Timezone = String::Of("UTC");
  m.WaitMinutes = Int64::Of(30);
  fillVPS(m, client::Server{.ID = 77, .Name = "web-1", .Status = "active"});
  m.OrderID = Int64::Of(9);
  m.InvoiceID = Int64::Of(10);
  m.Simulated = Bool::Of(false);
  return m;
}

vpsModel purchasePlan() {
  vpsModel m;
  for (String* v : {&m.ID, &m.Name, &m.Status, &m.Product, &m.IP, &m.OperatingSystem,
                    &m.Location, &m.NextDueDate, &m.PowerState, &m.Timezone})
    *v = String::Unknown();
  for (Int64* v : {&m.VCPU, &m.RAMGB, &m.DiskGB, &m.OrderID, &m.InvoiceID, &m.ServerID})
    *v = Int64::Unknown();
  m.AdditionalIPs = tfplugin::List<String>::Unknown();
  m.Simulated = Bool::Unknown();
  m.ProductID = Int64::Of(1);
  m.BillingCycle = String::Of("monthly");
  m.PromoCode = String::Of("");
  m.WaitMinutes = Int64::Of(30);
  return m;
}

domainModel registrationPlan() {
  domainModel m;
  m.Domain = String::Of("new-site.dev");
  m.Years = Int64::Of(1);
  m.WaitMinutes = Int64::Of(15);
  m.Nameservers = tfplugin::List<String>::Unknown();
  m.Locked = Bool::Unknown();
  m.AutoRenew = Bool::Unknown();
  for (String* v : {&m.ID, &m.Status, &m.RegisteredAt, &m.ExpiresAt, &m.NextDueDate, &m.Currency})
    *v = String::Unknown();
  for (Bool* v : {&m.Premium, &m.DNSManagement, &m.Registered, &m.Simulated}) *v = Bool::Unknown();
  m.DomainID = Int64::Unknown();
  m.RenewalAmount = Float64::Unknown();
  return m;
}

dnsRecordModel recordPlan() {
  return {.ID = String::Unknown(),
          .Domain = String::Of("example.com"),
          .Name = String::Of("www"),
          .Type = String::Of("A"),
          .Value = String::Of("203.0.113.10"),
          .TTL = Int64::Of(3600),
          .Priority = Int64::Of(0),
          .Simulated = Bool::Unknown()};
}

std::vector<Operation> Operations() {
  const Reply notFound = Fail(404, {{"code", "not_found"}, {"message", "Not found."}});
  return {
      {"read of a server", "Could not read the server",
       {{"id", "seventy-seven"}, {"status", 5}},
       [](const Reply& bad, int retries) {
         ResourceDriver<vpsResource, vpsModel> d;
         d.c->MaxRetries = retries;
         d.api.On("GET /v1/servers/77", {bad});
         const vpsModel held = serverState();
         auto resp = d.Read(held);
         return Outcome{resp.Diagnostics, resp.State.Raw() == d.StateOf(held).Raw(),
                        d.api.Requests()};
       }},
      {"purchase of a server", "Could not buy the server",
       {{"order_id", "nine"}, {"service_id", json::array({77})}},
       [](const Reply& bad, int retries) {
         ResourceDriver<vpsResource, vpsModel> d;
         d.c->MaxRetries = retries;
         d.api.On("POST /v1/services/purchase", {bad});
         auto resp = d.Create(purchasePlan());
         return Outcome{resp.Diagnostics, resp.State.IsNull(), d.api.Requests()};
       }},
      {"registration of a domain", "Could not register the domain",
       {{"years", "one"}, {"locked", "yes"}},
       [notFound](const Reply& bad, int retries) {
         ResourceDriver<domainResource, domainModel> d;
         d.c->MaxRetries = retries;
         d.api.On("GET /v1/domains/new-site.dev", {notFound});
         d.api.On("POST /v1/domains/register", {bad});
         auto resp = d.Create(registrationPlan());
         return Outcome{resp.Diagnostics, resp.State.IsNull(), d.api.Requests()};
       }},
      {"creation of a DNS record", "Could not create the DNS record",
       {{"id", 17}, {"ttl", "an hour"}},
       [](const Reply& bad, int retries) {
         ResourceDriver<dnsRecordResource, dnsRecordModel> d;
         d.c->MaxRetries = retries;
         d.api.On("POST /v1/domains/example.com/dns", {bad});
         // The zone after the unclear answer holds no record like it.
         d.api.On("GET /v1/domains/example.com/dns", {Data(json::array())});
         auto resp = d.Create(recordPlan());
         return Outcome{resp.Diagnostics, resp.State.IsNull(), d.api.Requests()};
       }},
      {"servers data source", "Could not list the servers",
       json::array({{{"id", "1001"}, {"name", json::array()}}}),
       [](const Reply& bad, int retries) {
         DataSourceDriver<serversDS, serversModel> d;
         d.c->MaxRetries = retries;
         d.api.On("GET /v1/servers", {bad});
         const serversModel config{.Status = String::Null(),
                                   .Servers = tfplugin::List<serverItem>::Unknown()};
         auto resp = d.Read(config);
         return Outcome{resp.Diagnostics, resp.State.Raw() == tfplugin::ToValue(config),
                        d.api.Requests()};
       }},
      {"product data source", "Could not read the product",
       {{"id", 7}, {"billing_cycles", "monthly"}},
       [](const Reply& bad, int retries) {
         DataSourceDriver<catalogProductDS, catalogProductModel> d;
         d.c->MaxRetries = retries;
         d.api.On("GET /v1/catalog/products/7", {bad});
         const catalogProductModel config{.ID = Int64::Of(7)};
         auto resp = d.Read(config);
         return Outcome{resp.Diagnostics, resp.State.Raw() == tfplugin::ToValue(config),
                        d.api.Requests()};
       }},
  };
}

// Printable, short and in one language: what a user can read in a diagnostic.
::testing::AssertionResult Readable(const std::string& text) {
  if (text.size() > 800) return ::testing::AssertionFailure() << text.size() << " bytes";
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return ::testing::AssertionFailure() << "control byte in " << text;
  return ::testing::AssertionSuccess();
}

class BadAnswerTest : public ::testing::TestWithParam<BadAnswer> {};

TEST_P(BadAnswerTest, EachOperationGivesOneClearErrorStoresNothingAndBuysOnce) {
  const BadAnswer& answer = GetParam();
  for (const Operation& op : Operations()) {
    if (!answer.onlyOn.empty() && op.summary != answer.onlyOn) continue;
    SCOPED_TRACE(op.name);
    const Outcome out = op.run(answer.reply(op.wrongTypes), answer.retries);
    std::string all;
    for (const auto& d : out.diags) all += "\n  " + d.summary + ": " + d.detail;
    ASSERT_EQ(out.diags.size(), 1u) << all;
    const tfplugin::Diagnostic& d = out.diags[0];
    EXPECT_EQ(d.severity, Severity::Error);
    EXPECT_EQ(d.summary, op.summary);
    EXPECT_NE(d.detail.find(answer.says), std::string::npos) << d.detail;
    EXPECT_TRUE(Readable(d.detail));
    EXPECT_TRUE(out.storedNothingWrong);
    // Told when a server may have been bought that the state cannot hold.
    if (op.summary == "Could not buy the server") {
      EXPECT_EQ(d.detail.find("the purchase may have been made") != std::string::npos,
                !answer.refusal)
          << d.detail;
    }

    // A write goes out under one idempotency key; one without a key goes out again only
    // after a read that showed it was not carried out.
    std::set<std::string> keys;
    size_t writes = 0;
    bool readSinceWrite = true;
    for (const auto& req : out.requests) {
      if (req.method == "GET") {
        readSinceWrite = true;
        continue;
      }
      ++writes;
      keys.insert(req.Header("Idempotency-Key"));
      if (req.Header("Idempotency-Key").empty()) {
        EXPECT_TRUE(readSinceWrite) << "write " << writes << " sent again unread";
      }
      readSinceWrite = false;
    }
    EXPECT_LE(keys.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadAnswerTest, ::testing::ValuesIn(BadAnswers()),
                         [](const ::testing::TestParamInfo<BadAnswer>& info) {
                           std::string name;
                           for (char c : info.param.name)
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

// A megabyte of domain name would go into the address of the request.
TEST(BadConfig, AValueTooLongForTheAddressIsRefusedBeforeSending) {
  DataSourceDriver<availabilityDS, availabilityModel> d;
  const availabilityModel config{.Domain = String::Of(std::string(1 << 20, 'a') + ".com")};
  auto resp = d.Read(config);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Could not check the domain");
  EXPECT_NE(resp.Diagnostics[0].detail.find("bytes long, more than the 8192 the API takes"),
            std::string::npos)
      << resp.Diagnostics[0].detail.substr(0, 400);
  EXPECT_TRUE(Readable(resp.Diagnostics[0].detail));
  EXPECT_EQ(resp.State.Raw(), tfplugin::ToValue(config));
  EXPECT_TRUE(d.api.Requests().empty());
}

// ---- import ids ----

struct ImportCase {
  std::string id;
  // The error's summary, or empty for an id that imports.
  std::string error;
};

// Each id is refused with its error, or imported when none is given; the API is never asked.
template <class R, class M>
void ExpectImports(const std::vector<ImportCase>& cases) {
  for (const ImportCase& c : cases) {
    SCOPED_TRACE(quoteText(c.id.substr(0, 80)));
    ResourceDriver<R, M> d;
    auto resp = d.Import(c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(resp.Diagnostics.empty());
      EXPECT_FALSE(resp.State.IsNull());
    } else {
      ASSERT_EQ(resp.Diagnostics.size(), 1u);
      EXPECT_EQ(resp.Diagnostics[0].summary, c.error);
      EXPECT_TRUE(Readable(resp.Diagnostics[0].detail)) << resp.Diagnostics[0].detail;
      EXPECT_TRUE(resp.State.IsNull());
    }
    EXPECT_TRUE(d.api.Requests().empty());
  }
}

TEST(ImportIds, ServerIdsOfEveryWrongShape) {
  const std::vector<ImportCase> cases = {
      {"", "Invalid import id"},          {" ", "Invalid import id"},
      {"\t42", "Invalid import id"},      {"42\n", "Invalid import id"},
      {"4 2", "Invalid import id"},       {"0x2A", "Invalid import id"},
      {"1e3", "Invalid import id"},       {"42/", "Invalid import id"},
      {"/42", "Invalid import id"},       {"42,43", "Invalid import id"},
      {"4\x01", "Invalid import id"},     {std::string("4\0", 2), "Invalid import id"},
      {"\xff", "Invalid import id"},      {"9223372036854775808", "Invalid import id"},
      {std::string(100000, '9'), "Invalid import id"},
      {"-9223372036854775808", ""},      {"1001", ""},
  };
  ExpectImports<vpsResource, vpsModel>(cases);
}

TEST(ImportIds, DomainNamesOfEveryWrongShape) {
  const std::vector<ImportCase> cases = {
      {"", "Invalid import id"},
      {" \t\n", "Invalid import id"},
      {"exa mple.com", "Invalid import id"},
      {"example.com/dns", "Invalid import id"},
      {"example.com?x=1", "Invalid import id"},
      {"example.com\x01", "Invalid import id"},
      {"exa\x7fmple.com", "Invalid import id"},
      {std::string("exa\0mple.com", 12), "Invalid import id"},
      {std::string(254, 'a'), "Invalid import id"},
      {std::string(1 << 20, 'a') + ".com", "Invalid import id"},
      {" EXAMPLE.com\n", ""},
      {"m\xc3\xbcnchen.de", ""},
      {"_dmarc-host.example.com", ""},
  };
  ExpectImports<domainResource, domainModel>(cases);
}

TEST(ImportIds, RecordIdsOfEveryWrongShape) {
  const std::vector<ImportCase> cases = {
      {"", "Invalid import id"},
      {"/", "Invalid import id"},
      {"//", "Invalid import id"},
      {"example.com", "Invalid import id"},
      {"example.com/", "Invalid import id"},
      {"/a1c0e5f600000004", "Invalid import id"},
      {" /a1c0e5f600000004", "Invalid import id"},
      {"exa mple.com/a1c0e5f600000004", "Invalid import id"},
      {"example.com\t/a1c0e5f600000004", "Invalid import id"},
      {"example.com/ ", "Invalid import id"},
      {"example.com/a1c0 e5f6", "Invalid import id"},
      {"example.com/a1c0\x1b[31m", "Invalid import id"},
      {std::string("example.com/a\0b", 15), "Invalid import id"},
      {"example.com/" + std::string(100000, 'a'), "Invalid import id"},
      {std::string(300, 'a') + ".com/a1", "Invalid import id"},
      {"example.com/a1c0e5f600000004/x", "Record not found"},
      {"example.com/ffffffffffffffff", "Record not found"},
      {"example.com\\a1", "Invalid import id"},
  };
  for (const ImportCase& c : cases) {
    SCOPED_TRACE(quoteText(c.id.substr(0, 80)));
    ResourceDriver<dnsRecordResource, dnsRecordModel> d;
    d.api.On("GET /v1/domains/example.com/dns", {Data(json::array())});
    auto resp = d.Import(c.id);
    ASSERT_EQ(resp.Diagnostics.size(), 1u);
    EXPECT_EQ(resp.Diagnostics[0].summary, c.error);
    EXPECT_TRUE(Readable(resp.Diagnostics[0].detail)) << resp.Diagnostics[0].detail;
    EXPECT_TRUE(resp.State.IsNull());
    // Only an id of the right shape reads the zone.
    EXPECT_EQ(d.api.Requests().size(), c.error == "Record not found" ? 1u : 0u);
  }
}

}  // namespace
}  // namespace provider
