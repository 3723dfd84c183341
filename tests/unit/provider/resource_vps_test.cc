/*
 * Drives the VPS resource against a fake API and a fake clock. It covers the helpers that
 * normalise power states, work out the wait budget and fill the model, then the schema and config
 * checks, the wait loop, Create for purchases and adoptions, Update applying power, time zone and
 * reverse DNS, and finally Read, Delete, ImportState and Configure. Each `ResourceDriver` scripts
 * replies per "METHOD path" through `api.On`, reuses the last reply once a list runs out, and
 * records every request; its clock records sleeps instead of sleeping. Tests that loop over cases
 * on one driver register their replies again each round and count requests or sleeps from a
 * `before` mark. The builder functions at the top supply the purchase plan, the refreshed state
 * and the reply bodies that the tests share.
 */
#include "internal/provider/resource_vps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/build_settings.h"
#include "internal/provider/helpers.h"
#include "tests/unit/provider/driver.h"

namespace provider {
namespace {

using namespace std::chrono_literals;
using testing::Data;
using testing::Fail;
using testing::ModelMatchesSchema;
using testing::Recorded;
using testing::Reply;
using testing::ResourceDriver;
using nlohmann::json;
using tfplugin::Bool;
using tfplugin::Int64;
using tfplugin::Severity;
using tfplugin::String;

// Body of a server read with fixed facts. With the default status and power the server counts as
// ready for `waitServer`; tests pass other values to keep it waiting or to check how power states
// map.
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
// A 404 with code not_found. The wait loop reads this as the server not showing yet and keeps
// polling; Read and adoption treat it as the server being absent.
Reply notFound() { return Fail(404, {{"code", "not_found"}, {"message", "no such server"}}); }
// A time zone answer whose zone is null. Create then stores a null Timezone instead of a value.
Reply noTimezone() { return Data({{"timezone", nullptr}, {"available", json::array()}}); }

// The reverse DNS answer of server 77 for one address.
Reply namesOf(const std::string& ip, const std::string& host) {
  return Data({{"records", {{{"ip", ip}, {"hostname", host}}}}});
}
// Builds a known reverse_dns map from plain address-to-host pairs.
tfplugin::Map<String> names(std::map<std::string, std::string> entries) {
  return tfplugin::Map<String>::From(entries);
}
// A 200 answer carrying the X-API-Simulated header. Power and settings writes answered this way
// give a "Simulated change" warning, and their action is never polled.
Reply simulatedReply(json data) {
  return Reply{200, json{{"data", std::move(data)}}.dump(), {{"X-API-Simulated", "true"}}};
}

// Marks every computed attribute unknown, as the plan of a new resource has them. Create must then
// turn each one into a known or null value, which the tests check with ContainsUnknown.
void setFactsUnknown(vpsModel& m) {
  for (String* v : {&m.ID, &m.Name, &m.Status, &m.Product, &m.IP, &m.OperatingSystem, &m.Location,
                    &m.NextDueDate})
    *v = String::Unknown();
  for (Int64* v : {&m.VCPU, &m.RAMGB, &m.DiskGB, &m.OrderID, &m.InvoiceID}) *v = Int64::Unknown();
  m.AdditionalIPs = tfplugin::List<String>::Unknown();
  // The plan leaves the price unknown when it cannot read it; a test that plans one sets it.
  m.PurchasePrice = tfplugin::Float64::Unknown();
  m.PurchaseCurrency = String::Unknown();
  m.AmountCharged = tfplugin::Float64::Unknown();
  m.Simulated = Bool::Unknown();
}

// The plan of a new purchase that leaves power state and time zone out.
vpsModel purchasePlan() {
  vpsModel m;
  setFactsUnknown(m);
  // With server_id unknown and product_id set, the config counts as a purchase; ValidateConfig
  // accepts an unknown server id without a conflict.
  m.ServerID = Int64::Unknown();
  m.ProductID = Int64::Of(5);
  m.BillingCycle = String::Of("monthly");
  // Keys are option ids as strings and values are choice ids; the purchase body sends them as an
  // object, as checked in PurchaseReadyAtOnce.
  m.ConfigOptions = tfplugin::Map<Int64>::From(std::map<std::string, int64_t>{{"12", 34}});
  // An empty promo code is left out of the purchase body, which PurchaseReadyAtOnce checks against
  // the exact JSON sent.
  m.PromoCode = String::Of("");
  m.PowerState = String::Unknown();
  m.Timezone = String::Unknown();
  // Thirty minutes is also the schema default and the fallback of `wait`.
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
  // A server with only id and status gives empty strings, empty lists and a null due date for the
  // other facts, the same values a refresh writes for such a server.
  fillVPS(m, client::Server{.ID = 77, .Status = "active"});
  // Order and invoice ids come only from a purchase answer; an adoption or import leaves them
  // null.
  m.OrderID = Int64::Of(9);
  m.InvoiceID = Int64::Of(10);
  m.Simulated = Bool::Of(false);
  return m;
}

// gtest builds a fresh fixture for each TEST_F, so requests, replies and sleeps never carry over
// between tests, only between the cases inside one test.
class VPSTest : public ::testing::Test {
 protected:
  ResourceDriver<vpsResource, vpsModel> d;
};

// ---- small pieces ----

TEST(NormPower, NormalForms) {
  // Only exact lowercase forms map: transitional states go to the state they lead to, and anything
  // else, including other capitalisation and the empty string, gives nullopt so the caller has to
  // choose another value.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"running", "running"}, {"starting", "running"}, {"restarting", "running"},
      {"stopped", "stopped"}, {"stopping", "stopped"}, {"unknown", std::nullopt},
      {"", std::nullopt},     {"Running", std::nullopt}, {"suspended", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normPower(in), want) << in;
}

TEST(Wait, BudgetFromWaitMinutes) {
  // A positive minute count is used as it is; zero, a negative count or null fall back to 30
  // minutes.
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
  // The budget for the largest count has to stay a long positive span instead of wrapping; more
  // than a year is the bound checked.
  EXPECT_GT(wait(huge), std::chrono::hours(24 * 365));
}

// fillVPS copies the server facts and leaves alone the settings and purchase ids it has no source
// for, which stay unknown here.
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
  // Additional addresses keep the order the API gives; they are not sorted.
  EXPECT_EQ(m.AdditionalIPs, listOfStrings({"b", "a"}));
  EXPECT_EQ(m.OperatingSystem, String::Of("Debian 12"));
  EXPECT_EQ(m.Location, String::Of(""));  // empty, not null
  EXPECT_EQ(m.VCPU, Int64::Of(2));
  EXPECT_EQ(m.RAMGB, Int64::Of(4));
  EXPECT_EQ(m.DiskGB, Int64::Of(80));
  EXPECT_EQ(m.NextDueDate, String::Of("2025-02-03"));
  EXPECT_TRUE(m.PowerState.IsUnknown());
  EXPECT_TRUE(m.OrderID.IsUnknown());

