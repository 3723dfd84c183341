#include "internal/provider/resource_vps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/build_settings.h"
#include "internal/provider/helpers.h"
#include "tests/unit/client/test_server.h"

namespace provider {
namespace {

using namespace std::chrono_literals;
using client::testing::Data;
using client::testing::Fail;
using client::testing::Recorded;
using client::testing::Reply;
using client::testing::TestServer;
using nlohmann::json;
using tfplugin::Bool;
using tfplugin::Int64;
using tfplugin::Severity;
using tfplugin::String;

json serverJSON(int64_t id, std::string status = "active", std::string power = "running") {
  return {{"id", id},
          {"name", "web-1"},
          {"status", status},
          {"product", "VPS S"},
          {"ip", "203.0.113.5"},
          {"power_state", power},
          {"next_due_date", "2025-01-01"},
          {"additional_ips", {"203.0.113.6"}},
          {"operating_system", {{"name", "Debian"}, {"version", "12"}}},
          {"location", "Amsterdam"},
          {"resources", {{"vcpu", 2}, {"ram_gb", 4}, {"disk_gb", 80}, {"traffic_gb", 1000}}}};
}
Reply notFound() { return Fail(404, {{"code", "not_found"}, {"message", "no such server"}}); }
Reply noTimezone() { return Data({{"timezone", nullptr}, {"available", json::array()}}); }

void setFactsUnknown(vpsModel& m) {
  for (String* v : {&m.ID, &m.Name, &m.Status, &m.Product, &m.IP, &m.OperatingSystem, &m.Location,
                    &m.NextDueDate})
    *v = String::Unknown();
  for (Int64* v : {&m.VCPU, &m.RAMGB, &m.DiskGB, &m.OrderID, &m.InvoiceID}) *v = Int64::Unknown();
  m.AdditionalIPs = tfplugin::List<String>::Unknown();
  m.Simulated = Bool::Unknown();
}

// The plan of a new purchase that leaves power state and time zone out.
vpsModel purchasePlan() {
  vpsModel m;
  setFactsUnknown(m);
  m.ServerID = Int64::Unknown();
  m.ProductID = Int64::Of(5);
  m.BillingCycle = String::Of("monthly");
  m.ConfigOptions = tfplugin::Map<Int64>::From(std::map<std::string, int64_t>{{"12", 34}});
  m.PromoCode = String::Of("");
  m.PowerState = String::Unknown();
  m.Timezone = String::Unknown();
  m.WaitMinutes = Int64::Of(30);
  return m;
}

// The state of server 77 as a refresh leaves it.
vpsModel seenState() {
  vpsModel m;
  m.ID = String::Of("77");
  m.ServerID = Int64::Of(77);
  m.ProductID = Int64::Of(5);
  m.BillingCycle = String::Of("monthly");
  m.PowerState = String::Of("running");
  m.Timezone = String::Of("UTC");
  m.WaitMinutes = Int64::Of(30);
  fillVPS(m, client::Server{.ID = 77, .Status = "active"});
  m.OrderID = Int64::Of(9);
  m.InvoiceID = Int64::Of(10);
  m.Simulated = Bool::Of(false);
  return m;
}

// A vpsResource configured with a client of a scripted loopback API whose
// time is a FakeClock. Answers are scripted per "METHOD path"; the last
// answer of a route repeats.
class VPSTest : public ::testing::Test {
 protected:
  VPSTest() {
    c->clock = &clock;
    api.Handle([this](const Recorded& req) { return answer(req); });
    tfplugin::ConfigureRequest creq;
    creq.ProviderData = c;
    tfplugin::ConfigureResponse cresp;
    r.Configure(creq, cresp);
    EXPECT_TRUE(cresp.Diagnostics.empty());
    tfplugin::SchemaResponse s;
    r.Schema({}, s);
    type = s.Schema.ObjectType();
  }

  void On(const std::string& route, std::vector<Reply> replies) {
    std::lock_guard lock(mu);
    routes[route] = {std::move(replies), 0};
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& req : api.Requests()) out.push_back(req.method + " " + req.path);
    return out;
  }
  std::vector<Recorded> requestsTo(const std::string& route) const {
    std::vector<Recorded> out;
    for (const auto& req : api.Requests())
      if (req.method + " " + req.path == route) out.push_back(req);
    return out;
  }

  tfplugin::State stateOf(const vpsModel& m) const {
    tfplugin::State s(type, tfplugin::Value::Null());
    EXPECT_TRUE(s.Set(m).empty());
    return s;
  }
  static vpsModel modelOf(const tfplugin::State& s) {
    vpsModel m;
    EXPECT_FALSE(s.Get(m).HasError());
    return m;
  }

  tfplugin::CreateResponse create(const vpsModel& plan) {
    tfplugin::CreateRequest req;
    req.Plan = stateOf(plan);
    req.Config = req.Plan;
    tfplugin::CreateResponse resp;
    resp.State = tfplugin::State(type, tfplugin::Value::Null());
    r.Create(req, resp);
    return resp;
  }
  tfplugin::ReadResponse read(const vpsModel& state) {
    tfplugin::ReadRequest req;
    req.State = stateOf(state);
    tfplugin::ReadResponse resp;
    resp.State = req.State;
    r.Read(req, resp);
    return resp;
  }
  tfplugin::UpdateResponse update(const vpsModel& plan, const vpsModel& prior) {
    tfplugin::UpdateRequest req;
    req.Plan = stateOf(plan);
    req.Config = req.Plan;
    req.State = stateOf(prior);
    tfplugin::UpdateResponse resp;
    resp.State = req.Plan;
    r.Update(req, resp);
    return resp;
  }

  // Declared before the server, which calls back into them until it stops.
  std::mutex mu;
  std::map<std::string, std::pair<std::vector<Reply>, size_t>> routes;
  std::function<void()> onRequest;

  TestServer api;
  common::FakeClock clock;
  std::shared_ptr<client::Client> c = client::New(api.URL(), "vt_live_k", "test");
  vpsResource r;
  tfplugin::Type type;

