// The endpoint operations: what each sends and how its answer decodes.
#include "internal/client/api.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/client/client.h"
#include "tests/unit/client/test_server.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using common::Context;
using nlohmann::json;
using testing::Data;
using testing::Fail;
using testing::Reply;
using testing::TestServer;

class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = New(server.URL(), "k", "ua");
    c->clock = &clock;
  }
  testing::Recorded Only() {
    auto reqs = server.Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? testing::Recorded{} : reqs[0];
  }

  TestServer server;
  common::FakeClock clock;
  Context ctx = Context::Background();
  std::shared_ptr<Client> c;
};

TEST(EscTest, EachPartOfTheAddress) {
  struct Case {
    std::string in;
    URLPart part;
    std::string want;
  };
  const Case cases[] = {
      {"AbC09", URLPart::PathSegment, "AbC09"},
      {"-_.~", URLPart::PathSegment, "-_.~"},
      {"$&+:=@", URLPart::PathSegment, "$&+:=@"},
      {" Rec/1 ", URLPart::PathSegment, "%20Rec%2F1%20"},
      {"a;b,c?d#e%f", URLPart::PathSegment, "a%3Bb%2Cc%3Fd%23e%25f"},
      {"caf\xC3\xA9", URLPart::PathSegment, "caf%C3%A9"},
      {"AbC09-_.~", URLPart::QueryValue, "AbC09-_.~"},
      {"a b", URLPart::QueryValue, "a+b"},
      {"$&+:=@", URLPart::QueryValue, "%24%26%2B%3A%3D%40"},
      {"x/y?z#", URLPart::QueryValue, "x%2Fy%3Fz%23"},
      {std::string("\0\xFF", 2), URLPart::QueryValue, "%00%FF"},
  };
  for (const Case& c : cases) {
    std::string out = "prefix/";
    AppendEscaped(out, c.in, c.part);
    EXPECT_EQ(out, "prefix/" + c.want) << c.in;
  }
  // Domain names are normalised first; other segments are taken as they are.
  EXPECT_EQ(esc("  Example.COM \t"), "example.com");
  EXPECT_EQ(escSegment(" Rec/1 "), "%20Rec%2F1%20");
}