  // Second pass: an empty OS version gives the name alone with no trailing space, an empty address
  // list gives a known empty list instead of null, and an absent or empty due date both give null.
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

// fillUnknownVPS turns each attribute still unknown into null, except Simulated, which becomes
// false; known values such as the time zone and product stay.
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

// No attribute is required or sensitive and all of them use markdown descriptions only; which of
// server_id and product_id must be set is enforced by ValidateConfig instead.
TEST(VPSSchema, ShapeAndTexts) {
  vpsResource r;
  const tfplugin::Schema schema = testing::SchemaOf(r);
  EXPECT_TRUE(ModelMatchesSchema<vpsModel>(schema));
  EXPECT_EQ(schema.version, 0);
  EXPECT_EQ(schema.description, "");
  EXPECT_EQ(schema.markdown_description,
            "A Valtorra VPS. Set `product_id` and `billing_cycle` to buy a new server with credit, "
            "or `server_id` to manage a server you already have. Destroying only removes it from "
            "the state: the API cannot cancel services, use MyValtorra for that. With a "
            "`vt_test_` key the purchase is simulated and nothing is created. Terraform saves a "
            "server only when the provider's call returns: if the provider is killed during a "
            "purchase or the wait for its server (SIGKILL, or a second Ctrl-C, which makes the "
            "host exit at once), the server is in no state. The next plan names it, and the next "
            "apply of the same configuration in the same working directory takes it over instead "
            "of buying again.");
  for (const auto& a : schema.attributes) {
    EXPECT_FALSE(a.required || a.sensitive) << a.name;
    EXPECT_EQ(a.description, "") << a.name;
    EXPECT_FALSE(a.markdown_description.empty()) << a.name;
  }
  EXPECT_EQ(schema.Find("simulated")->markdown_description,
            "True when the purchase was simulated (`vt_test_` key): no server exists.");
  EXPECT_EQ(schema.Find("config_options")->markdown_description,
            "Choices of the purchase, as `{ \"option id\" = choice id }` (see the "
            "`valtorra_catalog_product` data source). Options left out get the option's default "
            "choice (`default_choice_id`).");
  const auto* sid = schema.Find("server_id");
  // Order matters: the state value replaces an unknown plan value first, then a changed server id
  // forces replacement.
  ASSERT_EQ(sid->plan_modifiers.size(), 2u);
  EXPECT_EQ(sid->plan_modifiers[0], tfplugin::UseStateForUnknown());
  EXPECT_EQ(sid->plan_modifiers[1], tfplugin::RequiresReplace());
  EXPECT_EQ(schema.Find("wait_minutes")->default_value->DefaultValue(), tfplugin::Value::Int64(30));
  // Each purchase input has exactly one modifier, which refuses a new value once the server is
  // bought.
  for (const char* locked : {"product_id", "billing_cycle", "config_options", "promo_code"}) {
    ASSERT_EQ(schema.Find(locked)->plan_modifiers.size(), 1u) << locked;
    EXPECT_EQ(schema.Find(locked)->plan_modifiers[0]->Description(),
              "cannot change after the purchase");
    EXPECT_EQ(schema.Find(locked)->plan_modifiers[0]->Rule(),
              "Only used for the purchase: once bought, the plan refuses a new value (\"Cannot "
              "change after the purchase\"), since it would buy a second service while the first "
              "keeps running.")
        << locked;
  }
  EXPECT_EQ(schema.Find("billing_cycle")->string_validators[0]->Description(),
            "value must be one of: monthly, quarterly, semi_annually, annually, biennially, "
            "triennially");
  EXPECT_EQ(schema.Find("power_state")->string_validators[0]->Description(),
            "value must be one of: running, stopped");
  // The single reverse_dns modifier is exercised directly in VPSReverseDNSPlan.
  EXPECT_EQ(schema.Find("reverse_dns")->plan_modifiers.size(), 1u);
  // Without a modifier, simulated is unknown in every update plan, and Update must fill it from
  // the prior state.
  EXPECT_TRUE(schema.Find("simulated")->plan_modifiers.empty());
}

// Each case lists the expected diagnostics in order, as a summary and whether it is attached to
// the billing_cycle path.
TEST(VPSValidateConfig, Combinations) {
  struct Case {
    const char* name;
    Int64 serverID, productID;
    String billing;
    std::vector<std::pair<std::string, bool>> errors;  // summary, at billing_cycle
  };
  // An unknown value may still become set, so checks involving it are skipped: an unknown id
  // raises no conflict and an unknown cycle raises no missing cycle.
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
  // The schema is read once only to get the object type for building each config value.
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
  // The detail text for each summary. With server and product set and no cycle both errors appear,
  // the conflict first and then the missing cycle at its path.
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
  d.api.On("GET /v1/servers/77", {notFound(), notFound(), Data(serverJSON(77))});
  auto s = d.r.waitServer(common::Context::Background(), 77, 30min);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ID, 77);
  EXPECT_EQ(d.api.RequestsTo("GET /v1/servers/77").size(), 3u);
  EXPECT_EQ(d.clock.Sleeps(), (std::vector<common::Duration>{20s, 20s}));
}

// Ready means a status of exactly "active" and a power state that is empty or normalises;
// otherwise one 20 s sleep comes before the second, ready reply.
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
    d.api.On("GET /v1/servers/77", {Data(serverJSON(77, c.status, c.power)), Data(serverJSON(77))});
    // The fixture driver is shared by all cases, so sleeps are counted from this mark.
    size_t before = d.clock.Sleeps().size();
    auto s = d.r.waitServer(common::Context::Background(), 77, 30min);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(d.clock.Sleeps().size() - before, c.ready ? 0u : 1u) << c.status << "/" << c.power;
  }
}

TEST_F(VPSTest, WaitServerGivesUpAfterTheBudget) {
  // Each read takes ten minutes of the budget.
  d.api.OnRequest([this](const Recorded&) { d.clock.Advance(10min); });
  struct Case {
    int64_t minutes;
    std::string text;
  };
  // The error names the server and the budget, written as hours, minutes and seconds.
  for (const Case& c : {Case{30, "server 77 is not ready after 30m0s"},
                        Case{90, "server 77 is not ready after 1h30m0s"}}) {
    d.api.On("GET /v1/servers/77", {notFound()});
    auto s = d.r.waitServer(common::Context::Background(), 77, std::chrono::minutes(c.minutes));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error()->Text(), c.text);
  }
  // Every recorded sleep is the full 20 s, none cut short to fit what is left of the budget.
  for (auto d : d.clock.Sleeps()) EXPECT_EQ(d, 20s);

  // A server that shows but never gets ready is used as it is.
  d.api.On("GET /v1/servers/77", {Data(serverJSON(77, "pending", "unknown"))});
  auto s = d.r.waitServer(common::Context::Background(), 77, 30min);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Status, "pending");
}

// Any error other than not_found ends the wait after one request. The second part cancels the
// context during the first read, so the loop stops with a cancellation error before its first
// sleep.
TEST_F(VPSTest, WaitServerStopsOnOtherErrorsAndCancellation) {
  d.api.On("GET /v1/servers/77", {Fail(422, {{"code", "invalid"}, {"message", "no"}})});
  auto s = d.r.waitServer(common::Context::Background(), 77, 30min);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(client::HasCode(s.error(), "invalid"));
  EXPECT_EQ(d.api.Requests().size(), 1u);

  d.api.On("GET /v1/servers/77", {notFound()});
  auto ctx = common::Context::WithCancel(common::Context::Background());
  d.api.OnRequest([ctx](const Recorded&) { ctx.Cancel(); });
  s = d.r.waitServer(ctx, 77, 30min);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(common::IsCanceled(s.error())) << s.error()->Text();
  EXPECT_TRUE(d.clock.Sleeps().empty());
}

// ---- Create ----