 private:
  Reply answer(const Recorded& req) {
    std::lock_guard lock(mu);
    if (onRequest) onRequest();
    auto it = routes.find(req.method + " " + req.path);
    if (it == routes.end() || it->second.first.empty())
      return Fail(400, {{"code", "unscripted"}, {"message", req.method + " " + req.path}});
    auto& [replies, n] = it->second;
    return replies[std::min(n++, replies.size() - 1)];
  }
};

// ---- small pieces ----

TEST(NormPower, NormalForms) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"running", "running"}, {"starting", "running"}, {"restarting", "running"},
      {"stopped", "stopped"}, {"stopping", "stopped"}, {"unknown", std::nullopt},
      {"", std::nullopt},     {"Running", std::nullopt}, {"suspended", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normPower(in), want) << in;
}

TEST(Wait, BudgetFromWaitMinutes) {
  const std::vector<std::pair<Int64, common::Duration>> cases = {
      {Int64::Of(1), 1min}, {Int64::Of(90), 90min}, {Int64::Of(0), 30min},
      {Int64::Of(-5), 30min}, {Int64::Null(), 30min},
  };
  for (const auto& [minutes, want] : cases) {
    vpsModel m;
    m.WaitMinutes = minutes;
    EXPECT_EQ(wait(m), want);
  }
  vpsModel huge;
  huge.WaitMinutes = Int64::Of(INT64_MAX);  // must not overflow into the past
  EXPECT_GT(wait(huge), std::chrono::hours(24 * 365));
}

TEST(FillVPS, WritesTheFactsAndNothingElse) {
  vpsModel m;
  m.PowerState = String::Unknown();
  m.OrderID = Int64::Unknown();
  client::Server s{.Name = "n", .Status = "active", .Product = "p", .IP = "1.2.3.4",
                   .NextDueDate = "2025-02-03", .AdditionalIPs = {"b", "a"},
                   .OperatingSystem = {"Debian", "12"}, .Resources = {2, 4, 80, 1000}};
  fillVPS(m, s);
  EXPECT_EQ(m.Name, String::Of("n"));
  EXPECT_EQ(m.Status, String::Of("active"));
  EXPECT_EQ(m.Product, String::Of("p"));
  EXPECT_EQ(m.IP, String::Of("1.2.3.4"));
  EXPECT_EQ(m.AdditionalIPs, listOfStrings({"b", "a"}));
  EXPECT_EQ(m.OperatingSystem, String::Of("Debian 12"));
  EXPECT_EQ(m.Location, String::Of(""));  // empty, not null
  EXPECT_EQ(m.VCPU, Int64::Of(2));
  EXPECT_EQ(m.RAMGB, Int64::Of(4));
  EXPECT_EQ(m.DiskGB, Int64::Of(80));
  EXPECT_EQ(m.NextDueDate, String::Of("2025-02-03"));
  EXPECT_TRUE(m.PowerState.IsUnknown());
  EXPECT_TRUE(m.OrderID.IsUnknown());

  s.OperatingSystem.Version = "";
  s.AdditionalIPs.clear();
  using OptText = std::optional<std::string>;
  for (OptText due : {OptText(), OptText("")}) {
    s.NextDueDate = due;
    fillVPS(m, s);
    EXPECT_EQ(m.OperatingSystem, String::Of("Debian"));
    EXPECT_TRUE(m.AdditionalIPs.IsKnown());
    EXPECT_TRUE(m.AdditionalIPs.Elements().empty());
    EXPECT_TRUE(m.NextDueDate.IsNull());
  }
}

TEST(FillUnknownVPS, NullsUnknownsKeepsTheRest) {
  vpsModel m = purchasePlan();
  m.Timezone = String::Of("UTC");
  m.ID = String::Of("77");  // always set before the state is saved
  fillUnknownVPS(m);
  for (const String* v : {&m.Name, &m.Status, &m.Product, &m.IP, &m.OperatingSystem,
                          &m.Location, &m.NextDueDate, &m.PowerState})
    EXPECT_TRUE(v->IsNull());
  for (const Int64* v : {&m.VCPU, &m.RAMGB, &m.DiskGB, &m.OrderID, &m.InvoiceID, &m.ServerID})
    EXPECT_TRUE(v->IsNull());
  EXPECT_TRUE(m.AdditionalIPs.IsNull());
  EXPECT_EQ(m.Simulated, Bool::Of(false));
  EXPECT_EQ(m.Timezone, String::Of("UTC"));
  EXPECT_EQ(m.ProductID, Int64::Of(5));
  // Nothing unknown is left anywhere, whatever the schema holds.
  EXPECT_FALSE(tfplugin::ToValue(m).ContainsUnknown());
}

TEST(VPSSchema, ShapeAndTexts) {
  vpsResource r;
  tfplugin::SchemaResponse s;
  r.Schema({}, s);
  const auto& schema = s.Schema;
  EXPECT_EQ(schema.version, 0);
  EXPECT_EQ(schema.description, "");
  EXPECT_EQ(schema.markdown_description,
            "A Valtorra VPS. Set `product_id` and `billing_cycle` to buy a new server with credit, "
            "or `server_id` to manage a server you already have. Destroying only removes it from "
            "the state: the API cannot cancel services, use MyValtorra for that. With a "
            "`vt_test_` key the purchase is simulated and nothing is created.");
  // The model and the schema name the same attributes in the same order.
  std::vector<std::string> fields;
  std::apply([&](const auto&... f) { (fields.push_back(f.name), ...); }, vpsModel::Fields());
  std::vector<std::string> attrs;
  for (const auto& a : schema.attributes) {
    attrs.push_back(a.name);
    EXPECT_FALSE(a.required || a.sensitive) << a.name;
    EXPECT_EQ(a.description, "") << a.name;
    EXPECT_FALSE(a.markdown_description.empty()) << a.name;
  }
  EXPECT_EQ(attrs, fields);
  EXPECT_EQ(schema.Find("simulated")->markdown_description,
            "True when the purchase was simulated (`vt_test_` key): no server exists.");
  EXPECT_EQ(schema.Find("config_options")->markdown_description,
            "Choices of the purchase, as `{ \"option id\" = choice id }` (see the "
            "`valtorra_catalog_product` data source). Options left out get the first choice.");
  const auto* sid = schema.Find("server_id");
  ASSERT_EQ(sid->plan_modifiers.size(), 2u);
  EXPECT_EQ(sid->plan_modifiers[0], tfplugin::UseStateForUnknown());
  EXPECT_EQ(sid->plan_modifiers[1], tfplugin::RequiresReplace());
  EXPECT_EQ(schema.Find("wait_minutes")->default_value->DefaultValue(), tfplugin::Value::Int64(30));
  for (const char* locked : {"product_id", "billing_cycle", "config_options", "promo_code"}) {
    ASSERT_EQ(schema.Find(locked)->plan_modifiers.size(), 1u) << locked;
    EXPECT_EQ(schema.Find(locked)->plan_modifiers[0]->Description(),
              "cannot change after the purchase");
  }
  EXPECT_EQ(schema.Find("billing_cycle")->string_validators[0]->Description(),
            "value must be one of: monthly, quarterly, semi_annually, annually, biennially, "
            "triennially");
  EXPECT_EQ(schema.Find("power_state")->string_validators[0]->Description(),
            "value must be one of: running, stopped");
  EXPECT_TRUE(schema.Find("reverse_dns")->plan_modifiers.empty());
  EXPECT_TRUE(schema.Find("simulated")->plan_modifiers.empty());
}

