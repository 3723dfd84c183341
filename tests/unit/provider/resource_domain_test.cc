/*
 * Tests for the domain resource, which adopts a domain already in the account or registers a new
 * one, waits for it to show, then brings nameservers, transfer lock and auto-renewal in line with
 * the plan. Each test scripts replies per route on the driver's fake API, then checks the recorded
 * calls, the pauses recorded by the driver's clock, the diagnostics and the saved state. Helpers
 * build a create plan, a refreshed state, a state whose registration never showed and an update
 * plan. The plan tests run the schema through the serving layer's plan logic. In every Create
 * shown here, the domain is read first, a registration follows only a 404, and setting writes come
 * in the order nameservers, lock, renewal.
 */
#include "internal/provider/resource_domain.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/build_settings.h"
#include "internal/provider/helpers.h"
#include "tests/unit/provider/driver.h"
#include "tfplugin/server.h"

namespace provider {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Data;
using testing::Fail;
using testing::ModelMatchesSchema;
using testing::Recorded;
using testing::Reply;
using testing::ResourceDriver;
using tfplugin::Bool;
using tfplugin::Float64;
using tfplugin::Int64;
using tfplugin::Severity;
using tfplugin::String;
using Names = std::vector<std::string>;

// Every route the tests script is this path or a suffix of it, because each plan and import here
// normalises to example.com.
const std::string kDomainPath = "/v1/domains/example.com";

// The record the API returns for example.com: id 42, status active, a renewal of 12.5 EUR and DNS
// management on. Only auto_renew varies, so a test can make the account's renewal setting agree
// with a plan or differ from it.
json domainJSON(bool autoRenew = false) {
  return {{"id", 42},
          {"domain", "example.com"},
          {"status", "active"},
          {"type", "register"},
          {"registered_at", "2024-03-01"},
          {"expires_at", "2025-03-01"},
          {"next_due_date", "2025-02-01"},
          {"period_years", 1},
          {"renewal_amount", 12.5},
          {"currency", "EUR"},
          {"auto_renew", autoRenew},
          {"premium", false},
          {"features", {{"dns_management", true}}}};
}
// found wraps the record in a success. notFound, broken and refused give a 404, a 500 and a 422,
// and the tests match diagnostics against their codes and messages.
Reply found(bool autoRenew = false) { return Data(domainJSON(autoRenew)); }
Reply notFound() { return Fail(404, {{"code", "not_found"}, {"message", "no such domain"}}); }
Reply broken() { return Fail(500, {{"code", "internal_error"}, {"message", "it broke"}}); }
// The message embeds the code as "refused: <code>", which the failure tests look for in a
// diagnostic's detail.
Reply refused(const std::string& code) {
  return Fail(422, {{"code", code}, {"message", "refused: " + code}});
}
// Answers to the nameserver and lock reads, plus an empty success for the PUTs that change a
// setting.
Reply nameservers(const Names& names) { return Data({{"nameservers", names}}); }
Reply lock(bool locked) { return Data({{"locked", locked}}); }
Reply ok() { return Data(json::object()); }
// Default registration answer: pending, not simulated, one year charged 9.99 EUR. update()
// overwrites only the keys in extra, so registration({{"amount", 10.49}}) changes just the charge,
// and {{"simulated", true}} marks it simulated.
Reply registration(json extra = json::object()) {
  json data = {{"action_id", "act_1"}, {"status", "pending"}, {"simulated", false},
               {"domain", "example.com"}, {"years", 1}, {"amount", 9.99}, {"currency", "EUR"}};
  data.update(extra);
  return Data(data);
}

// Shorthand so the cases can write nameserver lists as plain string vectors.
tfplugin::List<String> list(const Names& names) { return listOfStrings(names); }

// The plan of a new domain whose configuration sets only `domain`.
domainModel createPlan(const std::string& domain = "example.com") {
  domainModel m;
  m.Domain = String::Of(domain);
  // Years and WaitMinutes take their schema defaults, 1 and 15, as the plan test below confirms.
  // Settings the configuration leaves out stay unknown, so Create has to resolve them from the
  // account or from the registration.
  m.Years = Int64::Of(1);
  m.WaitMinutes = Int64::Of(15);
  m.Nameservers = tfplugin::List<String>::Unknown();
  m.Locked = Bool::Unknown();
  m.AutoRenew = Bool::Unknown();
  // Every computed fact starts unknown. The tests can then see which facts Create, fillDomain or
  // fillUnknownDomain resolve, and which stay untouched.
  for (String* v : {&m.ID, &m.Status, &m.RegisteredAt, &m.ExpiresAt, &m.NextDueDate, &m.Currency})
    *v = String::Unknown();
  for (Bool* v : {&m.Premium, &m.DNSManagement, &m.Registered, &m.Simulated}) *v = Bool::Unknown();
  m.DomainID = Int64::Unknown();
  m.RenewalAmount = Float64::Unknown();
  m.RegistrationPrice = Float64::Unknown();  // as the plan leaves it without a price
  m.AmountCharged = Float64::Unknown();
  return m;
}

// example.com as a refresh leaves it.
domainModel seenState() {
  domainModel m;
  m.ID = String::Of("example.com");
  m.Domain = String::Of("example.com");
  m.Years = Int64::Of(1);
  m.WaitMinutes = Int64::Of(15);
  m.Nameservers = list({"ns1.valtorra.net", "ns2.valtorra.net"});
  m.Locked = Bool::Of(true);
  m.AutoRenew = Bool::Of(false);
  // Registered false marks a domain that was adopted, not registered here. On a 404, refresh drops
  // such a domain and Update fails on it, while a registered one is kept.
  m.Registered = Bool::Of(false);
  m.Simulated = Bool::Of(false);
  // The record has no dates, so fillDomain leaves the three date facts null. Its ID 42 matches
  // domainJSON, so a refresh that reads found() agrees with this state.
  client::Domain d{.ID = 42, .Status = "active", .Currency = "EUR"};
  fillDomain(m, d);
  return m;
}

// A domain this resource registered whose wait gave up before the account showed it.
domainModel unseenState() {
  // Starts from the plan, so every fact is unknown, and then nulls them as Create does after a
  // wait that gave up. Registered true is what makes Read and Update keep this state when the
  // account answers 404.
  domainModel m = createPlan();
  m.ID = String::Of("example.com");
  m.Nameservers = list({"ns1.example.net", "ns2.example.net"});
  m.Registered = Bool::Of(true);
  m.Simulated = Bool::Of(false);
  fillUnknownDomain(m);
  return m;
}

// What an update plans from a prior state when the configuration is unchanged:
// the facts without a modifier are unknown.
domainModel updatePlan(domainModel prior) {
  // Only these two facts become unknown on an update plan; the others keep their prior values.
  // Update must therefore refill these two from its read, as the update tests check.
  prior.RenewalAmount = Float64::Unknown();
  prior.DNSManagement = Bool::Unknown();
  return prior;
}

// Collects the summaries alone, so one comparison checks both how many diagnostics there are and
// their wording.
std::vector<std::string> summaries(const tfplugin::Diagnostics& diags) {
  std::vector<std::string> out;
  for (const auto& d : diags) out.push_back(d.summary);
  return out;
}

// Fixture that owns one driver with its fake API and clock. Table tests build a fresh
// ResourceDriver per case instead, so that call counts and route scripts start empty.
class DomainTest : public ::testing::Test {
 protected:
  ResourceDriver<domainResource, domainModel> d;

  // Every call other than a GET, in order, which is what the resource changed or bought. Reads are
  // left out so the checks do not depend on how often a domain was polled.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& call : d.api.Calls())
      if (!call.starts_with("GET ")) out.push_back(call);
    return out;
  }
};

// ---- the pieces every operation shares ----