// What each operation sends, for a success answer with no data.
TEST_F(APITest, Requests) {
  struct Case {
    const char* name;
    std::function<bool()> call;
    const char* method;
    const char* path;
    const char* query;
    json body;  // null: no body
    bool key;   // an Idempotency-Key header
  };
  const json purchase = {{"product_id", 5}, {"billing_cycle", "monthly"}};
  const json registration = {{"domain", "Example.com"}, {"years", 1}};
  const DNSRecordInput a{"www", "A", "1.2.3.4", 300, 0};
  const json aBody = {{"name", "www"}, {"type", "A"}, {"value", "1.2.3.4"}, {"ttl", 300},
                      {"priority", 0}};
  const std::vector<Case> cases = {
      {"Product", [&] { return c->Product(ctx, 42, "").has_value(); }, "GET",
       "/v1/catalog/products/42", "", nullptr, false},
      {"Product currency", [&] { return c->Product(ctx, -3, "eUr").has_value(); }, "GET",
       "/v1/catalog/products/-3", "currency=EUR", nullptr, false},
      {"Availability", [&] { return c->Availability(ctx, "  My-Site.COM ").has_value(); }, "GET",
       "/v1/domains/availability", "domain=my-site.com", nullptr, false},
      {"Availability empty", [&] { return c->Availability(ctx, "").has_value(); }, "GET",
       "/v1/domains/availability", "domain=", nullptr, false},
      {"Server", [&] { return c->Server(ctx, -3).has_value(); }, "GET", "/v1/servers/-3", "",
       nullptr, false},
      {"Purchase", [&] { return c->Purchase(ctx, purchase, "pkey").has_value(); }, "POST",
       "/v1/services/purchase", "", purchase, true},
      {"Power", [&] { return c->Power(ctx, 7, "stop").has_value(); }, "POST",
       "/v1/servers/7/stop", "", nullptr, true},
      {"Timezone", [&] { return c->Timezone(ctx, 7).has_value(); }, "GET",
       "/v1/servers/7/timezone", "", nullptr, false},
      {"SetTimezone", [&] { return c->SetTimezone(ctx, 7, "UTC").has_value(); }, "PUT",
       "/v1/servers/7/timezone", "", json{{"timezone", "UTC"}}, false},
      {"ReverseDNS", [&] { return c->ReverseDNS(ctx, 7).has_value(); }, "GET",
       "/v1/servers/7/reverse-dns", "", nullptr, false},
      {"SetReverseDNS", [&] { return !c->SetReverseDNS(ctx, 7, {{"1.2.3.4", ""}}); }, "PUT",
       "/v1/servers/7/reverse-dns", "",
       json{{"records", {{{"ip", "1.2.3.4"}, {"hostname", ""}}}}}, false},
      {"Domain", [&] { return c->Domain(ctx, " Example.COM ").has_value(); }, "GET",
       "/v1/domains/example.com", "", nullptr, false},
      {"Register", [&] { return c->Register(ctx, registration, "rkey").has_value(); }, "POST",
       "/v1/domains/register", "", registration, true},
      {"Nameservers", [&] { return c->Nameservers(ctx, "EXAMPLE.com").has_value(); }, "GET",
       "/v1/domains/example.com/nameservers", "", nullptr, false},
      {"SetNameservers", [&] { return !c->SetNameservers(ctx, "example.com", {"b.ns", "a.ns"}); },
       "PUT", "/v1/domains/example.com/nameservers", "", json{{"nameservers", {"b.ns", "a.ns"}}},
       false},
      {"Lock", [&] { return c->Lock(ctx, "example.com").has_value(); }, "GET",
       "/v1/domains/example.com/lock", "", nullptr, false},
      {"SetLock", [&] { return !c->SetLock(ctx, "Example.com ", false); }, "PUT",
       "/v1/domains/example.com/lock", "", json{{"locked", false}}, false},
      {"SetAutoRenew", [&] { return !c->SetAutoRenew(ctx, "example.com", true); }, "PUT",
       "/v1/domains/example.com/auto-renew", "", json{{"auto_renew", true}}, false},
      {"DNSRecords", [&] { return c->DNSRecords(ctx, "Example.COM").has_value(); }, "GET",
       "/v1/domains/example.com/dns", "", nullptr, false},
      {"CreateDNSRecord", [&] { return c->CreateDNSRecord(ctx, "example.com", a).has_value(); },
       "POST", "/v1/domains/example.com/dns", "", aBody, false},
      {"UpdateDNSRecord",
       [&] { return c->UpdateDNSRecord(ctx, "example.com", "AbC/1", a).has_value(); }, "PUT",
       "/v1/domains/example.com/dns/AbC%2F1", "", aBody, false},
      {"DeleteDNSRecord", [&] { return !c->DeleteDNSRecord(ctx, "example.com", "Rec 9"); },
       "DELETE", "/v1/domains/example.com/dns/Rec%209", "", nullptr, false},
      // Dot segments stay segments; folded, they would name the parent.
      {"DeleteDNSRecord ..", [&] { return !c->DeleteDNSRecord(ctx, "example.com", ".."); },
       "DELETE", "/v1/domains/example.com/dns/..", "", nullptr, false},
      {"UpdateDNSRecord .", [&] { return c->UpdateDNSRecord(ctx, "example.com", ".", a).has_value(); },
       "PUT", "/v1/domains/example.com/dns/.", "", aBody, false},
      {"Domain ..", [&] { return c->Domain(ctx, "..").has_value(); }, "GET", "/v1/domains/..", "",
       nullptr, false},
      {"Lock .", [&] { return c->Lock(ctx, " . ").has_value(); }, "GET", "/v1/domains/./lock",
       "", nullptr, false},
  };
  for (const auto& tc : cases) {
    TestServer s;
    c = New(s.URL(), "k", "ua");
    s.Script({Reply{200, "{}"}});
    EXPECT_TRUE(tc.call()) << tc.name;
    auto reqs = s.Requests();
    ASSERT_EQ(reqs.size(), 1u) << tc.name;
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, tc.method) << tc.name;
    EXPECT_EQ(r.path, tc.path) << tc.name;
    EXPECT_EQ(r.query, tc.query) << tc.name;
    if (tc.body.is_null()) {
      EXPECT_TRUE(r.body.empty()) << tc.name;
    } else {
      EXPECT_EQ(r.Json(), tc.body) << tc.name;
    }
    EXPECT_EQ(r.Count("Idempotency-Key"), tc.key ? 1u : 0u) << tc.name;
    c = nullptr;  // close the connection before the server stops
  }
}