TEST(VPSValidateConfig, Combinations) {
  struct Case {
    const char* name;
    Int64 serverID, productID;
    String billing;
    std::vector<std::pair<std::string, bool>> errors;  // summary, at billing_cycle
  };
  const auto unknown = Int64::Unknown();
  const std::vector<Case> cases = {
      {"purchase", Int64::Null(), Int64::Of(5), String::Of("monthly"), {}},
      {"adoption", Int64::Of(7), Int64::Null(), String::Null(), {}},
      {"adoption with purchase settings", Int64::Of(7), Int64::Null(), String::Of("monthly"), {}},
      {"neither", Int64::Null(), Int64::Null(), String::Null(), {{"Missing settings", false}}},
      {"both", Int64::Of(7), Int64::Of(5), String::Of("monthly"),
       {{"Conflicting settings", false}}},
      {"both, no cycle", Int64::Of(7), Int64::Of(5), String::Null(),
       {{"Conflicting settings", false}, {"Missing billing cycle", true}}},
      {"no cycle", Int64::Null(), Int64::Of(5), String::Null(), {{"Missing billing cycle", true}}},
      {"unknown cycle", Int64::Null(), Int64::Of(5), String::Unknown(), {}},
      {"unknown server id", unknown, Int64::Of(5), String::Null(), {}},
      {"unknown product id", Int64::Null(), unknown, String::Null(), {}},
  };
  vpsResource r;
  tfplugin::SchemaResponse s;
  r.Schema({}, s);
  for (const auto& c : cases) {
    vpsModel m;
    m.ServerID = c.serverID;
    m.ProductID = c.productID;
    m.BillingCycle = c.billing;
    tfplugin::ValidateConfigRequest req;
    req.Config = tfplugin::Config(s.Schema.ObjectType(), tfplugin::ToValue(m));
    tfplugin::ValidateConfigResponse resp;
    r.ValidateConfig(req, resp);
    ASSERT_EQ(resp.Diagnostics.size(), c.errors.size()) << c.name;
    for (size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_EQ(resp.Diagnostics[i].summary, c.errors[i].first) << c.name;
      EXPECT_EQ(resp.Diagnostics[i].path.has_value(), c.errors[i].second) << c.name;
    }
  }
  const std::map<std::string, std::string> details = {
      {"Missing settings",
       "Set product_id and billing_cycle to buy a server, or server_id to manage an existing one."},
      {"Conflicting settings",
       "Set server_id to manage an existing server, or product_id to buy one, not both."},
      {"Missing billing cycle", "billing_cycle is required with product_id."},
  };
  vpsModel m;
  m.ServerID = Int64::Of(7);
  m.ProductID = Int64::Of(5);
  tfplugin::ValidateConfigRequest req;
  req.Config = tfplugin::Config(s.Schema.ObjectType(), tfplugin::ToValue(m));
  tfplugin::ValidateConfigResponse resp;
  r.ValidateConfig(req, resp);
  for (const auto& d : resp.Diagnostics) EXPECT_EQ(d.detail, details.at(d.summary));
  EXPECT_EQ(resp.Diagnostics[1].path, tfplugin::Path("billing_cycle"));
}

// ---- waitServer ----

TEST_F(VPSTest, WaitServerReadsEveryTwentySecondsUntilReady) {
  On("GET /v1/servers/77", {notFound(), notFound(), Data(serverJSON(77))});
  auto s = r.waitServer(common::Context::Background(), 77, 30min);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ID, 77);
  EXPECT_EQ(requestsTo("GET /v1/servers/77").size(), 3u);
  EXPECT_EQ(clock.Sleeps(), (std::vector<common::Duration>{20s, 20s}));
}

TEST_F(VPSTest, WaitServerReadiness) {
  struct Case {
    std::string status, power;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"active", "running", true}, {"active", "stopped", true}, {"active", "", true},
      {"active", "unknown", false}, {"suspended", "running", false}, {"Active", "running", false},
  };
  for (const auto& c : cases) {
    On("GET /v1/servers/77", {Data(serverJSON(77, c.status, c.power)), Data(serverJSON(77))});
    size_t before = clock.Sleeps().size();
    auto s = r.waitServer(common::Context::Background(), 77, 30min);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(clock.Sleeps().size() - before, c.ready ? 0u : 1u) << c.status << "/" << c.power;
  }
}

TEST_F(VPSTest, WaitServerGivesUpAfterTheBudget) {
  // Each read takes ten minutes of the budget.
  onRequest = [this] { clock.Advance(10min); };
  struct Case {
    int64_t minutes;
    std::string text;
  };
  for (const Case& c : {Case{30, "server 77 is not ready after 30m0s"},
                        Case{90, "server 77 is not ready after 1h30m0s"}}) {
    On("GET /v1/servers/77", {notFound()});
    auto s = r.waitServer(common::Context::Background(), 77, std::chrono::minutes(c.minutes));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error()->Text(), c.text);
  }
  for (auto d : clock.Sleeps()) EXPECT_EQ(d, 20s);

  // A server that shows but never gets ready is used as it is.
  On("GET /v1/servers/77", {Data(serverJSON(77, "pending", "unknown"))});
  auto s = r.waitServer(common::Context::Background(), 77, 30min);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Status, "pending");
}