TEST(SameNames, ComparesAsMultisetsOfNormalForms) {
  // Equality ignores letter case, order and one trailing dot but keeps counts. So {ns1, ns1}
  // differs from {ns1, ns2}, a double trailing dot does not match, and a leading blank is part of
  // the name.
  struct Case {
    Names a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {{"ns1.a.net", "ns2.a.net"}, {"ns1.a.net", "ns2.a.net"}, true},
      {{"NS1.A.net", "ns2.a.NET"}, {"ns1.a.net", "ns2.a.net"}, true},
      {{"ns1.a.net.", "ns2.a.net"}, {"ns1.a.net", "ns2.a.net."}, true},
      {{"ns2.a.net", "ns1.a.net"}, {"ns1.a.net", "ns2.a.net"}, true},
      {{}, {}, true},
      {{"ns1.a.net", "ns1.a.net"}, {"ns1.a.net", "ns2.a.net"}, false},  // repeated name
      {{"ns1.a.net", "ns2.a.net"}, {"ns1.a.net", "ns2.a.net", "ns3.a.net"}, false},
      {{"ns1.a.net", "ns2.a.net"}, {"ns1.a.net", "ns3.a.net"}, false},
      {{"ns1.a.net..", "ns2.a.net"}, {"ns1.a.net", "ns2.a.net"}, false},  // one dot only
      {{" ns1.a.net", "ns2.a.net"}, {"ns1.a.net", "ns2.a.net"}, false},   // blanks count
  };
  for (const auto& c : cases) {
    // Each pair is also compared the other way round, so sameNames must be symmetric.
    EXPECT_EQ(sameNames(c.a, c.b), c.same) << ::testing::PrintToString(c.a) << " vs "
                                           << ::testing::PrintToString(c.b);
    EXPECT_EQ(sameNames(c.b, c.a), c.same);
  }
}

TEST(FillDomain, CopiesTheFactsAndNothingElse) {
  using OptText = std::optional<std::string>;
  struct Case {
    const char* name;
    client::Domain record;
    String registered, expires, due, status, currency;
  };
  // Absent and empty dates both become null, while an empty status or currency stays an empty
  // string. Numbers and flags are copied as the record holds them.
  const std::vector<Case> cases = {
      {"full record",
       {.ID = 7, .Status = "active", .RegisteredAt = "2024-01-02", .ExpiresAt = "2025-01-02",
        .NextDueDate = "2024-12-02", .RenewalAmount = 12.5, .Currency = "EUR", .Premium = true,
        .Features = {.DNSManagement = true}},
       String::Of("2024-01-02"), String::Of("2025-01-02"), String::Of("2024-12-02"),
       String::Of("active"), String::Of("EUR")},
      {"dates absent, texts empty",
       {.ID = 7},
       String::Null(), String::Null(), String::Null(), String::Of(""), String::Of("")},
      {"dates empty",
       {.ID = 7, .RegisteredAt = OptText(""), .ExpiresAt = OptText(""), .NextDueDate = OptText("")},
       String::Null(), String::Null(), String::Null(), String::Of(""), String::Of("")},
  };
  for (const auto& c : cases) {
    // Starting from the all-unknown plan shows which fields fillDomain writes, because any field
    // it does not touch stays unknown.
    domainModel m = createPlan();
    fillDomain(m, c.record);
    EXPECT_EQ(m.DomainID, Int64::Of(7)) << c.name;
    EXPECT_EQ(m.Status, c.status) << c.name;
    EXPECT_EQ(m.RegisteredAt, c.registered) << c.name;
    EXPECT_EQ(m.ExpiresAt, c.expires) << c.name;
    EXPECT_EQ(m.NextDueDate, c.due) << c.name;
    EXPECT_EQ(m.RenewalAmount, Float64::Of(c.record.RenewalAmount)) << c.name;
    EXPECT_EQ(m.Currency, c.currency) << c.name;
    EXPECT_EQ(m.Premium, Bool::Of(c.record.Premium)) << c.name;
    EXPECT_EQ(m.DNSManagement, Bool::Of(c.record.Features.DNSManagement)) << c.name;
    // Settings and what Create decides are not the record's business.
    EXPECT_TRUE(m.Nameservers.IsUnknown() && m.Locked.IsUnknown() && m.AutoRenew.IsUnknown());
    EXPECT_TRUE(m.ID.IsUnknown() && m.Registered.IsUnknown() && m.Simulated.IsUnknown());
  }
}

TEST(FillUnknownDomain, NullsUnknownsKeepsTheRest) {
  // Unknowns become null so the model holds no unknown value at all, while values already known,
  // such as the lock, ID, flags and years, stay as set.
  domainModel m = createPlan();
  m.ID = String::Of("example.com");
  m.Locked = Bool::Of(false);
  m.Registered = Bool::Of(true);
  m.Simulated = Bool::Of(false);
  fillUnknownDomain(m);
  EXPECT_FALSE(tfplugin::ToValue(m).ContainsUnknown());
  EXPECT_TRUE(m.Nameservers.IsNull());
  EXPECT_TRUE(m.AutoRenew.IsNull());
  EXPECT_TRUE(m.Status.IsNull() && m.DomainID.IsNull() && m.RenewalAmount.IsNull());
  EXPECT_EQ(m.Locked, Bool::Of(false));
  EXPECT_EQ(m.ID, String::Of("example.com"));
  EXPECT_EQ(m.Years, Int64::Of(1));
}

// The body holds the normalised name and years, plus nameservers, lock and promo code only when
// they are known. Nameservers go exactly as configured, an empty promo code is left out, an empty
// list is sent as [], and auto-renew is never part of it.
TEST(RegistrationBody, SendsWhatThePlanKnows) {
  struct Case {
    const char* name;
    std::function<void(domainModel&)> plan;
    json body;
  };
  // In "only the name", the nameservers and lock are still unknown from createPlan, so neither key
  // appears in the body.
  const std::vector<Case> cases = {
      {"only the name", [](domainModel&) {}, {{"domain", "example.com"}, {"years", 1}}},
      {"normalised name", [](domainModel& m) { m.Domain = String::Of("  Example.COM\t"); },
       {{"domain", "example.com"}, {"years", 1}}},
      {"every setting",
       [](domainModel& m) {
         m.Years = Int64::Of(3);
         m.Nameservers = list({"NS2.example.net.", "ns1.example.net"});
         m.Locked = Bool::Of(false);
         m.AutoRenew = Bool::Of(true);  // set afterwards, never registered
         m.PromoCode = String::Of("WELCOME10");
       },
       {{"domain", "example.com"},
        {"years", 3},
        {"nameservers", {"NS2.example.net.", "ns1.example.net"}},
        {"locked", false},
        {"promo_code", "WELCOME10"}}},
      {"empty promo code, empty nameservers",
       [](domainModel& m) {
         m.PromoCode = String::Of("");
         m.Nameservers = list({});
       },
       {{"domain", "example.com"}, {"years", 1}, {"nameservers", json::array()}}},
  };
  for (const auto& c : cases) {
    domainModel m = createPlan();
    c.plan(m);
    json body;
    EXPECT_FALSE(registrationBody(m, body).HasError()) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
  }

  domainModel m = createPlan();
  // The list itself is known but holds an unknown element, which cannot be sent, so building the
  // body reports an error.
  m.Nameservers = tfplugin::List<String>::Of({String::Of("ns1.example.net"), String::Unknown()});
  json body;
  EXPECT_TRUE(registrationBody(m, body).HasError());
}

// Checks that the model's fields match the schema and that the texts read as expected. Only domain
// is required, no attribute is sensitive or has a plain description or a string validator, and
// years and wait_minutes default to 1 and 15.
TEST(DomainSchema, ShapeAndTexts) {
  domainResource r;
  const tfplugin::Schema schema = testing::SchemaOf(r);
  EXPECT_TRUE(ModelMatchesSchema<domainModel>(schema));
  EXPECT_EQ(schema.version, 0);
  EXPECT_EQ(schema.description, "");
  EXPECT_EQ(schema.markdown_description,
            "A domain of your Valtorra account. If the domain is not in the account yet, it is "
            "registered with credit; if it already is, it is only managed (nothing is bought). "
            "Destroying only removes it from the state: domains are not deleted through the API. "
            "With a `vt_test_` key the registration is simulated. Terraform saves a domain only "
            "when the provider's call returns: if the provider is killed during a registration "
            "(SIGKILL, or a second Ctrl-C, which makes the host exit at once), the domain is in "
            "no state. The next plan names it, and the next apply takes it over without "
            "registering it again.");
  for (const auto& a : schema.attributes) {
    EXPECT_FALSE(a.sensitive) << a.name;
    EXPECT_EQ(a.required, a.name == "domain") << a.name;
    EXPECT_EQ(a.description, "") << a.name;
    EXPECT_TRUE(a.string_validators.empty()) << a.name;
  }
  EXPECT_EQ(schema.Find("domain")->markdown_description, "Domain name, such as `example.com`.");
  EXPECT_EQ(schema.Find("simulated")->markdown_description,
            "True when the registration was simulated (`vt_test_` key).");
  EXPECT_EQ(schema.Find("years")->default_value->DefaultValue(), tfplugin::Value::Int64(1));
  EXPECT_EQ(schema.Find("wait_minutes")->default_value->DefaultValue(), tfplugin::Value::Int64(15));
}