TEST_F(VPSTest, PurchaseReadyAtOnce) {
  d.api.On("POST /v1/services/purchase", {Data({{"order_id", 9},
                                                {"invoice_id", 10},
                                                {"service_id", 77},
                                                {"action_id", "act-1"}})});
  d.api.On("GET /v1/servers/77", {Data(serverJSON(77))});
  d.api.On("GET /v1/servers/77/timezone", {Data({{"timezone", "UTC"}})});
  auto resp = d.Create(purchasePlan());
  EXPECT_TRUE(resp.Diagnostics.empty());
  EXPECT_EQ(d.api.Calls(),
            (std::vector<std::string>{"POST /v1/services/purchase", "GET /v1/servers/77",
                                      "GET /v1/servers/77", "GET /v1/servers/77/timezone"}));
  EXPECT_TRUE(d.clock.Sleeps().empty());

  auto purchase = d.api.RequestsTo("POST /v1/services/purchase")[0];
  EXPECT_EQ(purchase.Json(), json::parse(R"({"product_id":5,"billing_cycle":"monthly",
                                             "config_options":{"12":34}})"));
  // The idempotency key is 32 lowercase hexadecimal characters.
  std::string key = purchase.Header("Idempotency-Key");
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

  vpsModel m = d.ModelOf(resp.State);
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

// The plan's price is what the host holds the state to; the charge goes beside it.
TEST_F(VPSTest, PurchaseKeepsThePlannedPriceAndRecordsTheCharge) {
  // Expected state values after the purchase: planned price kept, charge recorded, currency, and
  // whether a warning appears.
  struct Case {
    const char* name;
    tfplugin::Float64 planned;
    tfplugin::String plannedCurrency;
    json answer;
    double price, charged;
    std::string currency;
    bool warned;
  };
  // A gap of a cent or more warns (6.99 planned, 7 charged); 6.994 is under a cent from 6.99 and
  // passes silently. When the plan did not know the price, the charge fills both price and amount.
  // The warning prints amounts with two decimals.
  const std::vector<Case> cases = {
      {"charged as planned", tfplugin::Float64::Of(6.99), String::Of("EUR"),
       {{"amount", 6.99}, {"currency", "EUR"}}, 6.99, 6.99, "EUR", false},
      {"rounded differently", tfplugin::Float64::Of(6.99), String::Of("EUR"),
       {{"amount", 7}, {"currency", "EUR"}}, 6.99, 7, "EUR", true},
      {"less than a cent apart", tfplugin::Float64::Of(6.99), String::Of("EUR"),
       {{"amount", 6.994}, {"currency", "EUR"}}, 6.99, 6.994, "EUR", false},
      {"price unknown at plan", tfplugin::Float64::Unknown(), String::Unknown(),
       {{"amount", 4.5}, {"currency", "EUR"}}, 4.5, 4.5, "EUR", false},
  };
  for (const auto& c : cases) {
    // A fresh driver for each case, so one case's replies and logged requests cannot change the
    // next.
    ResourceDriver<vpsResource, vpsModel> d;
    json answer = c.answer;
    // Each answer gets a service id, so every case leads on to a server read and a saved state.
    answer["service_id"] = 77;
    d.api.On("POST /v1/services/purchase", {Data(answer)});
    d.api.On("GET /v1/servers/77", {Data(serverJSON(77))});
    d.api.On("GET /v1/servers/77/timezone", {noTimezone()});
    vpsModel plan = purchasePlan();
    plan.PurchasePrice = c.planned;
    plan.PurchaseCurrency = c.plannedCurrency;
    auto resp = d.Create(plan);
    EXPECT_EQ(resp.Paid, "server") << c.name;
    vpsModel m = d.ModelOf(resp.State);
    EXPECT_EQ(m.PurchasePrice, tfplugin::Float64::Of(c.price)) << c.name;
    EXPECT_EQ(m.AmountCharged, tfplugin::Float64::Of(c.charged)) << c.name;
    EXPECT_EQ(m.PurchaseCurrency, String::Of(c.currency)) << c.name;
    ASSERT_EQ(resp.Diagnostics.size(), c.warned ? 1u : 0u) << c.name;
    if (c.warned) {
      EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
      EXPECT_EQ(resp.Diagnostics[0].summary, "Charge differs from the plan");
      EXPECT_EQ(resp.Diagnostics[0].detail,
                "The purchase charged 7.00 EUR; the plan said 6.99 EUR. purchase_price keeps the "
                "planned amount, and amount_charged holds what was charged.");
    }
  }
}

// A null options map leaves config_options out of the body, and a non-empty promo code is sent. An
// answer without an order id leaves OrderID null, and a null zone leaves Timezone null.
TEST_F(VPSTest, PurchaseWithPromoCodeAndNoOptions) {
  d.api.On("POST /v1/services/purchase", {Data({{"service_id", 77}})});
  d.api.On("GET /v1/servers/77", {Data(serverJSON(77))});
  d.api.On("GET /v1/servers/77/timezone", {noTimezone()});
  vpsModel plan = purchasePlan();
  plan.ConfigOptions = tfplugin::Map<Int64>::Null();
  plan.PromoCode = String::Of("SPRING");
  auto resp = d.Create(plan);
  EXPECT_TRUE(resp.Diagnostics.empty());
  EXPECT_EQ(d.api.RequestsTo("POST /v1/services/purchase")[0].Json(),
            json::parse(R"({"product_id":5,"billing_cycle":"monthly","promo_code":"SPRING"})"));
  vpsModel m = d.ModelOf(resp.State);
  EXPECT_TRUE(m.OrderID.IsNull());
  EXPECT_TRUE(m.Timezone.IsNull());
}

// Purchases that yield no server id. A refusal is an error and saves nothing. A simulated answer
// warns and saves. Without a service id the result is an error; when an action id is given, the
// action is read first, and a failed action adds the "Purchase still in progress" warning before
// the error.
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
    d.api.On("POST /v1/services/purchase", c.purchase);
    d.api.On("GET /v1/actions/act-1", c.action);
    size_t before = d.api.Requests().size();
    auto resp = d.Create(purchasePlan());
    ASSERT_EQ(resp.Diagnostics.size(), c.diags.size()) << c.name;
    for (size_t i = 0; i < c.diags.size(); ++i) {
      EXPECT_EQ(resp.Diagnostics[i].severity, c.diags[i].first) << c.name;
      EXPECT_EQ(resp.Diagnostics[i].summary, c.diags[i].second) << c.name;
    }
    EXPECT_EQ(!resp.State.IsNull(), c.saved) << c.name;
    // Without a server id, no server endpoint is called: every request after the mark goes to the
    // services or actions paths.
    for (size_t i = before; i < d.api.Requests().size(); ++i)
      EXPECT_TRUE(d.api.Requests()[i].path.starts_with("/v1/services/") ||
                  d.api.Requests()[i].path.starts_with("/v1/actions/"))
          << c.name << ": " << d.api.Requests()[i].path;
  }
}

// The error detail names the order and invoice ids from the answer and points to importing by
// server_id.
TEST_F(VPSTest, PurchaseOutcomeTexts) {
  d.api.On("POST /v1/services/purchase", {Data({{"order_id", 9}, {"invoice_id", 10}})});
  auto resp = d.Create(purchasePlan());
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].detail,
            "The purchase was accepted (order 9, invoice 10) but the API did not give a server id. "
            "Check it in MyValtorra and import it with server_id.");

  d.api.On("POST /v1/services/purchase",
           {Reply{200, json{{"data", {{"action_id", "act-5"}, {"order_id", 9}}}}.dump(),
                  {{"X-API-Simulated", "true"}}}});
  resp = d.Create(purchasePlan());
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].detail,
            "The API key is a vt_test_ key: the purchase was simulated and no server exists.");
  vpsModel m = d.ModelOf(resp.State);
  // A simulated purchase is stored under "simulated-" plus the action id with server id 0; the
  // server facts and settings are null while the purchase inputs stay.
  EXPECT_EQ(m.ID, String::Of("simulated-act-5"));
  EXPECT_EQ(m.ServerID, Int64::Of(0));
  EXPECT_EQ(m.Simulated, Bool::Of(true));
  EXPECT_EQ(m.OrderID, Int64::Of(9));
  EXPECT_TRUE(m.InvoiceID.IsNull());
  EXPECT_TRUE(m.Status.IsNull());
  EXPECT_TRUE(m.PowerState.IsNull());
  EXPECT_EQ(m.BillingCycle, String::Of("monthly"));
}

// A server that never shows within a one-minute budget ends after four 20 s sleeps. It is still
// saved with its ids and the wanted time zone, with null facts and null power state, under a
// warning instead of an error.
TEST_F(VPSTest, PurchaseNotReadyIsSavedWithAWarning) {
  d.api.On("POST /v1/services/purchase", {Data({{"order_id", 9}, {"service_id", 77}})});
  d.api.On("GET /v1/servers/77", {notFound()});
  vpsModel plan = purchasePlan();
  plan.WaitMinutes = Int64::Of(1);
  plan.Timezone = String::Of("Europe/Berlin");
  auto resp = d.Create(plan);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Server not ready yet");
  EXPECT_EQ(resp.Diagnostics[0].detail,
            "server 77 is not ready after 1m0s. It stays in the state; apply again later.");
  EXPECT_EQ(d.clock.Sleeps(), (std::vector<common::Duration>(4, 20s)));
  vpsModel m = d.ModelOf(resp.State);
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
  d.api.On("GET /v1/servers/77", {Reply{500, ""}});
  resp = d.Create(purchasePlan());
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Server not ready yet");
  EXPECT_TRUE(resp.Diagnostics[0].detail.starts_with("Valtorra API error 500"));
  EXPECT_EQ(d.ModelOf(resp.State).ServerID, Int64::Of(77));
}