TEST_F(VPSTest, WaitServerStopsOnOtherErrorsAndCancellation) {
  On("GET /v1/servers/77", {Fail(422, {{"code", "invalid"}, {"message", "no"}})});
  auto s = r.waitServer(common::Context::Background(), 77, 30min);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(client::HasCode(s.error(), "invalid"));
  EXPECT_EQ(api.Requests().size(), 1u);

  On("GET /v1/servers/77", {notFound()});
  auto ctx = common::Context::WithCancel(common::Context::Background());
  onRequest = [ctx] { ctx.Cancel(); };
  s = r.waitServer(ctx, 77, 30min);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(common::IsCanceled(s.error())) << s.error()->Text();
  EXPECT_TRUE(clock.Sleeps().empty());
}

// ---- Create ----

TEST_F(VPSTest, PurchaseReadyAtOnce) {
  On("POST /v1/services/purchase",
     {Data({{"order_id", 9}, {"invoice_id", 10}, {"service_id", 77}, {"action_id", "act-1"}})});
  On("GET /v1/servers/77", {Data(serverJSON(77))});
  On("GET /v1/servers/77/timezone", {Data({{"timezone", "UTC"}})});
  auto resp = create(purchasePlan());
  EXPECT_TRUE(resp.Diagnostics.empty());
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /v1/services/purchase", "GET /v1/servers/77",
                                               "GET /v1/servers/77",
                                               "GET /v1/servers/77/timezone"}));
  EXPECT_TRUE(clock.Sleeps().empty());

  auto purchase = requestsTo("POST /v1/services/purchase")[0];
  EXPECT_EQ(purchase.Json(), json::parse(R"({"product_id":5,"billing_cycle":"monthly",
                                             "config_options":{"12":34}})"));
  std::string key = purchase.Header("Idempotency-Key");
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

  vpsModel m = modelOf(resp.State);
  EXPECT_EQ(m.ID, String::Of("77"));
  EXPECT_EQ(m.ServerID, Int64::Of(77));
  EXPECT_EQ(m.OrderID, Int64::Of(9));
  EXPECT_EQ(m.InvoiceID, Int64::Of(10));
  EXPECT_EQ(m.Simulated, Bool::Of(false));
  EXPECT_EQ(m.Status, String::Of("active"));
  EXPECT_EQ(m.OperatingSystem, String::Of("Debian 12"));
  EXPECT_EQ(m.PowerState, String::Of("running"));
  EXPECT_EQ(m.Timezone, String::Of("UTC"));
  EXPECT_FALSE(resp.State.Raw().ContainsUnknown());
}

TEST_F(VPSTest, PurchaseWithPromoCodeAndNoOptions) {
  On("POST /v1/services/purchase", {Data({{"service_id", 77}})});
  On("GET /v1/servers/77", {Data(serverJSON(77))});
  On("GET /v1/servers/77/timezone", {noTimezone()});
  vpsModel plan = purchasePlan();
  plan.ConfigOptions = tfplugin::Map<Int64>::Null();
  plan.PromoCode = String::Of("SPRING");
  auto resp = create(plan);
  EXPECT_TRUE(resp.Diagnostics.empty());
  EXPECT_EQ(requestsTo("POST /v1/services/purchase")[0].Json(),
            json::parse(R"({"product_id":5,"billing_cycle":"monthly","promo_code":"SPRING"})"));
  vpsModel m = modelOf(resp.State);
  EXPECT_TRUE(m.OrderID.IsNull());
  EXPECT_TRUE(m.Timezone.IsNull());
}

TEST_F(VPSTest, PurchaseOutcomesWithoutAServer) {
  struct Case {
    const char* name;
    std::vector<Reply> purchase, action;
    std::vector<std::pair<Severity, std::string>> diags;
    bool saved;
  };
  const std::vector<Case> cases = {
      {"refused", {Fail(422, {{"code", "insufficient_credit"}})}, {},
       {{Severity::Error, "Could not buy the server"}}, false},
      {"simulated",
       {Reply{200, json{{"data", {{"action_id", "act-5"}, {"order_id", 9}}}}.dump(),
              {{"X-API-Simulated", "true"}}}},
       {}, {{Severity::Warning, "Simulated purchase"}}, true},
      {"no service id, no action", {Data({{"order_id", 9}, {"invoice_id", 10}})}, {},
       {{Severity::Error, "Purchase without a server"}}, false},
      {"no service id, action done", {Data({{"order_id", 9}, {"action_id", "act-1"}})},
       {Data({{"id", "act-1"}, {"status", "done"}})},
       {{Severity::Error, "Purchase without a server"}}, false},
      {"no service id, action failed", {Data({{"order_id", 9}, {"action_id", "act-1"}})},
       {Data({{"id", "act-1"}, {"status", "failed"}, {"result", {{"why", "stock"}}}})},
       {{Severity::Warning, "Purchase still in progress"},
        {Severity::Error, "Purchase without a server"}},
       false},
  };
  for (const auto& c : cases) {
    On("POST /v1/services/purchase", c.purchase);
    On("GET /v1/actions/act-1", c.action);
    size_t before = api.Requests().size();
    auto resp = create(purchasePlan());
    ASSERT_EQ(resp.Diagnostics.size(), c.diags.size()) << c.name;
    for (size_t i = 0; i < c.diags.size(); ++i) {
      EXPECT_EQ(resp.Diagnostics[i].severity, c.diags[i].first) << c.name;
      EXPECT_EQ(resp.Diagnostics[i].summary, c.diags[i].second) << c.name;
    }
    EXPECT_EQ(!resp.State.IsNull(), c.saved) << c.name;
    for (size_t i = before; i < api.Requests().size(); ++i)
      EXPECT_TRUE(api.Requests()[i].path.starts_with("/v1/services/") ||
                  api.Requests()[i].path.starts_with("/v1/actions/"))
          << c.name << ": " << api.Requests()[i].path;
  }
}