// ---- planning, through the serving layer's plan logic ----

class DomainPlanTest : public ::testing::Test {
 protected:
  // Plans `config` against `prior` as the host proposes it: computed attributes
  // the configuration leaves out carry the prior value.
  tfplugin::PlanResult plan(const domainModel& config, const domainModel* prior) {
    tfplugin::Value cfg = tfplugin::ToValue(config);
    tfplugin::Value before = prior ? tfplugin::ToValue(*prior) : tfplugin::Value::Null();
    tfplugin::Value proposed = cfg;
    // A computed attribute that the configuration leaves null takes the prior value, as the host
    // proposes it. On a create there is no prior, so the proposal is the configuration itself.
    for (const auto& a : schema.attributes)
      if (a.computed && cfg.Get(a.name)->IsNull() && prior)
        proposed = proposed.With(a.name, *before.Get(a.name));
    // PlanChange applies the schema's defaults and plan modifiers. It yields the planned value,
    // the paths that force replacement and any diagnostics.
    return tfplugin::PlanChange(common::Context::Background(), schema, before, proposed, cfg);
  }
  // A configuration that sets only the domain; every other attribute stays null.
  static domainModel configOf(const std::string& domain) {
    domainModel m;
    m.Domain = String::Of(domain);
    return m;
  }
  // Decodes the planned value into a model. A decode failure is recorded as a non-fatal test
  // failure, and the partly filled model is still returned.
  static domainModel planned(const tfplugin::PlanResult& r) {
    domainModel m;
    EXPECT_FALSE(tfplugin::FromValue(r.planned, m).HasError());
    return m;
  }

  domainResource r;
  tfplugin::Schema schema = testing::SchemaOf(r);
};

TEST_F(DomainPlanTest, NewDomainPlansDefaultsAndUnknowns) {
  // With no prior, the defaults fill years and wait_minutes and the optional promo code stays
  // null. The settings and facts that the API decides are unknown until Create.
  auto r = plan(configOf("example.com"), nullptr);
  ASSERT_FALSE(r.diagnostics.HasError());
  domainModel m = planned(r);
  EXPECT_EQ(m.Years, Int64::Of(1));
  EXPECT_EQ(m.WaitMinutes, Int64::Of(15));
  EXPECT_TRUE(m.PromoCode.IsNull());
  EXPECT_TRUE(m.Nameservers.IsUnknown() && m.Locked.IsUnknown() && m.AutoRenew.IsUnknown());
  EXPECT_TRUE(m.ID.IsUnknown() && m.DomainID.IsUnknown() && m.Status.IsUnknown());
  EXPECT_TRUE(m.RenewalAmount.IsUnknown() && m.Registered.IsUnknown() && m.Simulated.IsUnknown());
}

TEST_F(DomainPlanTest, ChangesOfAnExistingDomain) {
  const domainModel prior = seenState();
  struct Case {
    const char* name;
    std::function<void(domainModel&)> config;
    bool changes, replaces;
  };
  // A change means the planned value differs from the prior state at all. Another spelling of the
  // nameservers, or settings dropped from the configuration, plan nothing, while years, promo code
  // and wait_minutes are stored settings whose change does plan a change.
  const std::vector<Case> cases = {
      {"unchanged", [](domainModel&) {}, false, false},
      {"settings left out",
       [](domainModel& m) {
         m.Nameservers = tfplugin::List<String>::Null();
         m.Locked = Bool::Null();
       },
       false, false},
      {"same nameservers spelled otherwise",
       [](domainModel& m) { m.Nameservers = list({"NS2.Valtorra.net.", "ns1.valtorra.net"}); },
       false, false},
      {"other nameservers",
       [](domainModel& m) { m.Nameservers = list({"ns1.example.net", "ns2.example.net"}); }, true,
       false},
      {"other lock", [](domainModel& m) { m.Locked = Bool::Of(false); }, true, false},
      {"years", [](domainModel& m) { m.Years = Int64::Of(2); }, true, false},
      {"promo code", [](domainModel& m) { m.PromoCode = String::Of("X"); }, true, false},
      {"wait minutes", [](domainModel& m) { m.WaitMinutes = Int64::Of(5); }, true, false},
      {"domain in capitals", [](domainModel& m) { m.Domain = String::Of("Example.com"); }, true,
       true},
  };
  for (const auto& c : cases) {
    // The configuration writes the settings the state holds, except where the case says.
    domainModel config = configOf("example.com");
    config.Nameservers = prior.Nameservers;
    config.Locked = prior.Locked;
    c.config(config);
    auto r = plan(config, &prior);
    ASSERT_FALSE(r.diagnostics.HasError()) << c.name;
    EXPECT_EQ(!(r.planned == tfplugin::ToValue(prior)), c.changes) << c.name;
    // Only a different domain string forces replacement, and a change of letter case alone is
    // already different. Each replacement is reported at the path domain.
    EXPECT_EQ(!r.requires_replace.empty(), c.replaces) << c.name;
    if (c.replaces) {
      EXPECT_EQ(r.requires_replace[0], tfplugin::Path("domain"));
    }
  }
}

TEST_F(DomainPlanTest, EquivalentNameserversPlanTheStoredSpelling) {
  // Nameservers equal under sameNames plan the state's spelling, even when another attribute
  // changes in the same plan.
  const domainModel prior = seenState();
  domainModel config = configOf("example.com");
  config.Nameservers = list({"NS2.VALTORRA.NET.", "ns1.valtorra.net"});
  config.WaitMinutes = Int64::Of(30);  // a change elsewhere still plans the stored spelling
  domainModel m = planned(plan(config, &prior));
  EXPECT_EQ(m.Nameservers, prior.Nameservers);
  EXPECT_EQ(m.WaitMinutes, Int64::Of(30));

  // A removed setting plans the state's value, not a change.
  config.Locked = Bool::Null();
  EXPECT_EQ(planned(plan(config, &prior)).Locked, Bool::Of(true));
}

// ---- waiting for a registration ----

TEST_F(DomainTest, WaitReadsEvery15SecondsUntilTheDomainShows) {
  // Two 404s, then the record: three reads separated by two 15-second pauses, as the driver's
  // clock records them.
  d.api.On("GET " + kDomainPath, {notFound(), notFound(), found()});
  auto got = d.r.waitDomain(common::Context::Background(), "example.com", 15min);
  ASSERT_TRUE(got.has_value()) << got.error()->Text();
  EXPECT_EQ(got->ID, 42);
  EXPECT_EQ(d.clock.Sleeps(), (std::vector<common::Duration>{15s, 15s}));
}

TEST_F(DomainTest, WaitGivesUpAfterTheLimitAndNamesIt) {
  struct Case {
    common::Duration limit;
    std::string text;
    size_t reads;
  };
  // Each read count is the limit in 15-second steps plus two: 1 min gives 4 + 2 = 6, 15 min gives
  // 60 + 2 = 62, and 90 min gives 360 + 2 = 362. The error prints the limit in hours, minutes and
  // seconds.
  const std::vector<Case> cases = {
      {1min, "example.com is not in the account after 1m0s", 6},  // 0, 15, ... 60, then over
      {15min, "example.com is not in the account after 15m0s", 62},
      {90min, "example.com is not in the account after 1h30m0s", 362},
  };
  for (const auto& c : cases) {
    // A fresh driver per case, so the call count starts at zero. The single 404 answers every
    // read, as the read counts show.
    ResourceDriver<domainResource, domainModel> fresh;
    fresh.api.On("GET " + kDomainPath, {notFound()});
    auto got = fresh.r.waitDomain(common::Context::Background(), "example.com", c.limit);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error()->Text(), c.text);
    EXPECT_EQ(fresh.api.Calls().size(), c.reads) << c.text;
  }
}