// A retried read decodes into a fresh record: the id of the first answer,
// read before the member that failed, is not in the result.
TEST_F(APITest, ARetriedAnswerKeepsNothingOfTheFailedOne) {
  server.Script({Data({{"id", 5}, {"name", 7}}), Data({{"name", "web-1"}})});
  auto s = c->Server(ctx, 9);
  ASSERT_TRUE(s) << s.error()->Text();
  EXPECT_EQ(s->ID, 0);
  EXPECT_EQ(s->Name, "web-1");
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(APITest, KeysOfTheWritesThatBuy) {
  server.Script({Fail(503, {}), Data({{"service_id", 9}})});
  ASSERT_TRUE(c->Purchase(ctx, {{"product_id", 1}}, "caller-key"));
  ASSERT_TRUE(c->Register(ctx, {{"domain", "x.com"}}, "reg-key"));
  ASSERT_TRUE(c->Power(ctx, 7, "start"));
  ASSERT_TRUE(c->Power(ctx, 7, "start"));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].Header("Idempotency-Key"), "caller-key");
  EXPECT_EQ(reqs[1].Header("Idempotency-Key"), "caller-key");  // the retry after the 503
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(reqs[2].Header("Idempotency-Key"), "reg-key");
  EXPECT_EQ(reqs[3].Header("Idempotency-Key").size(), 32u);
  EXPECT_NE(reqs[3].Header("Idempotency-Key"), reqs[4].Header("Idempotency-Key"));
}

TEST_F(APITest, DNSWritesUnderServerErrors) {
  const DNSRecordInput in{"@", "TXT", "v", 0, 0};
  server.Script({Fail(503, {})});
  EXPECT_FALSE(c->CreateDNSRecord(ctx, "x.com", in));
  EXPECT_EQ(server.Requests().size(), 1u);  // a POST without a key is never repeated

  server.Script({Fail(503, {}), Data({{"id", "new"}})});
  auto upd = c->UpdateDNSRecord(ctx, "x.com", "old", in);
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->ID, "new");
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(APITest, DeleteDNSRecordTakesNotFoundAsDeleted) {
  server.Script({Fail(404, {{"code", "not_found"}})});
  EXPECT_EQ(c->DeleteDNSRecord(ctx, "x.com", "1"), nullptr);
  server.Script({Fail(409, {{"code", "read_only"}})});
  Error err = c->DeleteDNSRecord(ctx, "x.com", "1");
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(HasCode(err, "read_only"));
}

TEST_F(APITest, SimulatedIsRaisedByTheExchangeOnlyForWrites) {
  const std::vector<std::pair<std::string, std::string>> sim = {{"X-API-Simulated", "True"}};
  server.Script({Reply{200, Data({{"simulated", false}, {"service_id", 3}}).body, sim}});
  auto p = c->Purchase(ctx, json::object(), "k1");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Simulated);
  EXPECT_EQ(p->ServiceID, 3);
  EXPECT_TRUE(c->Power(ctx, 1, "stop")->Simulated);
  EXPECT_TRUE(c->SetTimezone(ctx, 1, "UTC")->Simulated);
  EXPECT_TRUE(c->Register(ctx, json::object(), "k2")->Simulated);
  EXPECT_TRUE(c->CreateDNSRecord(ctx, "x.com", {})->Simulated);
  EXPECT_TRUE(c->UpdateDNSRecord(ctx, "x.com", "1", {})->Simulated);

  server.Script({Reply{200, Data(json::array({{{"id", "1"}}, {{"id", "2"}, {"simulated", true}}})).body,
                       sim}});
  auto zone = c->DNSRecords(ctx, "x.com");
  ASSERT_TRUE(zone);
  ASSERT_EQ(zone->size(), 2u);
  EXPECT_FALSE((*zone)[0].Simulated);
  EXPECT_TRUE((*zone)[1].Simulated);

  server.Script({Data({{"simulated", true}})});
  EXPECT_TRUE(c->Purchase(ctx, json::object(), "k3")->Simulated);
  server.Script({Data({{"simulated", false}})});
  EXPECT_FALSE(c->Purchase(ctx, json::object(), "k4")->Simulated);
}

// Catalogue lists: paging, order, query keys.