TEST_F(VPSTest, PurchaseOutcomeTexts) {
  On("POST /v1/services/purchase", {Data({{"order_id", 9}, {"invoice_id", 10}})});
  auto resp = create(purchasePlan());
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].detail,
            "The purchase was accepted (order 9, invoice 10) but the API did not give a server id. "
            "Check it in MyValtorra and import it with server_id.");

  On("POST /v1/services/purchase",
     {Reply{200, json{{"data", {{"action_id", "act-5"}, {"order_id", 9}}}}.dump(),
            {{"X-API-Simulated", "true"}}}});
  resp = create(purchasePlan());
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].detail,
            "The API key is a vt_test_ key: the purchase was simulated and no server exists.");
  vpsModel m = modelOf(resp.State);
  EXPECT_EQ(m.ID, String::Of("simulated-act-5"));
  EXPECT_EQ(m.ServerID, Int64::Of(0));
  EXPECT_EQ(m.Simulated, Bool::Of(true));
  EXPECT_EQ(m.OrderID, Int64::Of(9));
  EXPECT_TRUE(m.InvoiceID.IsNull());
  EXPECT_TRUE(m.Status.IsNull());
  EXPECT_TRUE(m.PowerState.IsNull());
  EXPECT_EQ(m.BillingCycle, String::Of("monthly"));
}

TEST_F(VPSTest, PurchaseNotReadyIsSavedWithAWarning) {
  On("POST /v1/services/purchase", {Data({{"order_id", 9}, {"service_id", 77}})});
  On("GET /v1/servers/77", {notFound()});
  vpsModel plan = purchasePlan();
  plan.WaitMinutes = Int64::Of(1);
  plan.Timezone = String::Of("Europe/Berlin");
  auto resp = create(plan);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Server not ready yet");
  EXPECT_EQ(resp.Diagnostics[0].detail,
            "server 77 is not ready after 1m0s It stays in the state; run terraform apply again "
            "later.");
  EXPECT_EQ(clock.Sleeps(), (std::vector<common::Duration>(4, 20s)));
  vpsModel m = modelOf(resp.State);
  EXPECT_EQ(m.ID, String::Of("77"));
  EXPECT_EQ(m.ServerID, Int64::Of(77));
  EXPECT_EQ(m.OrderID, Int64::Of(9));
  EXPECT_EQ(m.Simulated, Bool::Of(false));
  EXPECT_EQ(m.Timezone, String::Of("Europe/Berlin"));
  EXPECT_TRUE(m.PowerState.IsNull());
  EXPECT_TRUE(m.Status.IsNull());
  EXPECT_TRUE(m.AdditionalIPs.IsNull());
  EXPECT_FALSE(resp.State.Raw().ContainsUnknown());

  // A read that keeps failing ends the wait at once, and the server is kept.
  On("GET /v1/servers/77", {Reply{500, ""}});
  resp = create(purchasePlan());
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Server not ready yet");
  EXPECT_TRUE(resp.Diagnostics[0].detail.starts_with("Valtorra API error 500"));
  EXPECT_EQ(modelOf(resp.State).ServerID, Int64::Of(77));
}

TEST_F(VPSTest, ApplyFailuresWarnForAPurchaseAndFailAnAdoption) {
  On("POST /v1/services/purchase", {Data({{"service_id", 77}})});
  On("GET /v1/servers/77", {Data(serverJSON(77, "active", "stopped"))});
  On("POST /v1/servers/77/start", {Fail(422, {{"code", "locked"}, {"message", "busy"}})});
  On("GET /v1/servers/77/timezone", {noTimezone()});
  vpsModel plan = purchasePlan();
  plan.PowerState = String::Of("running");
  auto resp = create(plan);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Could not start the server");
  EXPECT_EQ(resp.Diagnostics[0].detail,
            "Valtorra API error 422 locked: busy The server is saved in the state; run terraform "
            "apply again.");
  vpsModel m = modelOf(resp.State);
  EXPECT_EQ(m.PowerState, String::Of("running"));  // the wanted value stays
  EXPECT_EQ(m.Status, String::Of("active"));

  vpsModel adopt = purchasePlan();
  adopt.ServerID = Int64::Of(77);
  adopt.ProductID = Int64::Null();
  adopt.BillingCycle = String::Null();
  adopt.ConfigOptions = tfplugin::Map<Int64>::Null();
  adopt.PowerState = String::Of("running");
  size_t purchases = requestsTo("POST /v1/services/purchase").size();
  resp = create(adopt);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Error);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Could not start the server");
  EXPECT_EQ(resp.Diagnostics[0].detail, "Valtorra API error 422 locked: busy");
  EXPECT_TRUE(resp.State.IsNull());
  EXPECT_EQ(requestsTo("POST /v1/services/purchase").size(), purchases);
}

TEST_F(VPSTest, AdoptionReadsOnceAndFailsWithoutTheServer) {
  vpsModel adopt = purchasePlan();
  adopt.ServerID = Int64::Of(77);
  adopt.ProductID = Int64::Null();
  On("GET /v1/servers/77", {notFound()});
  auto resp = create(adopt);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Could not read the server");
  EXPECT_TRUE(resp.State.IsNull());
  EXPECT_EQ(calls(), std::vector<std::string>{"GET /v1/servers/77"});

  On("GET /v1/servers/77", {Data(serverJSON(77))});
  On("GET /v1/servers/77/timezone", {Data({{"timezone", "UTC"}})});
  resp = create(adopt);
  EXPECT_TRUE(resp.Diagnostics.empty());
  vpsModel m = modelOf(resp.State);
  EXPECT_EQ(m.ID, String::Of("77"));
  EXPECT_TRUE(m.OrderID.IsNull());
  EXPECT_EQ(m.Simulated, Bool::Of(false));
}