TEST_F(VPSTest, PurchaseInterruptedInFlightIsSeenThroughAndSaved) {
  // An interrupt while the purchase is answered: the API has bought the server, and the
  // state must get it, or the next apply buys another.
  auto ctx = common::Context::WithCancel(common::Context::Background());
  // Cancels as soon as the purchase is sent, so its answer arrives on a cancelled context.
  d.api.OnRequest([ctx](const Recorded& r) {
    if (r.method == "POST") ctx.Cancel();
  });
  d.api.On("POST /v1/services/purchase", {Data({{"order_id", 9}, {"service_id", 77}})});
  d.api.On("GET /v1/servers/77", {Data(serverJSON(77))});
  tfplugin::CreateRequest req;
  req.ctx = ctx;
  req.Plan = d.StateOf(purchasePlan());
  req.Config = req.Plan;
  tfplugin::CreateResponse resp;
  // The state starts as a typed null, as for a new resource.
  resp.State = tfplugin::State(d.type, tfplugin::Value::Null());
  d.r.Create(req, resp);

  // Only the purchase call is made and no read follows, yet the server id and order id from the
  // answer are saved under a "Server not ready yet" warning.
  EXPECT_EQ(d.api.Calls(), std::vector<std::string>{"POST /v1/services/purchase"});
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Server not ready yet");
  const vpsModel m = d.ModelOf(resp.State);
  EXPECT_EQ(m.ServerID, Int64::Of(77));
  EXPECT_EQ(m.OrderID, Int64::Of(9));
  EXPECT_FALSE(resp.State.Raw().ContainsUnknown());
}

TEST_F(VPSTest, PurchaseWithoutAClearAnswerIsAskedAgainWithTheSameKey) {
  // The first attempt may have bought the server before its answer was lost; only a repeat
  // with its key gets that answer. A refusal is clear and is not repeated.
  const Reply k503 = Fail(503, {{"code", "unavailable"}, {"message", "Try later."}});
  const Reply bought = Data({{"order_id", 9}, {"service_id", 77}});
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    size_t posts;
    bool saved;
  };
  // Five 503s outlast one round of the client's attempts, so the resource sends the purchase again
  // and the sixth post gets the answer. A 402 refusal is sent once and saves nothing.
  const Case cases[] = {
      {"5xx past the client's retries, then the answer", {k503, k503, k503, k503, k503, bought},
       6, true},
      {"a refusal", {Fail(402, {{"code", "insufficient_credit"}, {"message", "No credit."}})}, 1,
       false},
      // Rounds of the client's five attempts (15 s of back-off) 20 s apart, while the minute
      // of the budget lasts.
      {"5xx for the whole budget", {k503}, 15, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResourceDriver<vpsResource, vpsModel> t;
    t.api.On("POST /v1/services/purchase", c.replies);
    t.api.On("GET /v1/servers/77", {Data(serverJSON(77))});
    t.api.On("GET /v1/servers/77/timezone", {noTimezone()});
    vpsModel plan = purchasePlan();
    plan.WaitMinutes = Int64::Of(1);
    const auto resp = t.Create(plan);

    const auto posts = t.api.RequestsTo("POST /v1/services/purchase");
    ASSERT_EQ(posts.size(), c.posts);
    // Every repeat carries the first attempt's idempotency key.
    for (const Recorded& p : posts)
      EXPECT_EQ(p.Header("Idempotency-Key"), posts[0].Header("Idempotency-Key"));
    EXPECT_EQ(!resp.State.IsNull(), c.saved);
    if (c.saved) {
      EXPECT_EQ(t.ModelOf(resp.State).ServerID, Int64::Of(77));
    }
  }
}

// A start that fails after a purchase is a warning: the server is saved with the wanted power
// state and a detail asking to apply again. For an adoption the same failure is an error, nothing
// is saved, and no purchase is sent.
TEST_F(VPSTest, ApplyFailuresWarnForAPurchaseAndFailAnAdoption) {
  d.api.On("POST /v1/services/purchase", {Data({{"service_id", 77}})});
  d.api.On("GET /v1/servers/77", {Data(serverJSON(77, "active", "stopped"))});
  d.api.On("POST /v1/servers/77/start", {Fail(422, {{"code", "locked"}, {"message", "busy"}})});
  d.api.On("GET /v1/servers/77/timezone", {noTimezone()});
  vpsModel plan = purchasePlan();
  plan.PowerState = String::Of("running");
  auto resp = d.Create(plan);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Could not start the server");
  EXPECT_EQ(resp.Diagnostics[0].detail,
            "Valtorra API error 422 locked: busy The server is saved in the state; apply again.");
  vpsModel m = d.ModelOf(resp.State);
  EXPECT_EQ(m.PowerState, String::Of("running"));  // the wanted value stays
  EXPECT_EQ(m.Status, String::Of("active"));

  vpsModel adopt = purchasePlan();
  adopt.ServerID = Int64::Of(77);
  adopt.ProductID = Int64::Null();
  adopt.BillingCycle = String::Null();
  adopt.ConfigOptions = tfplugin::Map<Int64>::Null();
  adopt.PowerState = String::Of("running");
  size_t purchases = d.api.RequestsTo("POST /v1/services/purchase").size();
  resp = d.Create(adopt);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Error);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Could not start the server");
  EXPECT_EQ(resp.Diagnostics[0].detail, "Valtorra API error 422 locked: busy");
  EXPECT_TRUE(resp.State.IsNull());
  EXPECT_EQ(d.api.RequestsTo("POST /v1/services/purchase").size(), purchases);
}

// An adoption reads the server once with no wait loop and fails when it is missing. Once found, it
// is saved with a null order id and Simulated false.
TEST_F(VPSTest, AdoptionReadsOnceAndFailsWithoutTheServer) {
  vpsModel adopt = purchasePlan();
  adopt.ServerID = Int64::Of(77);
  adopt.ProductID = Int64::Null();
  d.api.On("GET /v1/servers/77", {notFound()});
  auto resp = d.Create(adopt);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Could not read the server");
  EXPECT_TRUE(resp.State.IsNull());
  EXPECT_EQ(d.api.Calls(), std::vector<std::string>{"GET /v1/servers/77"});

  d.api.On("GET /v1/servers/77", {Data(serverJSON(77))});
  d.api.On("GET /v1/servers/77/timezone", {Data({{"timezone", "UTC"}})});
  resp = d.Create(adopt);
  EXPECT_TRUE(resp.Diagnostics.empty());
  vpsModel m = d.ModelOf(resp.State);
  EXPECT_EQ(m.ID, String::Of("77"));
  EXPECT_TRUE(m.OrderID.IsNull());
  EXPECT_EQ(m.Simulated, Bool::Of(false));
}

// A null choice in the options cannot be converted to the request, so Create fails before sending
// any request and saves nothing.
TEST_F(VPSTest, UnconvertibleOptionsSendNothing) {
  vpsModel plan = purchasePlan();
  plan.ConfigOptions = tfplugin::Map<Int64>::Of({{"12", Int64::Null()}});
  auto resp = d.Create(plan);
  EXPECT_TRUE(resp.Diagnostics.HasError());
  EXPECT_TRUE(resp.State.IsNull());
  EXPECT_TRUE(d.api.Requests().empty());
}

// ---- apply through Update ----

TEST_F(VPSTest, PowerStateChanges) {
  // Reported power states that lead toward the wanted one count as already there and send nothing.
  // "unknown" is treated as not running, so a start is sent. The action is polled until done.
  struct Case {
    std::string wanted, reported;
    std::string sent;  // empty: nothing sent
  };
  const std::vector<Case> cases = {
      {"running", "starting", ""},  {"running", "stopped", "start"},
      {"running", "unknown", "start"}, {"stopped", "running", "stop"},
      {"stopped", "stopping", ""},
  };
  d.api.On("GET /v1/actions/pa-1", {Data({{"id", "pa-1"}, {"status", "done"}})});
  for (const auto& c : cases) {
    d.api.On("GET /v1/servers/77", {Data(serverJSON(77, "active", c.reported))});
    d.api.On("POST /v1/servers/77/start", {Data({{"action_id", "pa-1"}})});
    d.api.On("POST /v1/servers/77/stop", {Data({{"action_id", "pa-1"}})});
    // The driver is shared by all cases, so only the POSTs after this mark count.
    size_t before = d.api.Requests().size();
    vpsModel plan = seenState();
    plan.PowerState = String::Of(c.wanted);
    auto resp = d.Update(plan, seenState());
    EXPECT_TRUE(resp.Diagnostics.empty()) << c.wanted << "/" << c.reported;
    std::vector<std::string> sent;
    for (size_t i = before; i < d.api.Requests().size(); ++i)
      if (d.api.Requests()[i].method == "POST") sent.push_back(d.api.Requests()[i].path);
    if (c.sent.empty()) {
      EXPECT_TRUE(sent.empty()) << c.wanted << "/" << c.reported;
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{"/v1/servers/77/" + c.sent});
    }
  }
}