TEST_F(APITest, ProductsReadsEveryPageInOrder) {
  server.Handle([](const testing::Recorded& r) {
    int page = std::stoi(r.query.substr(r.query.find("page=") + 5));
    json items = json::array();
    for (int i = 0; i < 2; ++i) items.push_back({{"id", page * 10 + i}});
    return Data(items, {{"meta", {{"page", page}, {"total_pages", 3}}}});
  });
  auto products = c->Products(ctx, "EUR");
  ASSERT_TRUE(products) << products.error()->Text();
  std::vector<int64_t> ids;
  for (const auto& p : *products) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{10, 11, 20, 21, 30, 31}));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v1/catalog/products");
  EXPECT_EQ(reqs[2].query, "currency=EUR&page=3&per_page=100");
}

TEST_F(APITest, ListQueryKeys) {
  struct Case {
    const char* name;
    std::function<bool()> call;
    const char* path;
    const char* query;
  };
  const std::vector<Case> cases = {
      {"Products", [&] { return c->Products(ctx, "").has_value(); }, "/v1/catalog/products",
       "page=1&per_page=100"},
      {"TLDs none", [&] { return c->TLDs(ctx, "", "").has_value(); }, "/v1/catalog/tlds",
       "page=1&per_page=100"},
      {"TLDs both", [&] { return c->TLDs(ctx, "com", "usd").has_value(); }, "/v1/catalog/tlds",
       "currency=USD&extension=com&page=1&per_page=100"},
      {"Servers", [&] { return c->Servers(ctx, "").has_value(); }, "/v1/servers",
       "page=1&per_page=100"},
      {"Servers active", [&] { return c->Servers(ctx, "active").has_value(); }, "/v1/servers",
       "page=1&per_page=100&status=active"},
  };
  for (const auto& tc : cases) {
    TestServer s;
    c = New(s.URL(), "k", "ua");
    s.Script({Data(json::array())});
    EXPECT_TRUE(tc.call()) << tc.name;
    auto reqs = s.Requests();
    ASSERT_EQ(reqs.size(), 1u) << tc.name;
    EXPECT_EQ(reqs[0].path, tc.path) << tc.name;
    EXPECT_EQ(reqs[0].query, tc.query) << tc.name;
    c = nullptr;
  }
}

TEST_F(APITest, ListPagesThatAreNotLists) {
  struct Case {
    const char* body;
    bool ok;
    size_t count;
    std::string err;
  };
  const Case cases[] = {
      {R"({"data": null})", true, 0, ""},
      {R"({"data": [{"id": 1}, null]})", true, 2, ""},
      {R"({"meta": {"total_pages": 1}})", false, 0,
       "Valtorra API: cannot read the response: the page has no data"},
      {R"({"data": {"id": 1}})", false, 0,
       "Valtorra API: cannot read the response: want an array, got object"},
      {R"({"data": [{"id": 1}, {"id": "2"}]})", false, 0,
       "Valtorra API: cannot read the response: [1].id: want an integer, got string"},
  };
  for (const auto& tc : cases) {
    server.Script({Reply{200, tc.body}});
    auto servers = c->Servers(ctx, "");
    ASSERT_EQ(servers.has_value(), tc.ok) << tc.body;
    if (servers) EXPECT_EQ(servers->size(), tc.count);
    else EXPECT_EQ(servers.error()->Text(), tc.err);
  }
}

// Decoding of representative answers.