TEST_F(VPSTest, UnconvertibleOptionsSendNothing) {
  vpsModel plan = purchasePlan();
  plan.ConfigOptions = tfplugin::Map<Int64>::Of({{"12", Int64::Null()}});
  auto resp = create(plan);
  EXPECT_TRUE(resp.Diagnostics.HasError());
  EXPECT_TRUE(resp.State.IsNull());
  EXPECT_TRUE(api.Requests().empty());
}

// ---- apply through Update ----

TEST_F(VPSTest, PowerStateChanges) {
  struct Case {
    std::string wanted, reported;
    std::string sent;  // empty: nothing sent
  };
  const std::vector<Case> cases = {
      {"running", "starting", ""},  {"running", "stopped", "start"},
      {"running", "unknown", "start"}, {"stopped", "running", "stop"},
      {"stopped", "stopping", ""},
  };
  On("GET /v1/actions/pa-1", {Data({{"id", "pa-1"}, {"status", "done"}})});
  for (const auto& c : cases) {
    On("GET /v1/servers/77", {Data(serverJSON(77, "active", c.reported))});
    On("POST /v1/servers/77/start", {Data({{"action_id", "pa-1"}})});
    On("POST /v1/servers/77/stop", {Data({{"action_id", "pa-1"}})});
    size_t before = api.Requests().size();
    vpsModel plan = seenState();
    plan.PowerState = String::Of(c.wanted);
    auto resp = update(plan, seenState());
    EXPECT_TRUE(resp.Diagnostics.empty()) << c.wanted << "/" << c.reported;
    std::vector<std::string> sent;
    for (size_t i = before; i < api.Requests().size(); ++i)
      if (api.Requests()[i].method == "POST") sent.push_back(api.Requests()[i].path);
    if (c.sent.empty()) {
      EXPECT_TRUE(sent.empty()) << c.wanted << "/" << c.reported;
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{"/v1/servers/77/" + c.sent});
    }
  }
}

TEST_F(VPSTest, PowerActionOutcomes) {
  On("GET /v1/servers/77", {Data(serverJSON(77, "active", "running"))});
  vpsModel plan = seenState();
  plan.PowerState = String::Of("stopped");

  // Already stopped: no diagnostic and no wait.
  On("POST /v1/servers/77/stop", {Fail(409, {{"code", "already_stopped"}})});
  auto resp = update(plan, seenState());
  EXPECT_TRUE(resp.Diagnostics.empty());
  EXPECT_TRUE(requestsTo("GET /v1/actions/pa-1").empty());

  // A simulated answer is not waited for.
  On("POST /v1/servers/77/stop",
     {Reply{200, json{{"data", {{"action_id", "pa-1"}}}}.dump(), {{"X-API-Simulated", "true"}}}});
  resp = update(plan, seenState());
  EXPECT_TRUE(resp.Diagnostics.empty());
  EXPECT_TRUE(requestsTo("GET /v1/actions/pa-1").empty());

  // An action that fails is a warning; the stop key is fresh each time.
  On("POST /v1/servers/77/stop", {Data({{"action_id", "pa-1"}})});
  On("GET /v1/actions/pa-1", {Data({{"id", "pa-1"}, {"status", "failed"}})});
  resp = update(plan, seenState());
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Power action not confirmed");
  EXPECT_EQ(modelOf(resp.State).PowerState, String::Of("stopped"));
  auto stops = requestsTo("POST /v1/servers/77/stop");
  ASSERT_EQ(stops.size(), 3u);
  EXPECT_NE(stops[1].Header("Idempotency-Key"), stops[2].Header("Idempotency-Key"));
}

TEST_F(VPSTest, UpdateOfWaitMinutesOnlyReadsTheServer) {
  On("GET /v1/servers/77", {Data(serverJSON(77))});
  vpsModel plan = seenState();
  plan.WaitMinutes = Int64::Of(45);
  plan.Simulated = Bool::Unknown();  // computed without modifier: unknown in the plan
  plan.ID = String::Unknown();
  auto resp = update(plan, seenState());
  EXPECT_TRUE(resp.Diagnostics.empty());
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /v1/servers/77", "GET /v1/servers/77"}));
  vpsModel m = modelOf(resp.State);
  EXPECT_EQ(m.WaitMinutes, Int64::Of(45));
  EXPECT_EQ(m.ID, String::Of("77"));
  EXPECT_EQ(m.Simulated, Bool::Of(false));
  EXPECT_EQ(m.OrderID, Int64::Of(9));
  EXPECT_EQ(m.Name, String::Of("web-1"));
}

TEST_F(VPSTest, TimezoneAndReverseDNSChanges) {
  On("GET /v1/servers/77", {Data(serverJSON(77))});
  On("PUT /v1/servers/77/timezone", {Data({{"action_id", "tz-1"}})});
  On("GET /v1/servers/77/reverse-dns",
     {Data({{"records",
             {{{"ip", "203.0.113.5"}, {"hostname", "web.example.com"}},
              {{"ip", "203.0.113.6"}, {"hostname", "old.example.com"}},
              {{"ip", "203.0.113.7"}, {"hostname", "keep.example.com"}}}}})});
  On("PUT /v1/servers/77/reverse-dns", {Data(nullptr)});

  vpsModel plan = seenState();
  plan.Timezone = String::Of("Europe/Berlin");
  plan.ReverseDNS = tfplugin::Map<String>::From(std::map<std::string, std::string>{
      {"203.0.113.5", "web.example.com"}, {"203.0.113.6", ""}});
  auto resp = update(plan, seenState());
  EXPECT_TRUE(resp.Diagnostics.empty());
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "GET /v1/servers/77", "PUT /v1/servers/77/timezone",
                         "GET /v1/servers/77/reverse-dns", "PUT /v1/servers/77/reverse-dns",
                         "GET /v1/servers/77"}));
  EXPECT_EQ(requestsTo("PUT /v1/servers/77/timezone")[0].Json(),
            json::parse(R"({"timezone":"Europe/Berlin"})"));
  EXPECT_EQ(requestsTo("PUT /v1/servers/77/reverse-dns")[0].Json(),
            json::parse(R"({"records":[{"ip":"203.0.113.6","hostname":""}]})"));

  // Everything already right: nothing is sent.
  vpsModel prior = seenState();
  prior.Timezone = String::Of("Europe/Berlin");
  plan.ReverseDNS = tfplugin::Map<String>::From(
      std::map<std::string, std::string>{{"203.0.113.5", "web.example.com"}});
  size_t before = api.Requests().size();
  resp = update(plan, prior);
  EXPECT_TRUE(resp.Diagnostics.empty());
  for (size_t i = before; i < api.Requests().size(); ++i)
    EXPECT_EQ(api.Requests()[i].method, "GET");
}