// A 409 already_stopped counts as done with no diagnostic and no poll. A failed action gives a
// warning, and the state still records the wanted power state.
TEST_F(VPSTest, PowerActionOutcomes) {
  d.api.On("GET /v1/servers/77", {Data(serverJSON(77, "active", "running"))});
  vpsModel plan = seenState();
  plan.PowerState = String::Of("stopped");

  // Already stopped: no diagnostic and no wait.
  d.api.On("POST /v1/servers/77/stop", {Fail(409, {{"code", "already_stopped"}})});
  auto resp = d.Update(plan, seenState());
  EXPECT_TRUE(resp.Diagnostics.empty());
  EXPECT_TRUE(d.api.RequestsTo("GET /v1/actions/pa-1").empty());

  // A simulated answer is not waited for, and says why nothing changed.
  d.api.On("POST /v1/servers/77/stop", {simulatedReply({{"action_id", "pa-1"}})});
  resp = d.Update(plan, seenState());
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Simulated change");
  EXPECT_TRUE(d.api.RequestsTo("GET /v1/actions/pa-1").empty());

  // An action that fails is a warning; the stop key is fresh each time.
  d.api.On("POST /v1/servers/77/stop", {Data({{"action_id", "pa-1"}})});
  d.api.On("GET /v1/actions/pa-1", {Data({{"id", "pa-1"}, {"status", "failed"}})});
  resp = d.Update(plan, seenState());
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Power action not confirmed");
  EXPECT_EQ(d.ModelOf(resp.State).PowerState, String::Of("stopped"));
  auto stops = d.api.RequestsTo("POST /v1/servers/77/stop");
  // The three updates sent three stops.
  ASSERT_EQ(stops.size(), 3u);
  EXPECT_NE(stops[1].Header("Idempotency-Key"), stops[2].Header("Idempotency-Key"));
}

// Changing only wait_minutes sends no write and reads the server twice. The unknown id and
// simulated values of the plan come back from the prior state, and the facts are read again.
TEST_F(VPSTest, UpdateOfWaitMinutesOnlyReadsTheServer) {
  d.api.On("GET /v1/servers/77", {Data(serverJSON(77))});
  vpsModel plan = seenState();
  plan.WaitMinutes = Int64::Of(45);
  plan.Simulated = Bool::Unknown();  // computed without modifier: unknown in the plan
  plan.ID = String::Unknown();
  auto resp = d.Update(plan, seenState());
  EXPECT_TRUE(resp.Diagnostics.empty());
  EXPECT_EQ(d.api.Calls(),
            (std::vector<std::string>{"GET /v1/servers/77", "GET /v1/servers/77"}));
  vpsModel m = d.ModelOf(resp.State);
  EXPECT_EQ(m.WaitMinutes, Int64::Of(45));
  EXPECT_EQ(m.ID, String::Of("77"));
  EXPECT_EQ(m.Simulated, Bool::Of(false));
  EXPECT_EQ(m.OrderID, Int64::Of(9));
  EXPECT_EQ(m.Name, String::Of("web-1"));
}

// The time zone is written first. Reverse DNS is then read and only the differing entry is
// written, the reset as an empty hostname. An address the API lists but the plan lacks is not
// touched.
TEST_F(VPSTest, TimezoneAndReverseDNSChanges) {
  d.api.On("GET /v1/servers/77", {Data(serverJSON(77))});
  d.api.On("PUT /v1/servers/77/timezone", {Data({{"action_id", "tz-1"}})});
  d.api.On("GET /v1/servers/77/reverse-dns",
           {Data({{"records",
                   {{{"ip", "203.0.113.5"}, {"hostname", "web.example.com"}},
                    {{"ip", "203.0.113.6"}, {"hostname", "old.example.com"}},
                    {{"ip", "203.0.113.7"}, {"hostname", "keep.example.com"}}}}})});
  d.api.On("PUT /v1/servers/77/reverse-dns", {Data(nullptr)});

  vpsModel plan = seenState();
  plan.Timezone = String::Of("Europe/Berlin");
  plan.ReverseDNS = tfplugin::Map<String>::From(std::map<std::string, std::string>{
      {"203.0.113.5", "web.example.com"}, {"203.0.113.6", ""}});
  auto resp = d.Update(plan, seenState());
  EXPECT_TRUE(resp.Diagnostics.empty());
  // The reset is read back, to learn the default name the API gives.
  EXPECT_EQ(d.api.Calls(), (std::vector<std::string>{
                               "GET /v1/servers/77", "PUT /v1/servers/77/timezone",
                               "GET /v1/servers/77/reverse-dns", "PUT /v1/servers/77/reverse-dns",
                               "GET /v1/servers/77/reverse-dns", "GET /v1/servers/77"}));
  EXPECT_EQ(d.api.RequestsTo("PUT /v1/servers/77/timezone")[0].Json(),
            json::parse(R"({"timezone":"Europe/Berlin"})"));
  EXPECT_EQ(d.api.RequestsTo("PUT /v1/servers/77/reverse-dns")[0].Json(),
            json::parse(R"({"records":[{"ip":"203.0.113.6","hostname":""}]})"));

  // Everything already right: nothing is sent.
  vpsModel prior = seenState();
  prior.Timezone = String::Of("Europe/Berlin");
  plan.ReverseDNS = tfplugin::Map<String>::From(
      std::map<std::string, std::string>{{"203.0.113.5", "web.example.com"}});
  size_t before = d.api.Requests().size();
  resp = d.Update(plan, prior);
  EXPECT_TRUE(resp.Diagnostics.empty());
  for (size_t i = before; i < d.api.Requests().size(); ++i)
    EXPECT_EQ(d.api.Requests()[i].method, "GET");
}

// The time zone failure and the failed reverse DNS read are both errors, reported in that order.
// No reverse DNS write follows a failed read, and the server is still read again.
TEST_F(VPSTest, UpdateErrorsStayErrors) {
  d.api.On("GET /v1/servers/77", {Data(serverJSON(77))});
  d.api.On("GET /v1/servers/77/reverse-dns", {Fail(422, {{"code", "nope"}})});
  d.api.On("PUT /v1/servers/77/timezone", {Fail(422, {{"code", "bad_timezone"}})});
  vpsModel plan = seenState();
  plan.Timezone = String::Of("Mars/Olympus");
  plan.ReverseDNS = tfplugin::Map<String>::From(
      std::map<std::string, std::string>{{"203.0.113.5", "x.example.com"}});
  auto resp = d.Update(plan, seenState());
  ASSERT_EQ(resp.Diagnostics.size(), 2u);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Could not change the time zone");
  EXPECT_EQ(resp.Diagnostics[1].summary, "Could not read the reverse DNS");
  EXPECT_TRUE(resp.Diagnostics.HasError());
  EXPECT_TRUE(d.api.RequestsTo("PUT /v1/servers/77/reverse-dns").empty());
  EXPECT_EQ(d.api.RequestsTo("GET /v1/servers/77").size(), 2u);  // still refreshed

  // Unlike Read, an update that cannot find the server reports an error.
  d.api.On("GET /v1/servers/77", {notFound()});
  resp = d.Update(seenState(), seenState());
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Error);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Could not read the server");
}