TEST_F(APITest, DecodesAProductDetail) {
  server.Script({Data(json::parse(R"({
    "id": 42, "name": "VPS S", "kind": "vps", "group": {"id": 3, "name": "Cloud"},
    "currency": "EUR", "accepts_domain": true, "purchasable": false,
    "not_purchasable_reason": "portal only", "unknown": {"x": 1},
    "billing_cycles": [{"billing_cycle": "monthly", "months": 1, "price": 4.5, "setup_fee": 0}],
    "config_options": [{"id": 7, "name": "OS", "default_choice_id": 70,
      "choices": [{"id": 70, "name": "Debian", "prices": null}, {"id": 71, "name": "Ubuntu"}]}]
  })"))});
  auto p = c->Product(ctx, 42, "");
  ASSERT_TRUE(p) << p.error()->Text();
  EXPECT_EQ(p->Name, "VPS S");
  EXPECT_EQ(p->Group.ID, 3);
  EXPECT_EQ(p->Group.Name, "Cloud");
  EXPECT_TRUE(p->AcceptsDomain);
  EXPECT_FALSE(p->Purchasable);
  EXPECT_EQ(p->NotPurchasableReason, "portal only");
  ASSERT_EQ(p->BillingCycles.size(), 1u);
  EXPECT_EQ(p->BillingCycles[0].Price, 4.5);
  ASSERT_EQ(p->ConfigOptions.size(), 1u);
  EXPECT_EQ(p->ConfigOptions[0].DefaultChoiceID, 70);
  ASSERT_EQ(p->ConfigOptions[0].Choices.size(), 2u);
  EXPECT_EQ(p->ConfigOptions[0].Choices[1].Name, "Ubuntu");
}

TEST_F(APITest, NullableMembers) {
  struct Case {
    json reason;  // discarded: member absent
    std::optional<std::string> want;
  };
  const Case cases[] = {{nullptr, std::nullopt},
                        {json(json::value_t::discarded), std::nullopt},
                        {"", ""},
                        {"x", "x"}};
  for (const auto& tc : cases) {
    json d = {{"id", 1}};
    if (!tc.reason.is_discarded()) d["not_purchasable_reason"] = tc.reason;
    server.Script({Data(d)});
    auto p = c->Product(ctx, 1, "");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->NotPurchasableReason, tc.want) << d.dump();
  }

  server.Script({Data({{"one_year_price", {{"register", 0}}}, {"available", true}})});
  auto a = c->Availability(ctx, "x.com");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->OneYearPrice.Register, 0.0);
  EXPECT_FALSE(a->OneYearPrice.Renew);
  EXPECT_FALSE(a->OneYearPrice.Transfer);
  EXPECT_TRUE(a->Available);

  server.Script({Data({{"locked", false}})});
  auto r = c->Register(ctx, json::object(), "k");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Locked, false);
  server.Script({Data({{"status", "pending"}})});
  EXPECT_FALSE(c->Register(ctx, json::object(), "k")->Locked.has_value());
}