TEST_F(VPSTest, UpdateErrorsStayErrors) {
  On("GET /v1/servers/77", {Data(serverJSON(77))});
  On("GET /v1/servers/77/reverse-dns", {Fail(422, {{"code", "nope"}})});
  On("PUT /v1/servers/77/timezone", {Fail(422, {{"code", "bad_timezone"}})});
  vpsModel plan = seenState();
  plan.Timezone = String::Of("Mars/Olympus");
  plan.ReverseDNS = tfplugin::Map<String>::From(
      std::map<std::string, std::string>{{"203.0.113.5", "x.example.com"}});
  auto resp = update(plan, seenState());
  ASSERT_EQ(resp.Diagnostics.size(), 2u);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Could not change the time zone");
  EXPECT_EQ(resp.Diagnostics[1].summary, "Could not read the reverse DNS");
  EXPECT_TRUE(resp.Diagnostics.HasError());
  EXPECT_TRUE(requestsTo("PUT /v1/servers/77/reverse-dns").empty());
  EXPECT_EQ(requestsTo("GET /v1/servers/77").size(), 2u);  // still refreshed

  On("GET /v1/servers/77", {notFound()});
  resp = update(seenState(), seenState());
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Error);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Could not read the server");
}

TEST_F(VPSTest, SimulatedResourceNeverCallsTheAPI) {
  vpsModel sim = purchasePlan();
  fillUnknownVPS(sim);
  sim.ID = String::Of("simulated-act-5");
  sim.ServerID = Int64::Of(0);
  sim.Simulated = Bool::Of(true);

  auto rresp = read(sim);
  EXPECT_TRUE(rresp.Diagnostics.empty());
  EXPECT_EQ(rresp.State.Raw(), stateOf(sim).Raw());

  vpsModel plan = sim;
  plan.PowerState = String::Of("stopped");
  plan.ID = String::Unknown();
  plan.Simulated = Bool::Unknown();
  auto uresp = update(plan, sim);
  EXPECT_TRUE(uresp.Diagnostics.empty());
  vpsModel m = modelOf(uresp.State);
  EXPECT_EQ(m.PowerState, String::Of("stopped"));
  EXPECT_EQ(m.ID, String::Of("simulated-act-5"));
  EXPECT_EQ(m.Simulated, Bool::Of(true));

  tfplugin::DeleteRequest dreq;
  dreq.State = stateOf(sim);
  tfplugin::DeleteResponse dresp;
  r.Delete(dreq, dresp);
  EXPECT_TRUE(dresp.Diagnostics.empty());
  EXPECT_TRUE(api.Requests().empty());
}

// ---- Read ----

TEST_F(VPSTest, ReadFillsFactsAndSettings) {
  On("GET /v1/servers/77", {Data(serverJSON(77, "suspended", "stopping"))});
  On("GET /v1/servers/77/timezone", {Data({{"timezone", ""}})});
  On("GET /v1/servers/77/reverse-dns",
     {Data({{"records", {{{"ip", "203.0.113.5"}, {"hostname", "new.example.com"}},
                         {{"ip", "203.0.113.9"}, {"hostname", "other.example.com"}}}}})});
  vpsModel state = seenState();
  state.ID = String::Of("0077");
  state.ServerID = Int64::Null();
  state.WaitMinutes = Int64::Null();
  state.Simulated = Bool::Null();
  state.ReverseDNS = tfplugin::Map<String>::From(std::map<std::string, std::string>{
      {"203.0.113.5", "old.example.com"}, {"203.0.113.6", "gone.example.com"}});
  auto resp = read(state);
  EXPECT_TRUE(resp.Diagnostics.empty());
  vpsModel m = modelOf(resp.State);
  EXPECT_EQ(m.ServerID, Int64::Of(77));
  EXPECT_EQ(m.Status, String::Of("suspended"));
  EXPECT_EQ(m.PowerState, String::Of("stopped"));
  EXPECT_TRUE(m.Timezone.IsNull());
  EXPECT_EQ(m.ReverseDNS, tfplugin::Map<String>::From(std::map<std::string, std::string>{
                              {"203.0.113.5", "new.example.com"}, {"203.0.113.6", ""}}));
  EXPECT_EQ(m.WaitMinutes, Int64::Of(30));
  EXPECT_EQ(m.Simulated, Bool::Of(false));
}

TEST_F(VPSTest, ReadPowerStateWithoutNormalForm) {
  struct Case {
    String prior;
    std::string reported, want;
  };
  const std::vector<Case> cases = {
      {String::Of("stopped"), "unknown", "stopped"},
      {String::Null(), "unknown", "unknown"},
      {String::Of(""), "rebuilding", "rebuilding"},
      {String::Of("stopped"), "restarting", "running"},
  };
  On("GET /v1/servers/77/timezone", {Fail(422, {{"code", "nope"}})});  // keeps the prior one
  for (const auto& c : cases) {
    On("GET /v1/servers/77", {Data(serverJSON(77, "active", c.reported))});
    vpsModel state = seenState();
    state.PowerState = c.prior;
    auto resp = read(state);
    EXPECT_TRUE(resp.Diagnostics.empty());
    vpsModel m = modelOf(resp.State);
    EXPECT_EQ(m.PowerState, String::Of(c.want)) << c.reported;
    EXPECT_EQ(m.Timezone, String::Of("UTC"));
  }
}