TEST(WaitLimit, FromWaitMinutes) {
  // Below 1 is the default, as for servers: the wait and the repeats of an unclear
  // registration both get it.
  const std::vector<std::pair<Int64, common::Duration>> cases = {
      {Int64::Of(1), 1min}, {Int64::Of(90), 90min}, {Int64::Of(0), 15min}, {Int64::Of(-5), 15min},
  };
  // Zero and negative minutes fall back to 15 minutes, while positive values convert directly, so
  // 90 gives 90 minutes.
  for (const auto& [minutes, want] : cases) {
    domainModel m;
    m.WaitMinutes = minutes;
    EXPECT_EQ(waitLimit(m), want);
  }
  domainModel huge;
  huge.WaitMinutes = Int64::Of(INT64_MAX);  // must not overflow into the past
  // A year is far below INT64_MAX minutes. A result beyond it shows that the conversion did not
  // wrap into a negative duration.
  EXPECT_GT(waitLimit(huge), std::chrono::hours(24 * 365));
}

TEST_F(DomainTest, WaitEndsAtOnceOnOtherErrorsAndOnCancellation) {
  d.api.On("GET " + kDomainPath, {notFound(), broken()});
  // With no retries, the 500 reaches the wait as it is. It is not a not-found, so the wait stops
  // instead of polling on, and the error carries the API's message.
  d.c->MaxRetries = 0;
  auto got = d.r.waitDomain(common::Context::Background(), "example.com", 15min);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(client::IsNotFound(got.error()), false);
  EXPECT_NE(got.error()->Text().find("it broke"), std::string::npos);

  // Cancelled during its pause: no further read.
  struct CancellingClock : common::FakeClock {
    common::Context ctx = common::Context::WithCancel(common::Context::Background());
    bool Sleep(const common::Context& c, common::Duration dur) override {
      ctx.Cancel();
      return FakeClock::Sleep(c, dur);
    }
  } clock;
  ResourceDriver<domainResource, domainModel> fresh;
  fresh.c->clock = &clock;
  fresh.api.On("GET " + kDomainPath, {notFound()});
  got = fresh.r.waitDomain(clock.ctx, "example.com", 15min);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(common::IsCanceled(got.error()));
  EXPECT_EQ(fresh.api.Calls().size(), 1u);
}

// ---- Create ----

TEST_F(DomainTest, AdoptsADomainOfTheAccountAndReadsUnsetSettings) {
  // found(true) means the domain is already in the account, so Create adopts it. The plan leaves
  // nameservers and lock unknown, so they are read, and auto-renew comes from the record. Nothing
  // is written.
  d.api.On("GET " + kDomainPath, {found(true)});
  d.api.On("GET " + kDomainPath + "/nameservers", {nameservers({"ns2.x.net", "ns1.x.net"})});
  d.api.On("GET " + kDomainPath + "/lock", {lock(false)});
  auto resp = d.Create(createPlan());
  ASSERT_TRUE(resp.Diagnostics.empty()) << resp.Diagnostics[0].detail;
  EXPECT_TRUE(writes().empty());

  domainModel m = d.ModelOf(resp.State);
  // Registered false records the adoption, which later decides whether a refresh that gets a 404
  // drops or keeps the domain.
  EXPECT_EQ(m.ID, String::Of("example.com"));
  EXPECT_EQ(m.Registered, Bool::Of(false));
  EXPECT_EQ(m.Simulated, Bool::Of(false));
  EXPECT_EQ(m.Nameservers, list({"ns2.x.net", "ns1.x.net"}));  // the API's order
  EXPECT_EQ(m.Locked, Bool::Of(false));
  EXPECT_EQ(m.AutoRenew, Bool::Of(true));
  EXPECT_EQ(m.DomainID, Int64::Of(42));
  EXPECT_EQ(m.Status, String::Of("active"));
  EXPECT_EQ(m.DNSManagement, Bool::Of(true));
}

TEST_F(DomainTest, RegistersWaitsAndAppliesTheSettings) {
  // The first 404 is Create's existence check. The second 404 and then the record are the wait, so
  // exactly one 15-second pause is recorded.
  d.api.On("GET " + kDomainPath, {notFound(), notFound(), found()});
  d.api.On("POST /v1/domains/register", {registration()});
  d.api.On("GET " + kDomainPath + "/nameservers", {nameservers({"ns1.x.net", "ns2.x.net"})});
  d.api.On("GET " + kDomainPath + "/lock", {lock(true)});
  d.api.On("PUT " + kDomainPath + "/auto-renew", {ok()});
  // A padded, mixed-case name: the state's domain keeps this spelling, while the ID, the routes
  // and the request body use example.com.
  domainModel plan = createPlan("  Example.COM ");
  plan.Nameservers = list({"NS2.X.NET.", "ns1.x.net"});
  plan.Locked = Bool::Of(true);
  plan.AutoRenew = Bool::Of(true);
  plan.PromoCode = String::Of("WELCOME10");
  auto resp = d.Create(plan);
  ASSERT_TRUE(resp.Diagnostics.empty()) << resp.Diagnostics[0].detail;

  // One registration, one key; the settings the account already has are not sent.
  EXPECT_EQ(d.api.Calls(), (std::vector<std::string>{
                               "GET " + kDomainPath, "POST /v1/domains/register",
                               "GET " + kDomainPath, "GET " + kDomainPath,
                               "GET " + kDomainPath + "/nameservers", "GET " + kDomainPath + "/lock",
                               "PUT " + kDomainPath + "/auto-renew"}));
  EXPECT_EQ(d.clock.Sleeps(), (std::vector<common::Duration>{15s}));
  auto posts = d.api.RequestsTo("POST /v1/domains/register");
  EXPECT_EQ(posts[0].Json(), json({{"domain", "example.com"},
                                   {"years", 1},
                                   {"nameservers", {"NS2.X.NET.", "ns1.x.net"}},
                                   {"locked", true},
                                   {"promo_code", "WELCOME10"}}));
  // The registration carries an idempotency key of 32 lowercase hex digits in its header.
  EXPECT_TRUE(std::regex_match(posts[0].Header("Idempotency-Key"), std::regex("[0-9a-f]{32}")));
  // The nameservers match under sameNames and the lock agrees, so only auto-renew, false in the
  // record, is written.
  EXPECT_EQ(d.api.RequestsTo("PUT " + kDomainPath + "/auto-renew")[0].Json(),
            json({{"auto_renew", true}}));

  domainModel m = d.ModelOf(resp.State);
  EXPECT_EQ(m.ID, String::Of("example.com"));
  EXPECT_EQ(m.Domain, String::Of("  Example.COM "));
  EXPECT_EQ(m.Registered, Bool::Of(true));
  EXPECT_EQ(m.Nameservers, plan.Nameservers);  // the configured spelling
  EXPECT_EQ(m.AutoRenew, Bool::Of(true));
  EXPECT_EQ(m.Status, String::Of("active"));
  // The plan could not know the price (a promo code): it is what was charged.
  EXPECT_EQ(m.RegistrationPrice, Float64::Of(9.99));
  EXPECT_EQ(m.AmountCharged, Float64::Of(9.99));
  EXPECT_EQ(resp.Paid, "domain");
}