TEST_F(VPSTest, FailedUpdateRecordsOnlyWhatItApplied) {
  // An adopted server: the plan leaves order_id and simulated unknown.
  vpsModel prior = seenState();
  prior.OrderID = Int64::Null();
  prior.InvoiceID = Int64::Null();
  prior.ReverseDNS = names({{"203.0.113.5", "web.example.com"}});
  vpsModel plan = prior;
  plan.PowerState = String::Of("stopped");
  plan.Timezone = String::Of("Asia/Tokyo");
  plan.ReverseDNS = names({{"203.0.113.5", "new.example.com"}});
  plan.WaitMinutes = Int64::Of(45);
  plan.OrderID = Int64::Unknown();
  plan.Simulated = Bool::Unknown();

  // Names the endpoint that fails, its summary, and which prior values must survive.
  struct Case {
    const char* failing;
    const char* summary;
    bool keepsPower, keepsZone, keepsNames;  // the prior value stays
  };
  const std::vector<Case> cases = {
      {"POST /v1/servers/77/stop", "Could not stop the server", true, false, false},
      {"PUT /v1/servers/77/timezone", "Could not change the time zone", false, true, false},
      {"GET /v1/servers/77/reverse-dns", "Could not read the reverse DNS", false, false, true},
      {"PUT /v1/servers/77/reverse-dns", "Could not change the reverse DNS", false, false, true},
  };
  for (const auto& c : cases) {
    d.api.On("GET /v1/servers/77", {Data(serverJSON(77))});
    d.api.On("POST /v1/servers/77/stop", {Data({{"action_id", ""}})});
    d.api.On("PUT /v1/servers/77/timezone", {Data({{"action_id", "tz-1"}})});
    d.api.On("GET /v1/servers/77/reverse-dns", {namesOf("203.0.113.5", "web.example.com")});
    d.api.On("PUT /v1/servers/77/reverse-dns", {Data(nullptr)});
    // Registered last, so for that one endpoint the refusal replaces the success reply set above.
    d.api.On(c.failing, {Fail(422, {{"code", "refused"}, {"message", "no"}})});
    auto resp = d.Update(plan, prior);
    ASSERT_EQ(resp.Diagnostics.size(), 1u) << c.failing;
    EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Error);
    EXPECT_EQ(resp.Diagnostics[0].summary, c.summary);
    EXPECT_FALSE(resp.State.Raw().ContainsUnknown()) << c.failing;
    vpsModel m = d.ModelOf(resp.State);
    // A failed step keeps only its own setting at the prior value. The other steps still run and
    // record the plan's values, and a failed names read or write both keep the prior names.
    EXPECT_EQ(m.PowerState, c.keepsPower ? prior.PowerState : plan.PowerState) << c.failing;
    EXPECT_EQ(m.Timezone, c.keepsZone ? prior.Timezone : plan.Timezone) << c.failing;
    EXPECT_EQ(m.ReverseDNS, c.keepsNames ? prior.ReverseDNS : plan.ReverseDNS) << c.failing;
    // The plan's unknown order id and simulated value resolve to null and false for this adopted
    // server.
    EXPECT_TRUE(m.OrderID.IsNull());
    EXPECT_EQ(m.Simulated, Bool::Of(false));
    EXPECT_EQ(m.Name, String::Of("web-1"));  // the facts were read again
  }

  // Without the server nothing was applied: the state stays the prior one.
  d.api.On("GET /v1/servers/77", {Fail(422, {{"code", "refused"}, {"message", "no"}})});
  auto resp = d.Update(plan, prior);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Could not read the server");
  EXPECT_EQ(resp.State.Raw(), d.StateOf(prior).Raw());
}

// With a test-prefixed key whose token has WritesSimulated set, every write answers simulated.
// Both the adoption and the later update give three warnings, in the order power_state, time zone,
// reverse_dns.
TEST(VPSSandbox, SimulatedWritesOnAnAdoptedServerWarn) {
  ResourceDriver<vpsResource, vpsModel> d("vt_test_k");
  d.c->Token->WritesSimulated = true;
  d.api.On("GET /v1/servers/77", {Data(serverJSON(77))});
  d.api.On("GET /v1/servers/77/timezone", {Data({{"timezone", "UTC"}})});
  d.api.On("POST /v1/servers/77/stop", {simulatedReply({{"action_id", "sim-1"}})});
  d.api.On("PUT /v1/servers/77/timezone", {simulatedReply({{"action_id", "sim-2"}})});
  d.api.On("GET /v1/servers/77/reverse-dns", {namesOf("203.0.113.5", "web.example.com")});
  d.api.On("PUT /v1/servers/77/reverse-dns", {simulatedReply({{"records", json::array()}})});

  vpsModel adopt = purchasePlan();
  adopt.ServerID = Int64::Of(77);
  adopt.ProductID = Int64::Null();
  adopt.BillingCycle = String::Null();
  adopt.ConfigOptions = tfplugin::Map<Int64>::Null();
  adopt.PowerState = String::Of("stopped");
  adopt.Timezone = String::Of("Asia/Tokyo");
  adopt.ReverseDNS = names({{"203.0.113.5", ""}});
  // Checks three "Simulated change" warnings whose detail names each setting in apply order.
  auto expectWarnings = [](const tfplugin::Diagnostics& diags) {
    ASSERT_EQ(diags.size(), 3u);
    const char* settings[] = {"power_state", "timezone", "reverse_dns"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(diags[i].severity, Severity::Warning);
      EXPECT_EQ(diags[i].summary, "Simulated change");
      EXPECT_EQ(diags[i].detail, std::string("The API key is a vt_test_ key: the API only "
                                             "simulated the change of ") +
                                     settings[i] +
                                     ", so the server did not change and the next plan "
                                     "proposes it again.");
    }
  };
  auto created = d.Create(adopt);
  expectWarnings(created.Diagnostics);
  ASSERT_FALSE(created.State.IsNull());
  EXPECT_TRUE(created.Private.empty());  // a simulated reset gave no default name

  vpsModel plan = d.ModelOf(created.State);
  plan.PowerState = String::Of("stopped");
  vpsModel prior = plan;
  prior.PowerState = String::Of("running");
  prior.Timezone = String::Of("UTC");
  prior.ReverseDNS = names({{"203.0.113.5", "web.example.com"}});
  auto updated = d.Update(plan, prior);
  expectWarnings(updated.Diagnostics);
  // Simulated actions are never waited for, and the names are not read back.
  for (const auto& call : d.api.Calls()) EXPECT_FALSE(call.starts_with("GET /v1/actions/")) << call;
  // Reverse DNS is read once per apply and never read back after a simulated write.
  EXPECT_EQ(d.api.RequestsTo("GET /v1/servers/77/reverse-dns").size(), 2u);
}

TEST_F(VPSTest, ReverseDNSSendsOnlyAnotherHost) {
  const std::string ip = "203.0.113.5";
  const std::string given = "ip-203-0-113-5.valtorra.net";
  // The private state maps an address to the default name the API gave it, as `vpsPrivate` dumps
  // it.
  const std::string remembered = vpsPrivate{{{ip, given}}}.Dump();
  struct Case {
    const char* name;
    std::string wanted, shown, priv;
    // Whether a write is sent, and whether the private state afterwards holds the default name.
    bool sent, remembers;  // the private state then holds the default name
  };
  // Names compare without case and without a trailing dot. A reset is skipped when the shown name
  // equals the remembered default, and also when no name is listed. It is sent when the name
  // changed since or no default was ever seen; in that case the read-back reveals the default,
  // which is then remembered.
  const std::vector<Case> cases = {
      {"other case and a dot", "App.Example.com.", "app.example.com", "", false, false},
      {"the API's dot", "app.example.com", "APP.example.com.", "", false, false},
      {"another host", "new.example.com", "web.example.com", "", true, false},
      {"a name instead of the default", "web.example.com", given, remembered, true, false},
      {"reset, already the default given", "", given, remembered, false, true},
      {"reset, default in capitals", "", "IP-203-0-113-5.valtorra.net.", remembered, false, true},
      {"reset, no name listed", "", "", "", false, false},
      {"reset, changed since", "", "web.example.com", remembered, true, true},
      {"reset, default never seen", "", given, "", true, true},
  };
  for (const auto& c : cases) {
    d.api.On("GET /v1/servers/77", {Data(serverJSON(77))});
    // The first reply answers the read before any write; the second answers the read-back that
    // follows a reset.
    d.api.On("GET /v1/servers/77/reverse-dns", {namesOf(ip, c.shown), namesOf(ip, given)});
    d.api.On("PUT /v1/servers/77/reverse-dns", {Data(nullptr)});
    const size_t before = d.api.RequestsTo("PUT /v1/servers/77/reverse-dns").size();
    vpsModel plan = seenState();
    plan.ReverseDNS = names({{ip, c.wanted}});
    auto resp = d.Update(plan, seenState(), c.priv);
    EXPECT_TRUE(resp.Diagnostics.empty()) << c.name;
    auto puts = d.api.RequestsTo("PUT /v1/servers/77/reverse-dns");
    ASSERT_EQ(puts.size() - before, c.sent ? 1u : 0u) << c.name;
    if (c.sent) {
      EXPECT_EQ(puts.back().Json(), json({{"records", {{{"ip", ip}, {"hostname", c.wanted}}}}}));
    }
    // The state always takes the plan's names. The private state keeps the default only when the
    // plan resets the address, and is empty when a host is set.
    EXPECT_EQ(d.ModelOf(resp.State).ReverseDNS, plan.ReverseDNS) << c.name;
    // A reset remembers the name the API gave for it.
    EXPECT_EQ(resp.Private, c.remembers ? remembered : "") << c.name;
  }
}