TEST_F(APITest, DecodesServersAndTheirSettings) {
  server.Script({Data(json::parse(R"({
    "id": 12, "name": "web", "status": "active", "product": "VPS S", "ip": "1.2.3.4",
    "power_state": "running", "next_due_date": null, "additional_ips": ["5.6.7.8"],
    "operating_system": {"name": "Debian", "version": "12"}, "location": "FRA",
    "resources": {"vcpu": 2, "ram_gb": 4, "disk_gb": 80, "traffic_gb": 1000},
    "billing_cycle": "monthly", "state_stale": true})"))});
  auto s = c->Server(ctx, 12);
  ASSERT_TRUE(s) << s.error()->Text();
  EXPECT_EQ(s->PowerState, "running");
  EXPECT_FALSE(s->NextDueDate);
  EXPECT_EQ(s->AdditionalIPs, std::vector<std::string>{"5.6.7.8"});
  EXPECT_EQ(s->OperatingSystem.Version, "12");
  EXPECT_EQ(s->Resources.RAMGB, 4);
  EXPECT_TRUE(s->StateStale);

  server.Script({Data({{"timezone", nullptr}, {"available", {"UTC", "Europe/Berlin"}}})});
  auto tz = c->Timezone(ctx, 12);
  ASSERT_TRUE(tz);
  EXPECT_EQ(tz->Timezone, "");
  EXPECT_EQ(tz->Available, (std::vector<std::string>{"UTC", "Europe/Berlin"}));

  server.Script({Data({{"records",
                        {{{"ip", "1.1.1.1"}, {"hostname", nullptr}},
                         {{"ip", "2.2.2.2"}, {"hostname", "a.example"}},
                         {{"ip", "2.2.2.2"}, {"hostname", "b.example"}}}}})});
  auto rdns = c->ReverseDNS(ctx, 12);
  ASSERT_TRUE(rdns);
  EXPECT_EQ(*rdns, (std::map<std::string, std::string>{{"1.1.1.1", ""},
                                                        {"2.2.2.2", "b.example"}}));
}

TEST_F(APITest, DecodesDomainsAndTheirSettings) {
  server.Script({Data(json::parse(R"({
    "id": 5, "domain": "example.com", "status": "active", "type": "register",
    "registered_at": "2024-01-01", "expires_at": null, "period_years": 1,
    "renewal_amount": 12.5, "currency": "EUR", "auto_renew": true, "premium": false,
    "features": {"dns_management": true}})"))});
  auto d = c->Domain(ctx, "example.com");
  ASSERT_TRUE(d) << d.error()->Text();
  EXPECT_EQ(d->RegisteredAt, "2024-01-01");
  EXPECT_FALSE(d->ExpiresAt);
  EXPECT_FALSE(d->NextDueDate);
  EXPECT_EQ(d->RenewalAmount, 12.5);
  EXPECT_TRUE(d->Features.DNSManagement);

  server.Script({Data({{"nameservers", {"c.ns", "a.ns", "b.ns"}}})});
  EXPECT_EQ(*c->Nameservers(ctx, "example.com"),
            (std::vector<std::string>{"c.ns", "a.ns", "b.ns"}));
  server.Script({Data({{"nameservers", nullptr}})});
  EXPECT_TRUE(c->Nameservers(ctx, "example.com")->empty());
  server.Script({Data({{"locked", true}})});
  EXPECT_TRUE(*c->Lock(ctx, "example.com"));
  server.Script({Reply{200, "{}"}});
  EXPECT_FALSE(*c->Lock(ctx, "example.com"));

  server.Script({Fail(404, {{"code", "not_found"}})});
  auto gone = c->Domain(ctx, "example.com");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
}

TEST_F(APITest, DecodesTLDs) {
  server.Script({Data(json::parse(R"([{"extension": ".com", "currency": "USD",
    "register": {"1": 10.5, "2": 20}, "renew": null, "transfer": {"1": 9},
    "features": {"dns_management": true, "transfer_code_required": true}}])"))});
  auto tlds = c->TLDs(ctx, ".com", "");
  ASSERT_TRUE(tlds) << tlds.error()->Text();
  ASSERT_EQ(tlds->size(), 1u);
  const TLD& t = (*tlds)[0];
  EXPECT_EQ(t.Register, (std::map<std::string, double>{{"1", 10.5}, {"2", 20}}));
  EXPECT_TRUE(t.Renew.empty());
  EXPECT_TRUE(t.Features.TransferCodeRequired);
  EXPECT_FALSE(t.Features.EmailForwarding);
}

TEST_F(APITest, WrongTypedMembersFail) {
  const std::pair<json, std::string> cases[] = {
      {{{"id", 1.5}}, "id: want an integer, got number"},
      {{{"id", "12"}}, "id: want an integer, got string"},
      {{{"name", 5}}, "name: want a string, got number"},
      {{{"state_stale", "yes"}}, "state_stale: want a boolean, got string"},
      {{{"additional_ips", {"a", 1}}}, "additional_ips[1]: want a string, got number"},
      {{{"resources", {{"vcpu", true}}}}, "resources.vcpu: want an integer, got boolean"},
      {{{"id", 18446744073709551615ull}}, "id: want a 64-bit integer, got number"},
      {"a server", "want an object, got string"},
  };
  for (const auto& [data, want] : cases) {
    server.Script({Data(data)});
    auto s = c->Server(ctx, 1);
    ASSERT_FALSE(s) << data.dump();
    EXPECT_EQ(s.error()->Text(), "Valtorra API: cannot read the response: " + want);
  }
}

TEST_F(APITest, AbsentDataLeavesZeroValues) {
  server.Script({Reply{200, "{}"}});
  auto s = c->Server(ctx, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, 0);
  EXPECT_TRUE(c->Nameservers(ctx, "x.com")->empty());
  EXPECT_TRUE(c->DNSRecords(ctx, "x.com")->empty());
  EXPECT_TRUE(c->ReverseDNS(ctx, 1)->empty());
  EXPECT_EQ(c->Purchase(ctx, json::object(), "k")->ServiceID, 0);
  EXPECT_EQ(c->CreateDNSRecord(ctx, "x.com", {})->ID, "");
}

TEST_F(APITest, HostileAnswersEndInErrors) {
  const std::string deep = "{\"data\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
  const std::string deepObj = [] {
    std::string s = "{\"data\": {\"details\": ";
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    s += "1" + std::string(100000, '}') + "}}";
    return s;
  }();
  for (const std::string& body : {deep, deepObj}) {
    server.Script({Reply{200, body}});
    auto s = c->Server(ctx, 1);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error()->Text(), "Valtorra API: response is not JSON (HTTP 200)");
  }
  // A failure answer that nests too deep is an APIError without an error object.
  server.Script({Reply{400, "{\"error\": {\"details\": " + std::string(100000, '[') + "}}"}});
  auto s = c->Server(ctx, 1);
  ASSERT_FALSE(s);
  auto* e = common::As<APIError>(s.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "Bad Request");
  // A large but well-formed list decodes.
  json many = json::array();
  for (int i = 0; i < 20000; ++i) many.push_back({{"id", std::to_string(i)}, {"ttl", 300}});
  server.Script({Data(many)});
  auto zone = c->DNSRecords(ctx, "x.com");
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->size(), 20000u);
}

// Zone listings in flight shared by simultaneous calls.

// Holds the server's GET answers until opened; other methods pass at once.
class Gate {
 public:
  explicit Gate(TestServer& s, Reply get) {
    s.Handle([this, get](const testing::Recorded& r) {
      if (r.method != "GET") return Data({{"id", "w"}});
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return open_; });
      return get;
    });
  }
  ~Gate() { Open(); }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls a condition that other threads make true. The deadline only turns a
// broken build's hang into a failure.
template <class F>
bool Until(F ready) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

class ZoneListingTest : public APITest {
 protected:
  using Zone = Expected<std::vector<DNSRecord>>;
  size_t Gets() {
    size_t n = 0;
    for (const auto& r : server.Requests()) n += r.method == "GET";
    return n;
  }
  // Starts DNSRecords on a thread of its own; `out` receives its answer.
  void Start(const Context& cx, std::string name, Zone& out) {
    threads.emplace_back([this, cx, name, &out] { out = c->DNSRecords(cx, name); });
  }
  void Join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
  void TearDown() override { Join(); }
  std::vector<std::thread> threads;
  const Reply zone = Data(json::array({{{"id", "7"}, {"name", "www"}, {"type", "A"}}}));
};

TEST_F(ZoneListingTest, SimultaneousCallsForOneZoneShareOneRequest) {
  Gate gate(server, zone);
  std::vector<Zone> got(6);
  Start(ctx, "x.com", got[0]);
  ASSERT_TRUE(Until([&] { return Gets() == 1; }));
  // The same zone however it is spelled.
  const char* names[] = {"x.com", "X.COM", " x.com", "x.com", "x.Com"};
  for (size_t i = 0; i < 5; ++i) Start(ctx, names[i], got[i + 1]);
  ASSERT_TRUE(Until([&] { return ZoneListingWaiters(*c, "x.com") == 5; }));
  gate.Open();
  Join();
  EXPECT_EQ(Gets(), 1u);
  for (const auto& z : got) {
    ASSERT_TRUE(z);
    ASSERT_EQ(z->size(), 1u);
    EXPECT_EQ((*z)[0].ID, "7");
  }
  EXPECT_EQ(ZoneListingWaiters(*c, "x.com"), 0u);
}

TEST_F(ZoneListingTest, AListingIsKeptUntilAWriteToItsZone) {
  server.Script({zone, Data(json::object()), Data(json::array()), Data(json::object())});
  const DNSRecordInput in{"www", "A", "1.2.3.4", 300, 0};
  EXPECT_EQ(c->DNSRecords(ctx, "x.com")->size(), 1u);
  EXPECT_EQ(c->DNSRecords(ctx, "X.com ")->size(), 1u) << "the kept listing";
  EXPECT_EQ(Gets(), 1u);

  // Through another client of the process, as another configuration of the provider would.
  auto other = New(server.URL(), "k2", "ua");
  ASSERT_TRUE(other->CreateDNSRecord(ctx, "x.com", in));
  EXPECT_EQ(c->DNSRecords(ctx, "x.com")->size(), 0u) << "a write makes the next call ask";
  EXPECT_EQ(Gets(), 2u);
  ASSERT_TRUE(c->UpdateDNSRecord(ctx, "y.com", "7", in));
  EXPECT_EQ(c->DNSRecords(ctx, "x.com")->size(), 0u) << "a write to another zone changes nothing";
  EXPECT_EQ(Gets(), 2u);
}

TEST_F(ZoneListingTest, AFailedListingIsNotKept) {
  server.Script({Fail(404, {{"code", "not_found"}}), zone});
  EXPECT_FALSE(c->DNSRecords(ctx, "x.com"));
  EXPECT_EQ(c->DNSRecords(ctx, "x.com")->size(), 1u);
  EXPECT_EQ(Gets(), 2u);
}

TEST_F(ZoneListingTest, OtherZonesAndOtherClientsAskForThemselves) {
  Gate gate(server, zone);
  auto other = New(server.URL(), "k2", "ua");
  std::vector<Zone> got(3);
  Start(ctx, "a.com", got[0]);
  ASSERT_TRUE(Until([&] { return Gets() == 1; }));
  Start(ctx, "b.com", got[1]);
  ASSERT_TRUE(Until([&] { return Gets() == 2; }));
  threads.emplace_back([&] { got[2] = other->DNSRecords(ctx, "a.com"); });
  ASSERT_TRUE(Until([&] { return Gets() == 3; }));
  gate.Open();
  Join();
  for (const auto& z : got) EXPECT_TRUE(z);
}

TEST_F(ZoneListingTest, AWriteToTheZoneMakesLaterCallsAskAgain) {
  const DNSRecordInput in{"www", "A", "1.2.3.4", 300, 0};
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"create", [&] { ASSERT_TRUE(c->CreateDNSRecord(ctx, "X.com", in)); }},
      {"update", [&] { ASSERT_TRUE(c->UpdateDNSRecord(ctx, "x.com", "7", in)); }},
      {"delete", [&] { ASSERT_EQ(c->DeleteDNSRecord(ctx, "x.com", "7"), nullptr); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh client: the last case's listing, kept by the old one, would answer at once.
    c = New(server.URL(), "k", "ua");
    c->clock = &clock;
    Gate gate(server, zone);
    const size_t before = Gets();
    std::vector<Zone> got(2);
    Start(ctx, "x.com", got[0]);
    ASSERT_TRUE(Until([&] { return Gets() == before + 1; }));
    tc.write();
    // Started before the write ended, the listing may miss it: not joined.
    Start(ctx, "x.com", got[1]);
    ASSERT_TRUE(Until([&] { return Gets() == before + 2; }));
    gate.Open();
    Join();
    EXPECT_TRUE(got[0]);
    EXPECT_TRUE(got[1]);
  }
}

TEST_F(ZoneListingTest, AFailedListingIsEveryWaitersAnswer) {
  Gate gate(server, Fail(404, {{"code", "not_found"}}));
  std::vector<Zone> got(3);
  Start(ctx, "x.com", got[0]);
  ASSERT_TRUE(Until([&] { return Gets() == 1; }));
  Start(ctx, "x.com", got[1]);
  Start(ctx, "x.com", got[2]);
  ASSERT_TRUE(Until([&] { return ZoneListingWaiters(*c, "x.com") == 2; }));
  gate.Open();
  Join();
  EXPECT_EQ(Gets(), 1u);
  for (const auto& z : got) {
    ASSERT_FALSE(z);
    EXPECT_TRUE(IsNotFound(z.error()));
  }
}

TEST_F(ZoneListingTest, ACancelledSenderLeavesTheWaitersToAskAgain) {
  Gate gate(server, zone);
  Context sender = Context::WithCancel(ctx);
  std::vector<Zone> got(2);
  Start(sender, "x.com", got[0]);
  ASSERT_TRUE(Until([&] { return Gets() == 1; }));
  Start(ctx, "x.com", got[1]);
  ASSERT_TRUE(Until([&] { return ZoneListingWaiters(*c, "x.com") == 1; }));
  sender.Cancel();
  ASSERT_TRUE(Until([&] { return Gets() == 2; }));  // the waiter's own request
  gate.Open();
  Join();
  ASSERT_FALSE(got[0]);
  EXPECT_TRUE(common::IsCanceled(got[0].error()));
  ASSERT_TRUE(got[1]);
  EXPECT_EQ(got[1]->size(), 1u);
}

TEST_F(ZoneListingTest, ACancelledWaiterStopsWaitingAlone) {
  Gate gate(server, zone);
  Context waiter = Context::WithCancel(ctx);
  std::vector<Zone> got(2);
  Start(ctx, "x.com", got[0]);
  ASSERT_TRUE(Until([&] { return Gets() == 1; }));
  Start(waiter, "x.com", got[1]);
  ASSERT_TRUE(Until([&] { return ZoneListingWaiters(*c, "x.com") == 1; }));
  waiter.Cancel();
  threads[1].join();
  threads.erase(threads.begin() + 1);
  ASSERT_FALSE(got[1]);
  EXPECT_TRUE(common::IsCanceled(got[1].error()));
  gate.Open();
  Join();
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->size(), 1u);
  EXPECT_EQ(Gets(), 1u);
}

}  // namespace
}  // namespace client