// A charge that differs from the plan keeps the plan's price, says so, and is recorded.
TEST_F(DomainTest, RegistrationChargedOtherThanPlannedKeepsThePlannedPrice) {
  d.api.On("GET " + kDomainPath, {notFound(), found()});
  d.api.On("POST /v1/domains/register", {registration({{"amount", 10.49}})});
  d.api.On("GET " + kDomainPath + "/nameservers", {nameservers({"ns1.x.net", "ns2.x.net"})});
  d.api.On("GET " + kDomainPath + "/lock", {lock(true)});
  domainModel plan = createPlan();
  // A known planned price that differs from the charge: 9.99 was planned and 10.49 was charged.
  // The result is one warning that gives both amounts with the currency.
  plan.RegistrationPrice = Float64::Of(9.99);
  auto resp = d.Create(plan);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
  EXPECT_EQ(resp.Diagnostics[0].detail,
            "The registration charged 10.49 EUR; the plan said 9.99 EUR. registration_price "
            "keeps the planned amount, and amount_charged holds what was charged.");
  domainModel m = d.ModelOf(resp.State);
  EXPECT_EQ(m.RegistrationPrice, Float64::Of(9.99));
  EXPECT_EQ(m.AmountCharged, Float64::Of(10.49));
}

TEST_F(DomainTest, SendsOnlyTheSettingsThatDiffer) {
  struct Case {
    const char* name;
    Names account;
    Reply lockRead;
    tfplugin::List<String> ns;
    Bool locked, autoRenew;
    std::vector<std::string> writes;
  };
  const std::string nsPut = "PUT " + kDomainPath + "/nameservers";
  const std::string lockPut = "PUT " + kDomainPath + "/lock";
  const std::string renewPut = "PUT " + kDomainPath + "/auto-renew";
  const Names two = {"ns1.x.net", "ns2.x.net"};
  // Each case lists the PUTs it expects. A lock read that fails counts as a difference, so the
  // planned lock is written without an error, and a repeated name makes the two multisets differ.
  const std::vector<Case> cases = {
      {"all equal", two, lock(true), list({"ns2.x.net.", "NS1.x.net"}), Bool::Of(true),
       Bool::Of(false), {}},
      {"repeated name", two, lock(true), list({"ns1.x.net", "ns1.x.net"}), Bool::Of(true),
       Bool::Of(false), {nsPut}},
      {"other lock", two, lock(true), list(two), Bool::Of(false), Bool::Of(false), {lockPut}},
      {"lock unreadable", two, broken(), list(two), Bool::Of(true), Bool::Of(false), {lockPut}},
      {"other renewal", two, lock(true), list(two), Bool::Of(true), Bool::Of(true), {renewPut}},
      {"everything", two, lock(false), list({"a.y.net", "b.y.net"}), Bool::Of(true),
       Bool::Of(true), {nsPut, lockPut, renewPut}},
  };
  for (const auto& c : cases) {
    ResourceDriver<domainResource, domainModel> fresh;
    // Without retries, each broken reply is final, so the unreadable lock is read only once.
    fresh.c->MaxRetries = 0;
    fresh.api.On("GET " + kDomainPath, {found(false)});
    fresh.api.On("GET " + kDomainPath + "/nameservers", {nameservers(c.account)});
    fresh.api.On("GET " + kDomainPath + "/lock", {c.lockRead});
    for (const auto& route : {nsPut, lockPut, renewPut}) fresh.api.On(route, {ok()});
    domainModel plan = createPlan();
    plan.Nameservers = c.ns;
    plan.Locked = c.locked;
    plan.AutoRenew = c.autoRenew;
    auto resp = fresh.Create(plan);
    ASSERT_FALSE(resp.Diagnostics.HasError()) << c.name << ": " << resp.Diagnostics[0].detail;
    std::vector<std::string> sent;
    for (const auto& call : fresh.api.Calls())
      if (!call.starts_with("GET ")) sent.push_back(call);
    EXPECT_EQ(sent, c.writes) << c.name;
    domainModel m = fresh.ModelOf(resp.State);
    EXPECT_EQ(m.Nameservers, c.ns) << c.name;  // as planned, not read back
    EXPECT_EQ(m.Locked, c.locked) << c.name;
    EXPECT_EQ(m.AutoRenew, c.autoRenew) << c.name;
  }
}

TEST_F(DomainTest, SandboxRegistrationIsSimulated) {
  // Both answers mark the registration simulated. The second also gives a lock, which replaces the
  // plan's unknown one. With the first, the unknown lock ends up true.
  for (json answer : {json{{"simulated", true}}, json{{"simulated", true}, {"locked", false}}}) {
    ResourceDriver<domainResource, domainModel> s("vt_test_k");
    s.api.On("GET " + kDomainPath, {notFound()});
    s.api.On("POST /v1/domains/register", {registration(answer)});
    domainModel plan = createPlan();
    plan.AutoRenew = Bool::Of(true);
    auto resp = s.Create(plan);
    ASSERT_EQ(resp.Diagnostics.size(), 1u);
    EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
    EXPECT_EQ(resp.Diagnostics[0].summary, "Simulated registration");
    EXPECT_EQ(resp.Diagnostics[0].detail,
              "The API key is a vt_test_ key: the registration was simulated and the domain was "
              "not registered.");
    // A simulated registration neither waits nor writes settings: only the existence check and the
    // registration are called.
    EXPECT_EQ(s.api.Calls(), (std::vector<std::string>{"GET " + kDomainPath,
                                                       "POST /v1/domains/register"}));
    domainModel m = s.ModelOf(resp.State);
    EXPECT_EQ(m.Simulated, Bool::Of(true));
    EXPECT_EQ(m.Registered, Bool::Of(true));
    EXPECT_EQ(m.Locked, Bool::Of(answer.value("locked", true)));
    EXPECT_EQ(m.AutoRenew, Bool::Of(true));
    // With no record to read, the facts and the unknown nameservers are left null.
    EXPECT_TRUE(m.DomainID.IsNull() && m.Status.IsNull() && m.Nameservers.IsNull());
    // resp.Paid stays empty because nothing was bought.
    EXPECT_EQ(m.AmountCharged, Float64::Of(0));  // nothing is charged in the sandbox
    EXPECT_EQ(resp.Paid, "");
  }

  // The exchange's simulated mark counts even when the answer says otherwise.
  ResourceDriver<domainResource, domainModel> sandbox("vt_test_k");
  sandbox.api.On("GET " + kDomainPath, {notFound()});
  // The body of this answer says simulated false, so only the X-API-Simulated header marks the
  // exchange as simulated.
  Reply marked = registration();
  marked.headers.push_back({"X-API-Simulated", "true"});
  sandbox.api.On("POST /v1/domains/register", {marked});
  domainModel plan = createPlan();
  plan.Locked = Bool::Of(false);
  domainModel m = sandbox.ModelOf(sandbox.Create(plan).State);
  EXPECT_EQ(m.Simulated, Bool::Of(true));
  EXPECT_EQ(m.Locked, Bool::Of(false));  // the planned lock stays
}

TEST_F(DomainTest, RegistrationNotShownInTimeIsKeptWithAWarning) {
  d.api.On("GET " + kDomainPath, {notFound()});
  d.api.On("POST /v1/domains/register", {registration()});
  domainModel plan = createPlan();
  // A one-minute limit. The single 404 answers every read, so the wait gives up, and Create keeps
  // the domain with the plan's settings and null facts.
  plan.WaitMinutes = Int64::Of(1);
  plan.Nameservers = list({"ns1.example.net", "ns2.example.net"});
  auto resp = d.Create(plan);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Registration still in progress");
  EXPECT_EQ(resp.Diagnostics[0].detail,
            "example.com is not in the account after 1m0s. It stays in the state; apply again "
            "later.");
  // After a wait that gave up, no setting is written: the registration is the only write.
  EXPECT_TRUE(writes() == std::vector<std::string>{"POST /v1/domains/register"});

  domainModel m = d.ModelOf(resp.State);
  EXPECT_EQ(m.Registered, Bool::Of(true));
  EXPECT_EQ(m.Simulated, Bool::Of(false));
  EXPECT_TRUE(m.Status.IsNull() && m.DomainID.IsNull() && m.Locked.IsNull());
  EXPECT_EQ(m.Nameservers, plan.Nameservers);
}