// Read keeps the state's spelling when the API shows the same host in another case or with a dot.
// An empty name stays empty while the API shows the remembered default in any case. A name changed
// elsewhere, or a default that was never remembered, replaces it.
TEST_F(VPSTest, RefreshKeepsTheStatesSpellingOfTheSameHost) {
  const std::string ip = "203.0.113.5";
  const std::string given = "ip-203-0-113-5.valtorra.net";
  const std::string remembered = vpsPrivate{{{ip, given}}}.Dump();
  struct Case {
    const char* name;
    std::string held, shown, priv, want;
  };
  const std::vector<Case> cases = {
      {"other spelling", "App.Example.com.", "app.example.com", "", "App.Example.com."},
      {"changed outside", "app.example.com", "other.example.com", "", "other.example.com"},
      {"reset, the default given", "", given, remembered, ""},
      {"reset, the default in capitals", "", "IP-203-0-113-5.valtorra.net.", remembered, ""},
      {"reset, changed outside since", "", "other.example.com", remembered, "other.example.com"},
      {"reset, default never seen", "", given, "", given},
      {"private state of another kind", "", given, "\x01not json", given},
  };
  d.api.On("GET /v1/servers/77", {Data(serverJSON(77))});
  d.api.On("GET /v1/servers/77/timezone", {Data({{"timezone", "UTC"}})});
  for (const auto& c : cases) {
    d.api.On("GET /v1/servers/77/reverse-dns", {namesOf(ip, c.shown)});
    vpsModel state = seenState();
    state.ReverseDNS = names({{ip, c.held}});
    auto resp = d.Read(state, c.priv);
    EXPECT_TRUE(resp.Diagnostics.empty()) << c.name;
    EXPECT_EQ(d.ModelOf(resp.State).ReverseDNS, names({{ip, c.want}})) << c.name;
    // The private state is returned unchanged by a refresh.
    EXPECT_EQ(resp.Private, c.priv) << c.name;  // a refresh keeps what apply learnt
  }
}

// When the planned map has the same addresses and every name is the same host as in the state, the
// plan takes the state's map, so spelling differences show no diff. Any other host, an added or
// missing address, a null or unknown value, or a create leaves the plan as given. The modifier
// never adds a diagnostic or forces replacement.
TEST(VPSReverseDNSPlan, PlansTheStateWhenEveryNameIsTheSameHost) {
  vpsResource r;
  const tfplugin::Schema schema = testing::SchemaOf(r);
  const auto& modifiers = schema.Find("reverse_dns")->plan_modifiers;
  ASSERT_EQ(modifiers.size(), 1u);
  // Builds a raw map value from plain strings.
  auto map = [](std::map<std::string, std::string> entries) {
    tfplugin::Value::Entries out;
    for (auto& [k, v] : entries) out.emplace(k, tfplugin::Value::String(v));
    return tfplugin::Value::Map(std::move(out));
  };
  // A non-null prior object marks an existing resource; the create case passes a null state
  // instead.
  const tfplugin::Value existing = tfplugin::Value::Object({{"id", tfplugin::Value::String("77")}});
  const tfplugin::Value held = map({{"a", "app.example.com"}, {"b", ""}});
  struct Case {
    const char* name;
    tfplugin::Value state, stateValue, planValue;
    bool planned;  // the state's map is planned
  };
  const std::vector<Case> cases = {
      {"other spellings", existing, held, map({{"a", "App.Example.com."}, {"b", ""}}), true},
      {"equal", existing, held, held, true},
      {"one other host", existing, held, map({{"a", "web.example.com"}, {"b", ""}}), false},
      {"a name for the default", existing, held, map({{"a", "app.example.com"}, {"b", "x.io"}}),
       false},
      {"one address more", existing, held,
       map({{"a", "app.example.com"}, {"b", ""}, {"c", ""}}), false},
      {"one address less", existing, held, map({{"a", "app.example.com"}}), false},
      {"no names in the state (import)", existing, tfplugin::Value::Null(), held, false},
      {"names only known at apply", existing, held, tfplugin::Value::Unknown(), false},
      {"taken out of the configuration", existing, held, tfplugin::Value::Null(), false},
      {"create", tfplugin::Value::Null(), tfplugin::Value::Null(), held, false},
  };
  for (const auto& c : cases) {
    tfplugin::PlanModifyRequest req;
    req.Path = tfplugin::Path("reverse_dns");
    req.State = c.state;
    req.Plan = existing;
    req.StateValue = c.stateValue;
    req.PlanValue = c.planValue;
    req.ConfigValue = c.planValue;
    tfplugin::PlanModifyResponse resp;
    resp.PlanValue = c.planValue;
    modifiers[0]->PlanModify(req, resp);
    EXPECT_TRUE(resp.Diagnostics.empty()) << c.name;
    EXPECT_FALSE(resp.RequiresReplace) << c.name;
    EXPECT_EQ(resp.PlanValue, c.planned ? c.stateValue : c.planValue) << c.name;
  }
}

// A simulated resource never calls the API. Read returns it unchanged, Update records the plan's
// values with the id and simulated flag from the prior state, and Delete gives no warning.
TEST_F(VPSTest, SimulatedResourceNeverCallsTheAPI) {
  vpsModel sim = purchasePlan();
  fillUnknownVPS(sim);
  sim.ID = String::Of("simulated-act-5");
  sim.ServerID = Int64::Of(0);
  sim.Simulated = Bool::Of(true);

  auto rresp = d.Read(sim);
  EXPECT_TRUE(rresp.Diagnostics.empty());
  EXPECT_EQ(rresp.State.Raw(), d.StateOf(sim).Raw());

  vpsModel plan = sim;
  plan.PowerState = String::Of("stopped");
  plan.ID = String::Unknown();
  plan.Simulated = Bool::Unknown();
  auto uresp = d.Update(plan, sim);
  EXPECT_TRUE(uresp.Diagnostics.empty());
  vpsModel m = d.ModelOf(uresp.State);
  EXPECT_EQ(m.PowerState, String::Of("stopped"));
  EXPECT_EQ(m.ID, String::Of("simulated-act-5"));
  EXPECT_EQ(m.Simulated, Bool::Of(true));

  tfplugin::DeleteRequest dreq;
  dreq.State = d.StateOf(sim);
  tfplugin::DeleteResponse dresp;
  d.r.Delete(dreq, dresp);
  EXPECT_TRUE(dresp.Diagnostics.empty());
  EXPECT_TRUE(d.api.Requests().empty());
}

// ---- Read ----