TEST_F(VPSTest, ReadOfAMissingServer) {
  vpsModel notSeen = seenState();  // bought, saved before the server showed
  for (String* v : {&notSeen.Name, &notSeen.Status, &notSeen.Product, &notSeen.IP,
                    &notSeen.OperatingSystem, &notSeen.Location, &notSeen.NextDueDate,
                    &notSeen.PowerState, &notSeen.Timezone})
    *v = String::Null();
  notSeen.AdditionalIPs = tfplugin::List<String>::Null();
  vpsModel imported = notSeen;
  imported.ProductID = Int64::Null();
  imported.BillingCycle = String::Null();

  struct Case {
    const char* name;
    vpsModel state;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"seen before", seenState(), false},
      {"imported, never read", imported, false},
      {"bought, never seen", notSeen, true},
  };
  On("GET /v1/servers/77", {notFound()});
  for (const auto& c : cases) {
    auto resp = read(c.state);
    if (!c.kept) {
      EXPECT_TRUE(resp.Diagnostics.empty()) << c.name;
      EXPECT_TRUE(resp.State.IsNull()) << c.name;
      continue;
    }
    EXPECT_EQ(resp.State.Raw(), stateOf(c.state).Raw()) << c.name;
    ASSERT_EQ(resp.Diagnostics.size(), 1u) << c.name;
    EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
    EXPECT_EQ(resp.Diagnostics[0].summary, "Server not in the account yet");
    EXPECT_NE(resp.Diagnostics[0].detail.find("terraform state rm"), std::string::npos);
    EXPECT_NE(resp.Diagnostics[0].detail.find("tofu state rm"), std::string::npos);
  }

  // The next apply of the kept server does not fail while it is still missing,
  // and does not buy again.
  vpsModel plan = notSeen;
  plan.Timezone = String::Of("Europe/Berlin");
  plan.Name = String::Unknown();
  plan.Status = String::Unknown();
  auto uresp = update(plan, notSeen);
  ASSERT_EQ(uresp.Diagnostics.size(), 1u);
  EXPECT_EQ(uresp.Diagnostics[0].severity, Severity::Warning);
  vpsModel kept = modelOf(uresp.State);
  EXPECT_EQ(kept.ID, String::Of("77"));
  EXPECT_TRUE(kept.Status.IsNull());  // still marked as never seen
  EXPECT_EQ(kept.Timezone, String::Of("Europe/Berlin"));
  EXPECT_FALSE(uresp.State.Raw().ContainsUnknown());
  for (const auto& call : calls()) EXPECT_EQ(call, "GET /v1/servers/77");

  // Once it shows, the update finishes the settings.
  On("GET /v1/servers/77", {Data(serverJSON(77))});
  On("PUT /v1/servers/77/timezone", {Data({{"action_id", "tz-1"}})});
  uresp = update(plan, notSeen);
  EXPECT_TRUE(uresp.Diagnostics.empty());
  EXPECT_EQ(requestsTo("PUT /v1/servers/77/timezone").size(), 1u);
  EXPECT_EQ(modelOf(uresp.State).Status, String::Of("active"));
}

TEST_F(VPSTest, ReadFailuresAndBadIDs) {
  On("GET /v1/servers/77", {Reply{500, ""}});
  auto resp = read(seenState());
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Could not read the server");
  EXPECT_EQ(resp.State.Raw(), stateOf(seenState()).Raw());
  EXPECT_EQ(requestsTo("GET /v1/servers/77").size(), 5u);  // Do's retries

  vpsModel bad = seenState();
  bad.ID = String::Of("web-1");
  resp = read(bad);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Invalid id");
  EXPECT_EQ(resp.Diagnostics[0].detail, "The server id must be a number, got web-1");
}

// ---- Delete and import ----

TEST_F(VPSTest, DeleteOnlyForgetsWithAWarning) {
  tfplugin::DeleteRequest req;
  req.State = stateOf(seenState());
  tfplugin::DeleteResponse resp;
  r.Delete(req, resp);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Server kept in the account");
  EXPECT_EQ(resp.Diagnostics[0].detail,
            std::string("The API cannot cancel services, so this only removed it from the "
                        "Terraform state. It is still in your account and keeps renewing. To "
                        "cancel it, use MyValtorra (") +
                build::kPortalURL + ").");
  EXPECT_TRUE(api.Requests().empty());
}

TEST_F(VPSTest, ImportNormalisesTheID) {
  struct Case {
    std::string id;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"0042", 42}, {"+7", 7}, {"-3", -3}, {"12345", 12345},
      {"12a", std::nullopt}, {"", std::nullopt}, {" 42", std::nullopt}, {"+-4", std::nullopt},
      {"+", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    tfplugin::ImportStateRequest req;
    req.ID = c.id;
    tfplugin::ImportStateResponse resp;
    resp.State = tfplugin::State(type, tfplugin::Value::Null());
    r.ImportState(req, resp);
    if (!c.want) {
      ASSERT_EQ(resp.Diagnostics.size(), 1u) << c.id;
      EXPECT_EQ(resp.Diagnostics[0].summary, "Invalid import id");
      EXPECT_EQ(resp.Diagnostics[0].detail, "Use the server id, a number, such as 12345.");
      continue;
    }
    EXPECT_TRUE(resp.Diagnostics.empty()) << c.id;
    vpsModel m = modelOf(resp.State);
    EXPECT_EQ(m.ID, String::Of(std::to_string(*c.want)));
    EXPECT_EQ(m.ServerID, Int64::Of(*c.want));
    EXPECT_EQ(m.WaitMinutes, Int64::Of(30));
    EXPECT_EQ(m.Simulated, Bool::Of(false));
    EXPECT_TRUE(m.ProductID.IsNull());
    EXPECT_TRUE(m.ReverseDNS.IsNull());
  }
  EXPECT_TRUE(api.Requests().empty());
}

TEST_F(VPSTest, ConfigureChecksPermissions) {
  c->Token = client::Token{.Permissions = {"vps:read"}};
  vpsResource fresh;
  tfplugin::ConfigureRequest req;
  req.ProviderData = c;
  tfplugin::ConfigureResponse resp;
  fresh.Configure(req, resp);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_NE(resp.Diagnostics[0].detail.find("have vps:write, which valtorra_vps needs"),
            std::string::npos);

  vpsResource unconfigured;
  tfplugin::ConfigureResponse none;
  unconfigured.Configure({}, none);
  EXPECT_TRUE(none.Diagnostics.empty());
}

}  // namespace
}  // namespace provider