TEST_F(DomainTest, RegistrationInterruptedInFlightIsSeenThroughAndSaved) {
  // An interrupt while the registration is answered: the domain is registered and bought, and
  // the state must say that Terraform registered it.
  auto ctx = common::Context::WithCancel(common::Context::Background());
  // The hook cancels the request's context as soon as the registration POST arrives, so the API's
  // answer returns on a context that is already cancelled.
  d.api.OnRequest([ctx](const Recorded& r) {
    if (r.method == "POST") ctx.Cancel();
  });
  d.api.On("GET " + kDomainPath, {notFound()});
  d.api.On("POST /v1/domains/register", {registration()});
  // The request is built by hand rather than through d.Create, so that it carries the cancellable
  // context.
  tfplugin::CreateRequest req;
  req.ctx = ctx;
  req.Plan = d.StateOf(createPlan());
  req.Config = req.Plan;
  tfplugin::CreateResponse resp;
  resp.State = tfplugin::State(d.type, tfplugin::Value::Null());
  d.r.Create(req, resp);

  EXPECT_TRUE(writes() == std::vector<std::string>{"POST /v1/domains/register"});
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Registration still in progress");
  EXPECT_EQ(d.ModelOf(resp.State).Registered, Bool::Of(true));
  // The saved state holds no unknown value, although the create was cut short.
  EXPECT_FALSE(resp.State.Raw().ContainsUnknown());
}

TEST_F(DomainTest, FailedAdoptionStoresNothingAndStopsAtTheFirstRefusal) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Reply>> script;
    std::string summary;
    std::vector<std::string> writes;
  };
  const std::string ns = "/v1/domains/example.com/nameservers";
  const std::string lk = "/v1/domains/example.com/lock";
  const std::string ar = "/v1/domains/example.com/auto-renew";
  // Each case replaces one route of the default script with a failure. writes lists the PUTs made
  // up to and including the failing one, in the order nameservers, lock, renewal; nothing after a
  // failure is sent.
  const std::vector<Case> cases = {
      {"domain read", {{"GET " + kDomainPath, broken()}}, "Could not read the domain", {}},
      {"registration",
       {{"GET " + kDomainPath, notFound()}, {"POST /v1/domains/register", refused("invalid_years")}},
       "Could not register the domain",
       {"POST /v1/domains/register"}},
      {"nameservers read", {{"GET " + ns, broken()}}, "Could not read the nameservers", {}},
      {"nameservers change", {{"PUT " + ns, refused("invalid_nameservers")}},
       "Could not change the nameservers", {"PUT " + ns}},
      {"lock change", {{"PUT " + lk, broken()}}, "Could not change the transfer lock",
       {"PUT " + ns, "PUT " + lk}},
      {"renewal change", {{"PUT " + ar, broken()}}, "Could not change the renewal setting",
       {"PUT " + ns, "PUT " + lk, "PUT " + ar}},
  };
  for (const auto& c : cases) {
    ResourceDriver<domainResource, domainModel> fresh;
    fresh.c->MaxRetries = 0;
    fresh.api.On("GET " + kDomainPath, {found(false)});
    fresh.api.On("GET " + ns, {nameservers({"ns1.x.net", "ns2.x.net"})});
    fresh.api.On("GET " + lk, {lock(true)});
    for (const auto& put : {ns, lk, ar}) fresh.api.On("PUT " + put, {ok()});
    // A later On replaces the script that an earlier On gave the same route.
    for (const auto& [route, reply] : c.script) fresh.api.On(route, {reply});
    domainModel plan = createPlan();
    plan.Nameservers = list({"a.y.net", "b.y.net"});
    plan.Locked = Bool::Of(false);
    plan.AutoRenew = Bool::Of(true);
    auto resp = fresh.Create(plan);
    // Exactly one error, with no attribute path and a null state: an adoption that fails stores
    // nothing.
    ASSERT_EQ(summaries(resp.Diagnostics), std::vector<std::string>{c.summary}) << c.name;
    EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Error);
    EXPECT_FALSE(resp.Diagnostics[0].path.has_value());
    const std::string& detail = resp.Diagnostics[0].detail;
    // The detail carries the API's own message, either the refusal or the 500's text.
    EXPECT_TRUE(detail.find("refused: ") != std::string::npos ||
                detail.find("it broke") != std::string::npos)
        << detail;
    EXPECT_TRUE(resp.State.IsNull()) << c.name;
    std::vector<std::string> sent;
    for (const auto& call : fresh.api.Calls())
      if (!call.starts_with("GET ")) sent.push_back(call);
    EXPECT_EQ(sent, c.writes) << c.name;
  }
}

TEST_F(DomainTest, RegisteredDomainIsSavedWhateverItsSettingsDo) {
  // Once the API has named the registration, it is paid for: a failed setting is a warning and
  // the domain is in the state, as Terraform's, with the settings as planned.
  const std::string ns = kDomainPath + "/nameservers";
  const std::string ar = kDomainPath + "/auto-renew";
  struct Case {
    const char* name;
    std::string route;
    Reply reply;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"nameservers refused", "PUT " + ns, refused("invalid_nameservers"),
       "Could not change the nameservers"},
      {"nameservers unreadable", "GET " + ns, broken(), "Could not read the nameservers"},
      {"renewal refused once", "PUT " + ar, refused("validation_failed"),
       "Could not change the renewal setting"},
  };
  for (const auto& c : cases) {
    ResourceDriver<domainResource, domainModel> fresh;
    fresh.c->MaxRetries = 0;
    // A 404 for the existence check, then the record for the wait that follows the registration.
    fresh.api.On("GET " + kDomainPath, {notFound(), found(true)});
    fresh.api.On("POST /v1/domains/register", {registration()});
    fresh.api.On("GET " + ns, {nameservers({"ns1.valtorra.net", "ns2.valtorra.net"})});
    fresh.api.On("PUT " + ns, {ok()});
    fresh.api.On("GET " + kDomainPath + "/lock", {lock(true)});
    fresh.api.On("PUT " + ar, {ok()});
    fresh.api.On(c.route, {c.reply});
    domainModel plan = createPlan();
    // Empty nameservers and renewal false both differ from the account, so both PUTs are due. The
    // case's route then replaces one of the scripted replies with a failure.
    plan.Nameservers = list({});
    plan.AutoRenew = Bool::Of(false);
    auto resp = fresh.Create(plan);
    ASSERT_EQ(summaries(resp.Diagnostics), std::vector<std::string>{c.summary}) << c.name;
    EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning) << c.name;
    EXPECT_TRUE(resp.Diagnostics[0].detail.ends_with(
        " The domain is saved in the state; apply again."))
        << resp.Diagnostics[0].detail;
    // The state exists and holds no unknowns. It keeps the planned settings, not the account's,
    // even for the setting that failed.
    ASSERT_FALSE(resp.State.IsNull()) << c.name;
    EXPECT_FALSE(resp.State.Raw().ContainsUnknown()) << c.name;
    domainModel m = fresh.ModelOf(resp.State);
    EXPECT_EQ(m.Registered, Bool::Of(true)) << c.name;
    EXPECT_EQ(m.DomainID, Int64::Of(42)) << c.name;
    EXPECT_EQ(m.Nameservers, list({})) << c.name;
    EXPECT_EQ(m.AutoRenew, Bool::Of(false)) << c.name;
    // Exactly one registration was sent, so a failed setting never leads to a second purchase.
    EXPECT_EQ(fresh.api.RequestsTo("POST /v1/domains/register").size(), 1u) << c.name;
  }
}