TEST_F(VPSTest, ReadFillsFactsAndSettings) {
  // The state id "0077" reads as server 77 and fills the null server id. "stopping" becomes
  // stopped and an empty zone becomes null. Reverse DNS keeps only the addresses in the state,
  // each with the API's name or empty when the API lists none; addresses only the API lists are
  // not added. Null wait minutes and simulated become 30 and false.
  d.api.On("GET /v1/servers/77", {Data(serverJSON(77, "suspended", "stopping"))});
  d.api.On("GET /v1/servers/77/timezone", {Data({{"timezone", ""}})});
  d.api.On("GET /v1/servers/77/reverse-dns",
           {Data({{"records", {{{"ip", "203.0.113.5"}, {"hostname", "new.example.com"}},
                               {{"ip", "203.0.113.9"}, {"hostname", "other.example.com"}}}}})});
  vpsModel state = seenState();
  state.ID = String::Of("0077");
  state.ServerID = Int64::Null();
  state.WaitMinutes = Int64::Null();
  state.Simulated = Bool::Null();
  state.ReverseDNS = tfplugin::Map<String>::From(std::map<std::string, std::string>{
      {"203.0.113.5", "old.example.com"}, {"203.0.113.6", "gone.example.com"}});
  auto resp = d.Read(state);
  EXPECT_TRUE(resp.Diagnostics.empty());
  vpsModel m = d.ModelOf(resp.State);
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
  // A normal form always wins. Without one, a non-empty prior value stays, while a null or empty
  // prior takes the raw report.
  const std::vector<Case> cases = {
      {String::Of("stopped"), "unknown", "stopped"},
      {String::Null(), "unknown", "unknown"},
      {String::Of(""), "rebuilding", "rebuilding"},
      {String::Of("stopped"), "restarting", "running"},
  };
  d.api.On("GET /v1/servers/77/timezone", {Fail(422, {{"code", "nope"}})});  // keeps the prior one
        for (const auto& c : cases) {
          d.api.On("GET /v1/servers/77", {Data(serverJSON(77, "active", c.reported))});
    vpsModel state = seenState();
    state.PowerState = c.prior;
    auto resp = d.Read(state);
    EXPECT_TRUE(resp.Diagnostics.empty());
    vpsModel m = d.ModelOf(resp.State);
    EXPECT_EQ(m.PowerState, String::Of(c.want)) << c.reported;
    EXPECT_EQ(m.Timezone, String::Of("UTC"));
  }
}

TEST_F(VPSTest, ReadOfAMissingServer) {
  // The facts and settings are null, as a purchase saved before its server showed leaves them,
  // while the product and billing cycle stay set.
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
  // A server seen before, or imported without purchase inputs, drops from the state with no
  // diagnostic on a 404. A bought server never seen is kept unchanged with a warning that names
  // the state rm commands.
  const std::vector<Case> cases = {
      {"seen before", seenState(), false},
      {"imported, never read", imported, false},
      {"bought, never seen", notSeen, true},
  };
  d.api.On("GET /v1/servers/77", {notFound()});
  for (const auto& c : cases) {
    auto resp = d.Read(c.state);
    if (!c.kept) {
      EXPECT_TRUE(resp.Diagnostics.empty()) << c.name;
      EXPECT_TRUE(resp.State.IsNull()) << c.name;
      continue;
    }
    EXPECT_EQ(resp.State.Raw(), d.StateOf(c.state).Raw()) << c.name;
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
  auto uresp = d.Update(plan, notSeen);
  ASSERT_EQ(uresp.Diagnostics.size(), 1u);
  EXPECT_EQ(uresp.Diagnostics[0].severity, Severity::Warning);
  vpsModel kept = d.ModelOf(uresp.State);
  EXPECT_EQ(kept.ID, String::Of("77"));
  EXPECT_TRUE(kept.Status.IsNull());  // still marked as never seen
  EXPECT_EQ(kept.Timezone, String::Of("Europe/Berlin"));
  EXPECT_FALSE(uresp.State.Raw().ContainsUnknown());
  // While the server is still missing, only server reads are made: no write and no purchase.
  for (const auto& call : d.api.Calls()) EXPECT_EQ(call, "GET /v1/servers/77");

  // Once it shows, the update finishes the settings.
  d.api.On("GET /v1/servers/77", {Data(serverJSON(77))});
  d.api.On("PUT /v1/servers/77/timezone", {Data({{"action_id", "tz-1"}})});
  // Once the server shows, the same update writes the time zone and fills the facts.
  uresp = d.Update(plan, notSeen);
  EXPECT_TRUE(uresp.Diagnostics.empty());
  EXPECT_EQ(d.api.RequestsTo("PUT /v1/servers/77/timezone").size(), 1u);
  EXPECT_EQ(d.ModelOf(uresp.State).Status, String::Of("active"));
}

TEST_F(VPSTest, ReadFailuresAndBadIDs) {
  // A 500 on every attempt leaves the state unchanged with an error.
  d.api.On("GET /v1/servers/77", {Reply{500, ""}});
  auto resp = d.Read(seenState());
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Could not read the server");
  EXPECT_EQ(resp.State.Raw(), d.StateOf(seenState()).Raw());
  EXPECT_EQ(d.api.RequestsTo("GET /v1/servers/77").size(), 5u);  // Do's retries

  // A state id that is not a number fails before any request.
  vpsModel bad = seenState();
  bad.ID = String::Of("web-1");
  resp = d.Read(bad);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Invalid id");
  EXPECT_EQ(resp.Diagnostics[0].detail, "The server id must be a number, got web-1");
}

// ---- Delete and import ----

TEST_F(VPSTest, DeleteOnlyForgetsWithAWarning) {
  // Delete only drops the resource from the state, warns that the service keeps renewing, and
  // sends no request.
  tfplugin::DeleteRequest req;
  req.State = d.StateOf(seenState());
  tfplugin::DeleteResponse resp;
  d.r.Delete(req, resp);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Server kept in the account");
  EXPECT_EQ(resp.Diagnostics[0].detail,
            std::string("The API cannot cancel services, so this only removed it from the "
                        "Terraform state. It is still in your account and keeps renewing. To "
                        "cancel it, use MyValtorra (") +
                build::kPortalURL + ").");
  EXPECT_TRUE(d.api.Requests().empty());
}

TEST_F(VPSTest, ImportNormalisesTheID) {
  struct Case {
    std::string id;
    std::optional<int64_t> want;
  };
  // An optional sign and leading zeros are accepted, and the id is stored in plain decimal.
  // Spaces, an empty id, two signs, a lone sign and a number too large for 64 bits are rejected.
  const std::vector<Case> cases = {
      {"0042", 42}, {"+7", 7}, {"-3", -3}, {"12345", 12345},
      {"12a", std::nullopt}, {"", std::nullopt}, {" 42", std::nullopt}, {"+-4", std::nullopt},
      {"+", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    tfplugin::ImportStateRequest req;
    req.ID = c.id;
    tfplugin::ImportStateResponse resp;
    resp.State = tfplugin::State(d.type, tfplugin::Value::Null());
    d.r.ImportState(req, resp);
    if (!c.want) {
      ASSERT_EQ(resp.Diagnostics.size(), 1u) << c.id;
      EXPECT_EQ(resp.Diagnostics[0].summary, "Invalid import id");
      EXPECT_EQ(resp.Diagnostics[0].detail, "Use the server id, a number, such as 12345.");
      continue;
    }
    // The imported state has server_id and id, the default wait and Simulated false, with null
    // purchase inputs and null names. Import never calls the API.
    EXPECT_TRUE(resp.Diagnostics.empty()) << c.id;
    vpsModel m = d.ModelOf(resp.State);
    EXPECT_EQ(m.ID, String::Of(std::to_string(*c.want)));
    EXPECT_EQ(m.ServerID, Int64::Of(*c.want));
    EXPECT_EQ(m.WaitMinutes, Int64::Of(30));
    EXPECT_EQ(m.Simulated, Bool::Of(false));
    EXPECT_TRUE(m.ProductID.IsNull());
    EXPECT_TRUE(m.ReverseDNS.IsNull());
  }
  EXPECT_TRUE(d.api.Requests().empty());
}

TEST_F(VPSTest, ConfigureChecksPermissions) {
  // A token with only vps:read yields one diagnostic naming vps:write.
  d.c->Token = client::Token{.Permissions = {"vps:read"}};
  vpsResource fresh;
  tfplugin::ConfigureRequest req;
  req.ProviderData = d.c;
  tfplugin::ConfigureResponse resp;
  fresh.Configure(req, resp);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_NE(resp.Diagnostics[0].detail.find("have vps:write, which valtorra_vps needs"),
            std::string::npos);

  // Configure with no provider data gives no diagnostic.
  vpsResource unconfigured;
  tfplugin::ConfigureResponse none;
  unconfigured.Configure({}, none);
  EXPECT_TRUE(none.Diagnostics.empty());
}

}  // namespace
}  // namespace provider