TEST_F(DomainTest, UnclearRegistrationSaysItMayHaveBeenMade) {
  // No answer is clear: asked again with the one key for the whole budget, then an error that
  // says what may have happened and how to take the domain over. A refusal says nothing of it.
  struct Case {
    Reply reply;
    bool unclear;
  };
  for (const auto& c : {Case{broken(), true}, Case{refused("invalid_years"), false}}) {
    ResourceDriver<domainResource, domainModel> fresh;
    fresh.c->MaxRetries = 0;
    fresh.api.On("GET " + kDomainPath, {notFound()});
    fresh.api.On("POST /v1/domains/register", {c.reply});
    domainModel plan = createPlan();
    plan.WaitMinutes = Int64::Of(0);  // the default budget, as for servers
    auto resp = fresh.Create(plan);
    ASSERT_EQ(summaries(resp.Diagnostics), std::vector<std::string>{"Could not register the domain"});
    EXPECT_TRUE(resp.State.IsNull());
    const std::string& detail = resp.Diagnostics[0].detail;
    // Only the unclear case tells the user that the domain may exist and how to import it.
    EXPECT_EQ(detail.find("may have been registered") != std::string::npos, c.unclear) << detail;
    EXPECT_EQ(detail.find("an import of example.com (terraform import or tofu import)") != std::string::npos,
              c.unclear)
        << detail;
    // The 500 is unclear, so the POST is resent. 15 minutes is 900 s, and 900 / 20 = 45 repeats
    // after the first try makes 46. A 422 refusal is a clear answer and is sent once.
    const auto posts = fresh.api.RequestsTo("POST /v1/domains/register");
    // Every 20 seconds for 15 minutes, always with the same key.
    EXPECT_EQ(posts.size(), c.unclear ? 46u : 1u);
    for (const auto& p : posts)
      EXPECT_EQ(p.Header("Idempotency-Key"), posts[0].Header("Idempotency-Key"));
  }
}

TEST(DomainSandbox, SimulatedWritesOnAnAdoptedDomainWarn) {
  ResourceDriver<domainResource, domainModel> d("vt_test_k");
  // The token is marked so that writes are only simulated. Each of the three PUTs then yields its
  // own warning, in the order the settings are written.
  d.c->Token->WritesSimulated = true;
  d.api.On("GET " + kDomainPath, {found(false)});
  d.api.On("GET " + kDomainPath + "/nameservers", {nameservers({"ns1.x.net", "ns2.x.net"})});
  d.api.On("GET " + kDomainPath + "/lock", {lock(true)});
  for (const char* setting : {"/nameservers", "/lock", "/auto-renew"})
    d.api.On("PUT " + kDomainPath + setting, {ok()});
  domainModel plan = createPlan();
  plan.Nameservers = list({"a.y.net", "b.y.net"});
  plan.Locked = Bool::Of(false);
  plan.AutoRenew = Bool::Of(true);
  auto expectWarnings = [](const tfplugin::Diagnostics& diags) {
    ASSERT_EQ(diags.size(), 3u);
    const char* settings[] = {"nameservers", "locked", "auto_renew"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(diags[i].severity, Severity::Warning);
      EXPECT_EQ(diags[i].summary, "Simulated change");
      EXPECT_EQ(diags[i].detail, std::string("The API key is a vt_test_ key: the API only "
                                             "simulated the change of ") +
                                     settings[i] +
                                     ", so the domain did not change and the next plan "
                                     "proposes it again.");
    }
  };
  auto created = d.Create(plan);
  expectWarnings(created.Diagnostics);
  ASSERT_FALSE(created.State.IsNull());
  // The domain was already in the account, so even this simulated path records it as adopted.
  EXPECT_EQ(d.ModelOf(created.State).Registered, Bool::Of(false));

  // The created state holds the planned settings that the API never applied. Against the unchanged
  // account, the update therefore differs in all three settings and warns for each again.
  auto updated = d.Update(updatePlan(d.ModelOf(created.State)), seenState());
  expectWarnings(updated.Diagnostics);
}

// ---- Read ----

TEST_F(DomainTest, RefreshFillsTheFactsAndKeepsTheStoredSpelling) {
  d.api.On("GET " + kDomainPath, {found(true)});
  d.api.On("GET " + kDomainPath + "/nameservers",
           {nameservers({"ns1.valtorra.net", "ns2.valtorra.net"})});
  d.api.On("GET " + kDomainPath + "/lock", {lock(false)});
  domainModel state = seenState();
  // The same names in another spelling and order: the refresh keeps the stored list rather than
  // the API's.
  state.Nameservers = list({"NS2.valtorra.net.", "ns1.Valtorra.net"});
  auto resp = d.Read(state);
  ASSERT_TRUE(resp.Diagnostics.empty());
  domainModel m = d.ModelOf(resp.State);
  EXPECT_EQ(m.Nameservers, state.Nameservers);
  // The lock comes from its own read (false), and the renewal comes from the record (true).
  EXPECT_EQ(m.Locked, Bool::Of(false));
  EXPECT_EQ(m.AutoRenew, Bool::Of(true));
  EXPECT_EQ(m.RegisteredAt, String::Of("2024-03-01"));
  EXPECT_EQ(m.RenewalAmount, Float64::Of(12.5));

  // Another set of names replaces the stored list, in the API's order.
  d.api.On("GET " + kDomainPath + "/nameservers", {nameservers({"b.y.net", "a.y.net"})});
  EXPECT_EQ(d.ModelOf(d.Read(state).State).Nameservers, list({"b.y.net", "a.y.net"}));
}

TEST_F(DomainTest, RefreshKeepsSettingsItCannotRead) {
  // The setting reads fail without retries. The refresh still succeeds: it keeps the stored
  // nameservers and lock, while the record still refreshes facts such as the status.
  d.c->MaxRetries = 0;
  d.api.On("GET " + kDomainPath, {found(true)});
  d.api.On("GET " + kDomainPath + "/nameservers", {broken()});
  d.api.On("GET " + kDomainPath + "/lock", {broken()});
  domainModel state = seenState();
  state.Status = String::Of("pending_registration");
  auto resp = d.Read(state);
  ASSERT_TRUE(resp.Diagnostics.empty());
  domainModel m = d.ModelOf(resp.State);
  EXPECT_EQ(m.Nameservers, state.Nameservers);
  EXPECT_EQ(m.Locked, state.Locked);
  EXPECT_EQ(m.AutoRenew, Bool::Of(true));
  EXPECT_EQ(m.Status, String::Of("active"));
}

TEST_F(DomainTest, RefreshOfADomainTheAccountDoesNotShow) {
  d.c->MaxRetries = 0;
  // Gone: forgotten without a word.
  d.api.On("GET " + kDomainPath, {notFound()});
  auto resp = d.Read(seenState());
  EXPECT_TRUE(resp.Diagnostics.empty());
  EXPECT_TRUE(resp.State.IsNull());

  // Registered here and never seen: kept, or the next apply would register it again.
  resp = d.Read(unseenState());
  ASSERT_EQ(summaries(resp.Diagnostics), std::vector<std::string>{"Domain not in the account yet"});
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
  // The warning names the state rm command of both hosts, the way to drop the domain if its
  // registration never completes.
  EXPECT_NE(resp.Diagnostics[0].detail.find("tofu state rm"), std::string::npos);
  EXPECT_NE(resp.Diagnostics[0].detail.find("terraform state rm"), std::string::npos);
  EXPECT_EQ(d.ModelOf(resp.State).Nameservers, unseenState().Nameservers);

  // Another failure keeps the state and says so.
  d.api.On("GET " + kDomainPath, {broken()});
  resp = d.Read(seenState());
  ASSERT_EQ(summaries(resp.Diagnostics), std::vector<std::string>{"Could not read the domain"});
  EXPECT_NE(resp.Diagnostics[0].detail.find("it broke"), std::string::npos);
  EXPECT_FALSE(resp.State.IsNull());
}

TEST_F(DomainTest, SimulatedDomainIsNeverAskedAbout) {
  // With Simulated true, Read, Update and Delete make no API call at all.
  domainModel state = unseenState();
  state.Simulated = Bool::Of(true);
  EXPECT_TRUE(d.Read(state).Diagnostics.empty());

  domainModel plan = state;
  plan.Locked = Bool::Of(false);
  // An unknown setting on a simulated domain has nothing to be read from, so Update stores it as
  // null while the planned lock is kept.
  plan.AutoRenew = Bool::Unknown();
  auto up = d.Update(plan, state);
  EXPECT_TRUE(up.Diagnostics.empty());
  domainModel m = d.ModelOf(up.State);
  EXPECT_EQ(m.Locked, Bool::Of(false));
  EXPECT_TRUE(m.AutoRenew.IsNull());

  EXPECT_TRUE(d.Delete(state).Diagnostics.empty());
  EXPECT_TRUE(d.api.Calls().empty());
}

// ---- Update, Delete, Import ----

TEST_F(DomainTest, UpdateOfStoredOnlySettingsSendsNothing) {
  d.api.On("GET " + kDomainPath, {found(false)});
  d.api.On("GET " + kDomainPath + "/nameservers",
           {nameservers({"ns1.valtorra.net", "ns2.valtorra.net"})});
  d.api.On("GET " + kDomainPath + "/lock", {lock(true)});
  const domainModel prior = seenState();
  // Only stored settings change, and none of them is sent. Update reads the domain and both
  // settings, finds no difference, writes nothing, and reads the domain again for the facts.
  domainModel plan = updatePlan(prior);
  plan.WaitMinutes = Int64::Of(60);
  plan.Years = Int64::Of(2);
  plan.PromoCode = String::Of("LATER");
  auto resp = d.Update(plan, prior);
  ASSERT_TRUE(resp.Diagnostics.empty()) << resp.Diagnostics[0].detail;
  EXPECT_EQ(d.api.Calls(), (std::vector<std::string>{
                               "GET " + kDomainPath, "GET " + kDomainPath + "/nameservers",
                               "GET " + kDomainPath + "/lock", "GET " + kDomainPath}));
  domainModel m = d.ModelOf(resp.State);
  EXPECT_EQ(m.WaitMinutes, Int64::Of(60));
  EXPECT_EQ(m.Years, Int64::Of(2));
  EXPECT_EQ(m.PromoCode, String::Of("LATER"));
  // The two facts that updatePlan left unknown are filled from the read.
  EXPECT_EQ(m.RenewalAmount, Float64::Of(12.5));
  EXPECT_EQ(m.DNSManagement, Bool::Of(true));
}

TEST_F(DomainTest, UpdateFillsTheFactsFromTheSecondRead) {
  d.c->MaxRetries = 0;
  json later = domainJSON();
  later["renewal_amount"] = 14.0;
  // The first read gives 12.5 and the second gives 14.0. The state takes the second, which follows
  // the write.
  d.api.On("GET " + kDomainPath, {found(), Data(later)});
  d.api.On("GET " + kDomainPath + "/nameservers",
           {nameservers({"ns1.valtorra.net", "ns2.valtorra.net"})});
  d.api.On("GET " + kDomainPath + "/lock", {lock(true)});
  d.api.On("PUT " + kDomainPath + "/auto-renew", {ok()});
  domainModel plan = updatePlan(seenState());
  plan.AutoRenew = Bool::Of(true);
  EXPECT_EQ(d.ModelOf(d.Update(plan, seenState()).State).RenewalAmount, Float64::Of(14.0));

  // A second read that fails keeps what the first one gave.
  d.api.On("GET " + kDomainPath, {found(), broken()});
  auto resp = d.Update(plan, seenState());
  EXPECT_TRUE(resp.Diagnostics.empty());
  EXPECT_EQ(d.ModelOf(resp.State).RenewalAmount, Float64::Of(12.5));
}

TEST_F(DomainTest, FailedUpdateShowsOnlyItsOwnError) {
  d.c->MaxRetries = 0;
  d.api.On("GET " + kDomainPath, {found(false)});
  d.api.On("GET " + kDomainPath + "/nameservers",
           {nameservers({"ns1.valtorra.net", "ns2.valtorra.net"})});
  d.api.On("GET " + kDomainPath + "/lock", {lock(true)});
  d.api.On("PUT " + kDomainPath + "/lock", {broken()});
  d.api.On("PUT " + kDomainPath + "/auto-renew", {ok()});
  domainModel plan = updatePlan(seenState());
  // Lock and renewal both differ, and the lock PUT, which comes first, fails.
  plan.Locked = Bool::Of(false);
  plan.AutoRenew = Bool::Of(true);
  auto resp = d.Update(plan, seenState());
  EXPECT_EQ(summaries(resp.Diagnostics),
            std::vector<std::string>{"Could not change the transfer lock"});
  // The renewal, after it, is not sent.
  EXPECT_EQ(writes(), (std::vector<std::string>{"PUT " + kDomainPath + "/lock"}));
  // The state stays as it was, not as planned; the next refresh reads what changed.
  EXPECT_EQ(d.ModelOf(resp.State).Locked, Bool::Of(true));
  EXPECT_EQ(d.ModelOf(resp.State).AutoRenew, Bool::Of(false));
}

TEST_F(DomainTest, UpdateOfADomainTheAccountDoesNotShow) {
  d.c->MaxRetries = 0;
  d.api.On("GET " + kDomainPath, {notFound()});
  // One that left the account fails rather than vanishing.
  domainModel moved = updatePlan(seenState());
  moved.Locked = Bool::Of(false);
  // seenState has Registered false, so the 404 is an error rather than a drop, and the prior state
  // stays as it was.
  auto resp = d.Update(moved, seenState());
  EXPECT_EQ(summaries(resp.Diagnostics), std::vector<std::string>{"Could not read the domain"});
  EXPECT_EQ(d.ModelOf(resp.State).Locked, Bool::Of(true));

  // One still being registered is kept with the new plan, and nothing is sent.
  domainModel plan = unseenState();
  plan.Locked = Bool::Of(false);
  // The fact that the plan leaves unknown becomes null, because there is no record to fill it.
  plan.RenewalAmount = Float64::Unknown();
  resp = d.Update(plan, unseenState());
  ASSERT_EQ(summaries(resp.Diagnostics), std::vector<std::string>{"Domain not in the account yet"});
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
  domainModel m = d.ModelOf(resp.State);
  EXPECT_EQ(m.Locked, Bool::Of(false));
  EXPECT_EQ(m.Registered, Bool::Of(true));
  EXPECT_TRUE(m.RenewalAmount.IsNull());
  EXPECT_TRUE(writes().empty());
}

TEST_F(DomainTest, DeleteOnlyForgetsAndWarns) {
  // Delete makes no API call. It only drops the state and warns that the domain stays in the
  // account and keeps renewing.
  auto resp = d.Delete(seenState());
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Domain kept in the account");
  EXPECT_EQ(resp.Diagnostics[0].detail,
            std::string("The API cannot cancel services, so this only removed it from the "
                        "Terraform state. It is still in your account and keeps renewing. To "
                        "cancel it, use MyValtorra (") +
                build::kPortalURL + ").");
  EXPECT_TRUE(d.api.Calls().empty());
}

TEST_F(DomainTest, ImportStoresTheNormalisedNameAndTheRefreshCompletesIt) {
  // The blanks are trimmed and the name lowercased, and the result goes into both ID and domain.
  // Everything else stays null until a refresh.
  auto imported = d.Import(" \tExample.COM \n");
  ASSERT_TRUE(imported.Diagnostics.empty());
  domainModel m = d.ModelOf(imported.State);
  EXPECT_EQ(m.ID, String::Of("example.com"));
  EXPECT_EQ(m.Domain, String::Of("example.com"));
  EXPECT_TRUE(m.Years.IsNull() && m.Registered.IsNull() && m.Nameservers.IsNull());
  EXPECT_TRUE(d.api.Calls().empty());

  d.api.On("GET " + kDomainPath, {found(true)});
  d.api.On("GET " + kDomainPath + "/nameservers", {nameservers({"ns1.x.net", "ns2.x.net"})});
  d.api.On("GET " + kDomainPath + "/lock", {lock(true)});
  // The refresh sets the defaults that an import could not know, treats the domain as adopted and
  // not simulated, and reads its settings and facts from the API.
  m = d.ModelOf(d.Read(m).State);
  EXPECT_EQ(m.Years, Int64::Of(1));
  EXPECT_EQ(m.WaitMinutes, Int64::Of(15));
  EXPECT_EQ(m.Registered, Bool::Of(false));
  EXPECT_EQ(m.Simulated, Bool::Of(false));
  EXPECT_TRUE(m.PromoCode.IsNull());
  EXPECT_EQ(m.Nameservers, list({"ns1.x.net", "ns2.x.net"}));
  EXPECT_EQ(m.Locked, Bool::Of(true));
  EXPECT_EQ(m.AutoRenew, Bool::Of(true));
  EXPECT_EQ(m.DomainID, Int64::Of(42));
}

}  // namespace
}  // namespace provider
