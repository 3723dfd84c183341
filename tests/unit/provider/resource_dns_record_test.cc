/*
 * Tests the DNS record resource and its matching helpers against a scripted zone of example.com.
 * The helper tests pin down when two names or two values count as the same. They also show how
 * findRecord picks a record: by id, else by exact content, reporting near misses as look-alikes.
 * The resource tests drive plan, create, update, delete, read, validation and import through
 * ResourceDriver. A write lists the zone first and, after an unclear answer, lists it again to
 * find what the write made. The private state keeps the content last seen and, when an outcome
 * stays unknown, the ids the zone held before.
 */
#include "internal/provider/resource_dns_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/unit/provider/driver.h"
#include "tfplugin/server.h"

namespace provider {
namespace {

using nlohmann::json;
using testing::Data;
using testing::Fail;
using testing::Reply;
using tfplugin::Bool;
using tfplugin::Int64;
using tfplugin::Severity;
using tfplugin::String;

// Routes as the driver records them, method then path, used both to script replies and to compare
// call lists.
constexpr const char* kZone = "GET /v1/domains/example.com/dns";
constexpr const char* kCreate = "POST /v1/domains/example.com/dns";

// One record as the API returns it; ttl defaults to 14400 and priority to 0, the same defaults
// stored and planned use.
json rec(std::string id, std::string name, std::string type, std::string value,
         int64_t ttl = 14400, int64_t priority = 0, bool readOnly = false) {
  return {{"id", id},   {"name", name},         {"type", type},         {"value", value},
          {"ttl", ttl}, {"priority", priority}, {"read_only", readOnly}};
}

// The zone as the API writes it: names in full with a final dot, quoted TXT,
// host names with a final dot, read-only SOA and NS records.
json apiZone() {
  // www1 and www2 differ only in TTL, which makes a match by name and type ambiguous. zone[2] is
  // www1 and zone[4] is txt1, positions that tests below replace or copy.
  return json::array({
      rec("soa1", "example.com.", "SOA", "ns1.valtorra.net. hostmaster.valtorra.net. 1", 3600, 0,
          true),
      rec("ns1", "example.com.", "NS", "ns1.valtorra.net.", 86400, 0, true),
      rec("www1", "www.example.com.", "A", "203.0.113.10", 3600),
      rec("www2", "www.example.com.", "A", "203.0.113.10", 300),
      rec("txt1", "example.com.", "TXT", "\"v=spf1 mx -all\""),
      rec("mx1", "example.com.", "MX", "mail.example.com.", 14400, 10),
  });
}

// The same zone as client records, so findRecord can be called directly.
std::vector<client::DNSRecord> zoneRecords() {
  std::vector<client::DNSRecord> out;
  for (const json& j : apiZone()) {
    out.push_back({.ID = j["id"],
                   .Name = j["name"],
                   .Type = j["type"],
                   .Value = j["value"],
                   .TTL = j["ttl"],
                   .Priority = j["priority"],
                   .ReadOnly = j["read_only"]});
  }
  return out;
}

// A record of example.com as the state holds it.
dnsRecordModel stored(std::string id, std::string name, std::string type, std::string value,
                      int64_t ttl = 14400, int64_t priority = 0, bool simulated = false) {
  // The domain is always example.com; name and value are passed in whatever spelling the case
  // tests.
  return {.ID = String::Of(std::move(id)),
          .Domain = String::Of("example.com"),
          .Name = String::Of(std::move(name)),
          .Type = String::Of(std::move(type)),
          .Value = String::Of(std::move(value)),
          .TTL = Int64::Of(ttl),
          .Priority = Int64::Of(priority),
          .Simulated = Bool::Of(simulated)};
}

// The plan of a new record: id and simulated are not known yet.
dnsRecordModel planned(std::string name, std::string type, std::string value,
                       int64_t ttl = 14400, int64_t priority = 0) {
  // Built from stored with an empty id; then id and simulated are made unknown, as a plan holds
  // them before the create answers.
  dnsRecordModel m = stored("", std::move(name), std::move(type), std::move(value), ttl, priority);
  m.ID = String::Unknown();
  m.Simulated = Bool::Unknown();
  return m;
}

::testing::AssertionResult sameModel(const dnsRecordModel& got, const dnsRecordModel& want) {
  // Compares whole values, so null, unknown and known all differ, and prints both values on
  // failure.
  const tfplugin::Value g = tfplugin::ToValue(got), w = tfplugin::ToValue(want);
  if (g == w) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n   got " << g.DebugString() << "\n  want "
                                       << w.DebugString();
}

// ASSERT returns only from this helper, so the caller goes on after a count mismatch; the
// diagnostic must name no attribute.
void expectOnly(const tfplugin::Diagnostics& diags, Severity severity, const std::string& summary,
                const std::string& detail) {
  ASSERT_EQ(diags.size(), 1u) << (diags.empty() ? "" : diags[0].summary);
  EXPECT_EQ(diags[0].severity, severity);
  EXPECT_EQ(diags[0].summary, summary);
  EXPECT_EQ(diags[0].detail, detail);
  EXPECT_FALSE(diags[0].path.has_value());
}

class DNSRecordTest : public ::testing::Test {
 protected:
  // A creation or change lists the zone first.
  DNSRecordTest() { d.api.On("GET /v1/domains/example.com/dns", {testing::Data(apiZone())}); }
  // Tests that need another zone or another key build their own driver instead of this one.
  testing::ResourceDriver<dnsRecordResource, dnsRecordModel> d;
};

// ---- the matching helpers ----

TEST(SameRecordName, NormalFormsInTheZone) {
  struct Case {
    const char* a;
    const char* b;
    const char* domain;
    bool same;
  };
  // Relative names resolve under the domain, a single final dot and the domain's capitals are
  // ignored, and @ or an empty name means the apex.
  const Case cases[] = {
      {"www", "www.example.com.", "example.com", true},
      {"www", "www.example.com", "example.com", true},
      {"www", "WWW.", "example.com", true},
      {" www\t", "www", "example.com", true},
      {"www.example.com.", "www", "Example.COM", true},
      {"@", "example.com.", "example.com", true},
      {"@", "", "example.com", true},
      {"@", "Example.com", "example.com", true},
      {"", ".", "example.com", true},
      {"*", "*.example.com.", "example.com", true},
      {"a.b", "A.B.example.com.", "example.com", true},
      {"www", "www2", "example.com", false},
      {"www", "www.example.org.", "example.com", false},
      {"mail", "@", "example.com", false},
      {"xexample.com", "@", "example.com", false},  // the zone only after a dot
      {"www..", "www", "example.com", false},       // one final dot only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameRecordName(c.a, c.b, c.domain), c.same)
        << c.a << " | " << c.b << " in " << c.domain;
    // Every case is also checked with its arguments swapped, so the relation must hold in both
    // directions.
    EXPECT_EQ(sameRecordName(c.b, c.a, c.domain), c.same) << "reversed: " << c.a << " | " << c.b;
  }
}

TEST(SameRecordValue, RulesOfEachType) {
  struct Case {
    const char* type;
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      // Addresses compare as the API writes them: trimmed, in canonical form, per family.
      {"A", "192.0.2.1", " 192.0.2.1\t", true},
      {"a", "192.0.2.1", "192.0.2.1 ", true},
      {"A", "192.0.2.1", "::ffff:192.0.2.1", false},  // refused for an A record
      {"A", "192.0.2.1", "192.0.2.2", false},
      {"A", "192.0.2.1", "192.0.2.01", false},
      {"A", "not an address", "not an address", true},  // equal bytes, whatever the type
      {"A", "host", "HOST", false},
      {"AAAA", "2001:db8:0:0:0:0:0:1", "2001:DB8::1", true},
      {"AAAA", "::ffff:192.0.2.1", "::FFFF:c000:201", true},
      {"AAAA", "::192.0.2.1", "192.0.2.1", false},
      {"AAAA", "fe80::1%eth0", "fe80::1", false},
      // Host names: capitals, surrounding white space and one final dot do not count.
      {"CNAME", "Target.Example.com.", "target.example.com", true},
      {"CNAME", "target.example.net ", "target.example.net.", true},
      {"MX", "MAIL.example.com", "mail.example.com.", true},
      {"ns", "ns1.Other.net.", "ns1.other.net", true},
      {"CNAME", "target.example.com..", "target.example.com", false},
      {"CNAME", "a.example.com", "b.example.com", false},
      // TXT: quotes are added around text that has none; nothing else changes.
      {"TXT", "\"v=spf1 mx -all\"", "v=spf1 mx -all", true},
      {"TXT", "\"\"text\"", "text\"\"", false},
      {"TXT", "\"\"text\"\"", "text", false},
      {"TXT", "Text", "text", false},
      {"TXT", " text", "text", false},
      {"TXT", "te\"xt", "text", false},
      // SRV: trimmed, collapsed and lower-cased.
      {"SRV", " 10 5060 SIP.example.com. ", "10 5060 sip.example.com.", true},
      {"SRV", "10  5060 sip.example.com", "10 5060 sip.example.com", true},
      {"SRV", "10 5060 sip.example.com.", "10 5060 sip.example.com", false},  // kept as given
      {"SRV", "10 5061 sip.example.com", "10 5060 sip.example.com", false},
      // CAA: the tag in any capitals and the gap after it; its value's capitals count.
      {"CAA", "ISSUE letsencrypt.org", "issue letsencrypt.org", true},
      {"CAA", "issue  letsencrypt.org ", "issue letsencrypt.org", true},
      {"CAA", "issue letsencrypt.org", "issue LetsEncrypt.org", false},
      {"CAA", "iodef mailto:ÄRGER@example.com", "iodef mailto:ärger@example.com", false},
      {"CAA", "issue a.org", "issue b.org", false},
      {"HINFO", "Ab", "aB", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameRecordValue(c.type, c.a, c.b), c.same) << c.type << ": " << c.a << " | " << c.b;
    // Swapped as well: the expected result must hold in either order.
    EXPECT_EQ(sameRecordValue(c.type, c.b, c.a), c.same) << "reversed " << c.type << ": " << c.a;
  }
}

// findRecord takes the record carrying the state's id whenever the zone has it. Otherwise it takes
// the single record that is not read-only and holds the content exactly, after each type's
// normalisation. Records that differ only in TTL, priority or the capitals of a TXT value are
// returned as lookAlikes instead.
TEST(FindRecord, ByIdElseTheOneRecordThatHoldsExactlyWhatWasKept) {
  struct Case {
    const char* what;
    dnsRecordModel state;
    std::optional<std::string> want;
    std::vector<std::string> lookAlikes = {};
  };
  const Case cases[] = {
      {"the id wins over content", stored("www2", "other", "A", "198.51.100.1"), "www2"},
      {"a read-only record by its id", stored("ns1", "@", "NS", "x.example."), "ns1"},
      {"never a read-only record by content", stored("gone", "@", "NS", "NS1.valtorra.net", 86400),
       std::nullopt},
      {"one of two by its TTL", stored("gone", "www", "A", "203.0.113.10 ", 300), "www2"},
      {"type apart from capitals", stored("gone", "WWW.example.com", "a", "203.0.113.10", 3600),
       "www1"},
      {"TXT without its quotes", stored("gone", "", "TXT", "v=spf1 mx -all"), "txt1"},
      {"MX with its priority", stored("gone", "@", "MX", "Mail.example.com", 14400, 10), "mx1"},
      {"MX with another priority", stored("gone", "@", "MX", "mail.example.com", 14400, 20),
       std::nullopt, {"mx1"}},
      {"MX with another TTL", stored("gone", "@", "MX", "mail.example.com", 60, 10),
       std::nullopt, {"mx1"}},
      {"TXT in other capitals", stored("gone", "@", "TXT", "V=SPF1 MX -ALL"), std::nullopt,
       {"txt1"}},
      {"another value", stored("gone", "www", "A", "203.0.113.11", 3600), std::nullopt},
      {"another name", stored("gone", "web", "A", "203.0.113.10", 3600), std::nullopt},
      {"another type", stored("gone", "www", "AAAA", "::ffff:203.0.113.10", 3600), std::nullopt},
  };
  const auto zone = zoneRecords();
  for (const Case& c : cases) {
    const zoneMatch got = findRecord(zone, c.state, contentOf(c.state));
    const std::optional<std::string> id =
        got.record != nullptr ? std::optional(got.record->ID) : std::optional<std::string>();
    EXPECT_EQ(id, c.want) << c.what;
    std::vector<std::string> alike;
    for (const client::DNSRecord* r : got.lookAlikes) alike.push_back(r->ID);
    EXPECT_EQ(alike, c.lookAlikes) << c.what;
  }
  // An empty zone matches nothing, not even by id.
  EXPECT_EQ(findRecord({}, stored("www1", "www", "A", "203.0.113.10"), {}).record, nullptr);

  // Two that hold it exactly: either may be another's, so neither is taken.
  std::vector<client::DNSRecord> twins = zone;
  twins.push_back(zone[4]);
  twins.back().ID = "txt2";
  const dnsRecordModel txt = stored("gone", "@", "TXT", "v=spf1 mx -all");
  const zoneMatch got = findRecord(twins, txt, contentOf(txt));
  EXPECT_EQ(got.record, nullptr);
  EXPECT_EQ(got.lookAlikes.size(), 2u);
}

// ---- schema and plan ----

TEST_F(DNSRecordTest, ModelMatchesSchema) {
  EXPECT_TRUE(testing::ModelMatchesSchema<dnsRecordModel>(d.schema));
}

// The plan an update of `prior` to `config` gets from the serving layer.
tfplugin::PlanResult planUpdate(const tfplugin::Schema& schema, const dnsRecordModel& prior,
                                dnsRecordModel config) {
  config.ID = String::Null();
  config.Simulated = Bool::Null();
  const tfplugin::Value proposed =
      tfplugin::ToValue(config).With("id", tfplugin::ToValue(prior.ID)).With(
          "simulated", tfplugin::ToValue(prior.Simulated));
  return tfplugin::PlanChange(common::Context::Background(), schema, tfplugin::ToValue(prior),
                              proposed, tfplugin::ToValue(config));
}

// A state in the API's spelling keeps its name and value when the config writes the same thing
// another way, and takes the config's name or value when that really changed. A different domain
// or type forces replacement, and the plan then holds the config exactly as written.
TEST_F(DNSRecordTest, PlanKeepsTheStatesSpellingOfTheSameNameAndValue) {
  // As an import stores it: the API's spelling.
  const dnsRecordModel imported = stored("txt1", "example.com.", "TXT", "\"v=spf1 mx -all\"");
  struct Case {
    const char* what;
    dnsRecordModel config;
    const char* name;   // planned
    const char* value;  // planned
    bool replace;
  };
  auto config = [](std::string domain, std::string name, std::string type, std::string value) {
    dnsRecordModel m = stored("", std::move(name), std::move(type), std::move(value));
    m.Domain = String::Of(std::move(domain));
    return m;
  };
  const Case cases[] = {
      {"other spellings", config("example.com", "@", "TXT", "v=spf1 mx -all"), "example.com.",
       "\"v=spf1 mx -all\"", false},
      {"a new value", config("example.com", "@", "TXT", "v=spf1 -all"), "example.com.",
       "v=spf1 -all", false},
      {"a new name", config("example.com", "mail", "TXT", "v=spf1 mx -all"), "mail",
       "\"v=spf1 mx -all\"", false},
      {"the domain in other capitals", config("Example.COM.", "@", "TXT", "v=spf1 mx -all"),
       "example.com.", "\"v=spf1 mx -all\"", false},
      // A replacement makes a new record, as configured.
      {"another domain", config("example.org", "example.com", "TXT", "v=spf1 mx -all"),
       "example.com", "v=spf1 mx -all", true},
      {"another type", config("example.com", "@", "CAA", "v=spf1 mx -all"), "@",
       "v=spf1 mx -all", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const tfplugin::PlanResult plan = planUpdate(d.schema, imported, c.config);
    ASSERT_FALSE(plan.diagnostics.HasError());
    const dnsRecordModel got = d.ModelOf(tfplugin::State(d.type, plan.planned));
    EXPECT_EQ(got.Name, String::Of(c.name));
    EXPECT_EQ(got.Value, String::Of(c.value));
    // requires_replace is non-empty exactly when the case expects a replacement.
    EXPECT_EQ(!plan.requires_replace.empty(), c.replace);
  }
}

// ---- operations ----

TEST_F(DNSRecordTest, CreateSendsTheRecordAsConfiguredAndKeepsItsSpelling) {
  d.api.On(kCreate, {Data(rec("new1", "www.example.com.", "A", "203.0.113.7"))});
  dnsRecordModel plan = planned("WWW ", "A", "203.0.113.7");
  plan.Domain = String::Of("Example.com");
  const auto resp = d.Create(plan);
  ASSERT_TRUE(resp.Diagnostics.empty()) << resp.Diagnostics[0].detail;

  const auto sent = d.api.RequestsTo(kCreate);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Json(), json({{"name", "WWW "},
                                  {"type", "A"},
                                  {"value", "203.0.113.7"},
                                  {"ttl", 14400},
                                  {"priority", 0}}));
  EXPECT_EQ(sent[0].Count("Idempotency-Key"), 0u);
  dnsRecordModel want = stored("new1", "WWW ", "A", "203.0.113.7");
  want.Domain = String::Of("Example.com");
  EXPECT_TRUE(sameModel(d.ModelOf(resp.State), want));
}

// The private state that keeps `content` (what a refresh looks for when the id is gone), and
// after a write without a clear answer the ids the zone held before it.
std::string keptPrivate(const recordContent& content, bool unclear = false,
                        const std::vector<std::string>& before = {}) {
  // The expected private state as a JSON string; record holds the content in the spelling passed
  // in, while unclear and before are added only when requested.
  json j = {{"record",
             {{"name", content.Name},
              {"type", content.Type},
              {"value", content.Value},
              {"ttl", content.TTL},
              {"priority", content.Priority}}}};
  if (unclear) j["unclear"] = true;
  if (!before.empty()) j["before"] = before;
  return j.dump();
}

// The ids of apiZone in order: the before list kept after an unclear write to that zone.
std::vector<std::string> apiZoneIDs() { return {"soa1", "ns1", "www1", "www2", "txt1", "mx1"}; }

// What the zone holds before the creation is never taken for it; what the creation did not
// make is sent again, as often as the client retries.
TEST_F(DNSRecordTest, CreateWithoutAClearAnswerTakesOnlyANewRecordExactlyAsSent) {
  // A 503, which counts as an unclear answer and is tried again.
  const Reply unavailable = Fail(503, {{"code", "unavailable"}, {"message", "Try later."}});
  // The record the create makes, in the API's spelling of the planned API CNAME Edge.example.net
  // with TTL 300.
  const json lateRec = rec("late1", "api.example.com.", "CNAME", "edge.example.net.", 300);
  json made = apiZone();
  // The zone after the create has made lateRec.
  made.push_back(lateRec);
  // Made elsewhere before this creation, exactly as it is sent.
  json outside = apiZone();
  // The same content already present under else1 before the create starts.
  outside.push_back(rec("else1", "api.example.com.", "CNAME", "edge.example.net.", 300));
  json outsideAndMade = outside;
  outsideAndMade.push_back(lateRec);
  // Two new records holding the content, late2 differing only in capitals, so neither can be told
  // to be this one.
  json twice = made;
  twice.push_back(rec("late2", "API.example.com.", "CNAME", "Edge.example.net.", 300));
  // The clear 409 that a repeated create gets when else1 already holds the record.
  const Reply exists = Fail(409, {{"code", "record_exists"},
                                  {"message", "The zone already has this record."},
                                  {"details", {{"id", "else1"}}}});
  // List the zone, create, then list again to look for the result.
  const std::vector<std::string> once = {kZone, kCreate, kZone};
  std::vector<std::string> everyTry = {kZone};
  // The first listing, then five creates each followed by a listing: 11 calls in all.
  for (int i = 0; i < 5; ++i) everyTry.insert(everyTry.end(), {kCreate, kZone});

  struct Case {
    const char* what;
    std::vector<Reply> created, zone;  // zone: the listing before, then after each attempt
    std::vector<std::string> calls;
    std::optional<std::string> storedID;  // else an error
    std::vector<std::string> summaries;
  };
  // A record that is new since the first listing and holds exactly what was sent is taken, with a
  // warning. A create that made nothing is sent again; when that repeat meets else1, the record
  // from before, it is refused. Two new matches, or no answer on any try, end in an error with no
  // state.
  const Case cases[] = {
      {"5xx, the record is there", {unavailable}, {Data(apiZone()), Data(made)}, once, "late1",
       {"DNS record found after an unclear answer"}},
      {"an answer that does not decode", {Reply{200, "<html>proxy</html>"}},
       {Data(apiZone()), Data(made)}, once, "late1",
       {"DNS record found after an unclear answer"}},
      {"5xx, not made, sent again", {unavailable, Data(lateRec)}, {Data(apiZone())},
       {kZone, kCreate, kZone, kCreate}, "late1", {}},
      {"5xx every time", {unavailable}, {Data(apiZone())}, everyTry, std::nullopt,
       {"Could not create the DNS record"}},
      {"5xx, one exactly like it made elsewhere before", {unavailable, exists},
       {Data(outside)}, {kZone, kCreate, kZone, kCreate}, std::nullopt,
       {"Could not create the DNS record"}},
      {"5xx, made beside one made elsewhere before", {unavailable},
       {Data(outside), Data(outsideAndMade)}, once, "late1",
       {"DNS record found after an unclear answer"}},
      {"5xx, two new that hold it", {unavailable}, {Data(apiZone()), Data(twice)}, once,
       std::nullopt, {"DNS record not taken"}},
      {"a clear refusal", {Fail(409, {{"code", "conflict"}, {"message", "No."}})},
       {Data(apiZone())}, {kZone, kCreate}, std::nullopt, {"Could not create the DNS record"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own scripted replies, so it builds a fresh driver.
    testing::ResourceDriver<dnsRecordResource, dnsRecordModel> t;
    // The last scripted reply answers every further call, so one 503 covers all five tries.
    t.api.On(kCreate, c.created);
    t.api.On(kZone, c.zone);
    // Planned in different capitals from lateRec: the state must keep this spelling while the
    // private state keeps the API's.
    const auto resp = t.Create(planned("API", "CNAME", "Edge.example.net", 300));

    EXPECT_EQ(t.api.Calls(), c.calls);
    std::vector<std::string> summaries;
    for (const auto& d : resp.Diagnostics) summaries.push_back(d.summary);
    // Success cases must give exactly the expected warnings and no error; the private state holds
    // the content in the API's spelling.
    if (c.storedID) {
      EXPECT_EQ(summaries, c.summaries);
      EXPECT_FALSE(resp.Diagnostics.HasError());
      EXPECT_TRUE(sameModel(t.ModelOf(resp.State),
                            stored(*c.storedID, "API", "CNAME", "Edge.example.net", 300)));
      EXPECT_EQ(resp.Private,
                keptPrivate({"api.example.com.", "CNAME", "edge.example.net.", 300, 0}));
    } else {
      ASSERT_FALSE(summaries.empty());
      EXPECT_EQ(summaries.front(), c.summaries.front());
      EXPECT_TRUE(resp.Diagnostics.HasError());
      EXPECT_TRUE(resp.State.IsNull());
    }
  }
}

TEST_F(DNSRecordTest, CreateThatMadeNothingSaysSoAndThatApplyingAgainIsSafe) {
  // Every try gets a 503, and the listing still lacks the record after each one.
  d.api.On(kCreate, {Fail(503, {{"code", "unavailable"}, {"message", "Try later."}})});
  d.api.On(kZone, {Data(apiZone())});
  const auto resp = d.Create(planned("www", "A", "203.0.113.7"));
  expectOnly(resp.Diagnostics, Severity::Error, "Could not create the DNS record",
             "Valtorra API error 503 unavailable: Try later.. The zone does not hold the record, "
             "so nothing was created: apply again when the API answers.");
  // The tries back off on the injected clock.
  EXPECT_EQ(d.clock.Sleeps().size(), 4u);
}

TEST_F(DNSRecordTest, CreateWhoseOutcomeStaysUnknownIsSavedForTheNextRefresh) {
  // The creation's answer is lost and the zone cannot be read: the record may exist. Saved
  // without an id, the next refresh settles it; left out, every later apply would get 409.
  d.api.On(kCreate, {Fail(503, {{"code", "unavailable"}, {"message", "Try later."}})});
  // The listing before the create succeeds; the one after the failed create fails.
  d.api.On(kZone, {Data(apiZone()), Fail(500, {{"code", "internal"}, {"message", "Zone down."}})});
  const auto resp = d.Create(planned("www", "A", "203.0.113.7"));
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
  EXPECT_EQ(resp.Diagnostics[0].summary, "DNS record creation not confirmed");
  EXPECT_NE(resp.Diagnostics[0].detail.find("Valtorra API error 503 unavailable: Try later."),
            std::string::npos);
  // The state keeps the planned content with a null id.
  dnsRecordModel want = stored("", "www", "A", "203.0.113.7");
  want.ID = String::Null();
  EXPECT_TRUE(sameModel(d.ModelOf(resp.State), want));
  // The private state marks the outcome unclear and keeps the ids the zone held before, which are
  // all of apiZone.
  const std::string priv =
      keptPrivate({"www", "A", "203.0.113.7", 14400, 0}, true, apiZoneIDs());
  EXPECT_EQ(resp.Private, priv);

  // The refresh: exactly the record sent, and new, is kept; anything else is dropped to be
  // created.
  struct Case {
    const char* what;
    json zone;
    std::optional<std::string> id;
  };
  json made = apiZone();
  made.push_back(rec("new1", "www.example.com.", "A", "203.0.113.7"));
  // Same name and value but TTL 60: not exactly what was sent, so it is not taken.
  json other = apiZone();
  other.push_back(rec("new1", "www.example.com.", "A", "203.0.113.7", 60));
  // The zone held one exactly like it before the creation: another's, never this one.
  json before = apiZone();
  // www1 now holds exactly the content, but its id is in the before list, so it is never taken.
  before[2] = rec("www1", "www.example.com.", "A", "203.0.113.7");
  const std::string privBefore = keptPrivate({"www", "A", "203.0.113.7", 14400, 0}, true,
                                             apiZoneIDs());
  for (const Case& c : {Case{"made", made, "new1"}, Case{"not made", apiZone(), std::nullopt},
                        Case{"one like it", other, std::nullopt},
                        Case{"one exactly like it from before", before, std::nullopt}}) {
    SCOPED_TRACE(c.what);
    testing::ResourceDriver<dnsRecordResource, dnsRecordModel> t;
    t.api.On(kZone, {Data(c.zone)});
    // A record that is taken gets its id and keeps the planned spelling in the state; the private
    // state drops unclear and before and keeps the API's spelling.
    const auto read = t.Read(want, privBefore);
    if (c.id) {
      EXPECT_TRUE(read.Diagnostics.empty());
      EXPECT_TRUE(sameModel(t.ModelOf(read.State), stored(*c.id, "www", "A", "203.0.113.7")));
      EXPECT_EQ(read.Private, keptPrivate({"www.example.com.", "A", "203.0.113.7", 14400, 0}));
    } else {
      // Dropped from the state, so the next apply creates the record.
      EXPECT_TRUE(read.State.IsNull());
    }
  }

  // Destroyed before any refresh: the record sent, when the zone holds exactly it and it is
  // new; never the one that was there before.
  {
    testing::ResourceDriver<dnsRecordResource, dnsRecordModel> t;
    // new1 is not in the before list, so it is deleted after one listing.
    t.api.On(kZone, {Data(made)});
    t.api.On("DELETE /v1/domains/example.com/dns/new1", {Data(json::object())});
    EXPECT_TRUE(t.Delete(want, priv).Diagnostics.empty());
    EXPECT_EQ(t.api.Calls(),
              (std::vector<std::string>{kZone, "DELETE /v1/domains/example.com/dns/new1"}));
  }
  testing::ResourceDriver<dnsRecordResource, dnsRecordModel> t;
  // Only www1, which was listed before, holds the content: nothing is deleted and the delete still
  // succeeds.
  t.api.On(kZone, {Data(before)});
  EXPECT_TRUE(t.Delete(want, priv).Diagnostics.empty());
  EXPECT_EQ(t.api.Calls(), (std::vector<std::string>{kZone}));
}

// A 409 record_exists whose details name www1 gets import advice, with the domain lower-cased
// though the plan wrote Example.com. A clear refusal is not retried, and no second listing
// follows.
TEST_F(DNSRecordTest, ARecordThatExistsIsNamedWithItsImportID) {
  d.api.On(kCreate, {Fail(409, {{"code", "record_exists"},
                                {"message", "The zone already has this record."},
                                {"details", {{"id", "www1"}}}})});
  dnsRecordModel plan = planned("www", "A", "203.0.113.10", 3600);
  plan.Domain = String::Of("Example.com");
  const auto resp = d.Create(plan);
  expectOnly(resp.Diagnostics, Severity::Error, "Could not create the DNS record",
             "Valtorra API error 409 record_exists: The zone already has this record.\n\nThe "
             "zone already holds this record, with id www1. To manage it with this resource, "
             "import it: terraform import <resource address> example.com/www1 (or an import "
             "block with id = \"example.com/www1\").");
  EXPECT_EQ(d.api.Calls(), (std::vector<std::string>{kZone, kCreate}));
}

// The PUT goes to the prior id www1 with the planned content; the answer carries a new id, www9,
// which the state stores alongside the planned spelling.
TEST_F(DNSRecordTest, UpdateSendsThePlanToTheOldIdAndStoresTheNewOne) {
  d.api.On("PUT /v1/domains/example.com/dns/www1",
           {Data(rec("www9", "www.example.com.", "A", "203.0.113.9", 600))});
  const dnsRecordModel prior = stored("www1", "www", "A", "203.0.113.10", 3600);
  dnsRecordModel plan = stored("", "www", "A", "203.0.113.9", 600);
  plan.ID = String::Unknown();
  plan.Simulated = Bool::Unknown();
  const auto resp = d.Update(plan, prior);
  ASSERT_TRUE(resp.Diagnostics.empty()) << resp.Diagnostics[0].detail;
  EXPECT_EQ(d.api.RequestsTo("PUT /v1/domains/example.com/dns/www1")[0].Json(),
            json({{"name", "www"},
                  {"type", "A"},
                  {"value", "203.0.113.9"},
                  {"ttl", 600},
                  {"priority", 0}}));
  EXPECT_TRUE(sameModel(d.ModelOf(resp.State), stored("www9", "www", "A", "203.0.113.9", 600)));
}

// A refused PUT and a refused DELETE each give one error whose detail is the API's error text.
TEST_F(DNSRecordTest, FailedChangesReportTheirSummary) {
  const json kConflict = {{"code", "conflict"}, {"message", "No."}};
  const std::string kText = "Valtorra API error 409 conflict: No.";
  d.api.On("PUT /v1/domains/example.com/dns/www1", {Fail(409, kConflict)});
  d.api.On("DELETE /v1/domains/example.com/dns/www1", {Fail(409, kConflict)});
  const dnsRecordModel prior = stored("www1", "www", "A", "203.0.113.10");

  dnsRecordModel plan = stored("", "www", "A", "203.0.113.9");
  plan.ID = String::Unknown();
  const auto changed = d.Update(plan, prior);
  expectOnly(changed.Diagnostics, Severity::Error, "Could not change the DNS record", kText);
  // The record is still the prior one, under its id: losing the id would lose the record.
  EXPECT_TRUE(sameModel(d.ModelOf(changed.State), prior));
  expectOnly(d.Delete(prior).Diagnostics, Severity::Error, "Could not delete the DNS record",
             kText);
}

TEST_F(DNSRecordTest, UpdateWithoutAClearAnswerLooksForTheChangedRecord) {
  // A new value gives the record a new id: after a lost answer the repeated PUT finds the old
  // id gone, and without the new id the next refresh would forget the record.
  const json kUnavailable = {{"code", "unavailable"}, {"message", "Try later."}};
  const json kGone = {{"code", "not_found"}, {"message", "No such record."}};
  json changed = apiZone();
  // The changed record under its new id www9, with the new value and TTL 600.
  changed[2] = rec("www9", "www.example.com.", "A", "203.0.113.9", 600);
  struct Case {
    const char* what;
    Reply put;
    json zone;
    std::string value;
    bool readsZone;
    std::optional<std::string> storedID;  // else the change's error and the prior state
  };
  // After a 503, or a 404 on the repeated PUT, the second listing decides. A record under a new id
  // holding exactly the planned content is stored with a warning naming that id. A zone still
  // holding only the prior record leaves the error and the prior state, even when only the TTL
  // changed. A clear 409 is not followed by a listing.
  const Case cases[] = {
      {"5xx, the change was made", Fail(503, kUnavailable), changed, "203.0.113.9", true, "www9"},
      {"404 on the repeat of a change made", Fail(404, kGone), changed, "203.0.113.9", true,
       "www9"},
      {"5xx, the zone holds the prior record", Fail(503, kUnavailable), apiZone(), "203.0.113.9",
       true, std::nullopt},
      {"5xx, a new time to live that did not arrive", Fail(503, kUnavailable), apiZone(),
       "203.0.113.10", true, std::nullopt},
      {"a clear refusal", Fail(409, {{"code", "conflict"}, {"message", "No."}}), changed,
       "203.0.113.9", false, std::nullopt},
  };
  const std::string kPut = "PUT /v1/domains/example.com/dns/www1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ResourceDriver<dnsRecordResource, dnsRecordModel> t;
    t.api.On(kPut, {c.put});
    // The first listing comes before the PUT; the second, after it, is the case's zone.
    t.api.On(kZone, {Data(apiZone()), Data(c.zone)});
    const dnsRecordModel prior = stored("www1", "www", "A", "203.0.113.10", 3600);
    // Every plan sets TTL 600; only the value varies between cases.
    dnsRecordModel plan = stored("", "www", "A", c.value, 600);
    plan.ID = String::Unknown();
    plan.Simulated = Bool::Unknown();
    const auto resp = t.Update(plan, prior);

    const std::vector<std::string> calls = t.api.Calls();
    ASSERT_FALSE(calls.empty());
    // Whether the update ended by listing the zone.
    EXPECT_EQ(calls.back() == kZone, c.readsZone);
    ASSERT_EQ(resp.Diagnostics.size(), 1u);
    // A change that was found is a warning, not an error, and the state moves to the new id.
    if (c.storedID) {
      EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
      EXPECT_EQ(resp.Diagnostics[0].summary, "DNS record found after an unclear answer");
      EXPECT_NE(resp.Diagnostics[0].detail.find(*c.storedID), std::string::npos);
      EXPECT_TRUE(sameModel(t.ModelOf(resp.State), stored(*c.storedID, "www", "A", c.value, 600)));
    } else {
      EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Error);
      EXPECT_EQ(resp.Diagnostics[0].summary, "Could not change the DNS record");
      // Otherwise the prior state is kept under its old id.
      EXPECT_TRUE(sameModel(t.ModelOf(resp.State), prior));
    }
  }
}

// A 404 on delete means the record is already gone: the delete succeeds after a single call.
TEST_F(DNSRecordTest, DeletingARecordThatIsGoneSucceeds) {
  d.api.On("DELETE /v1/domains/example.com/dns/www1",
           {Fail(404, {{"code", "not_found"}, {"message", "No such record."}})});
  EXPECT_TRUE(d.Delete(stored("www1", "www", "A", "203.0.113.10")).Diagnostics.empty());
  EXPECT_EQ(d.api.Calls(), std::vector<std::string>{"DELETE /v1/domains/example.com/dns/www1"});
}

TEST_F(DNSRecordTest, ReadFindsTheRecordAndTellsDriftFromSpelling) {
  struct Case {
    const char* what;
    dnsRecordModel state;
    std::optional<dnsRecordModel> want;  // none: removed
  };
  // These reads pass no private state, so the content is taken from the state. A match by id, or
  // by content in another spelling, keeps the state's spelling but takes the zone's TTL and id. A
  // real change takes the zone's spelling. A simulated record takes the real one once the zone
  // holds it and is kept as it is until then. Neither id nor content removes the state.
  const Case cases[] = {
      {"by id, spelled otherwise: kept as written, TTL from the zone",
       stored("txt1", "@", "TXT", "v=spf1 mx -all", 60),
       stored("txt1", "@", "TXT", "v=spf1 mx -all", 14400)},
      {"by content under a new id",
       stored("old", "Example.COM.", "MX", "MAIL.example.com", 14400, 10),
       stored("mx1", "Example.COM.", "MX", "MAIL.example.com", 14400, 10)},
      {"by id, changed for real", stored("www1", "web", "A", "203.0.113.99"),
       stored("www1", "www.example.com.", "A", "203.0.113.10", 3600)},
      {"type in other capitals", stored("www1", "www", "a", "203.0.113.10", 3600),
       stored("www1", "www", "a", "203.0.113.10", 3600)},
      {"a simulated record that appeared", stored("sim", "www", "A", "203.0.113.10", 3600, 0, true),
       stored("www1", "www", "A", "203.0.113.10", 3600)},
      {"a simulated record not there", stored("sim", "ftp", "A", "203.0.113.10", 3600, 0, true),
       stored("sim", "ftp", "A", "203.0.113.10", 3600, 0, true)},
      {"neither id nor content", stored("old", "www", "A", "203.0.113.11", 3600), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ResourceDriver<dnsRecordResource, dnsRecordModel> t;
    t.api.On(kZone, {Data(apiZone())});
    const auto resp = t.Read(c.state);
    EXPECT_TRUE(resp.Diagnostics.empty());
    if (c.want) {
      EXPECT_TRUE(sameModel(t.ModelOf(resp.State), *c.want));
    } else {
      EXPECT_TRUE(resp.State.IsNull());
    }
  }
}

TEST_F(DNSRecordTest, ReadTakesNoRecordThatMayBeAnothers) {
  // ca was "issue letsencrypt.org"; cb, another resource's, is "issue LetsEncrypt.org". With
  // ca's record deleted outside, cb's must not become ca's: destroying ca would delete it.
  json zone = apiZone();
  zone.push_back(rec("cb1", "example.com.", "CAA", "issue LetsEncrypt.org"));
  d.api.On(kZone, {Data(zone)});
  const dnsRecordModel ca = stored("ca1", "@", "CAA", "issue letsencrypt.org");
  // The private state is what ca looked like when last seen. cb differs only in the capitals of
  // its value, so it is named as a look-alike in a warning and the state is removed.
  const auto resp = d.Read(ca, keptPrivate({"example.com.", "CAA", "issue letsencrypt.org",
                                            14400, 0}));
  EXPECT_TRUE(resp.State.IsNull());
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
  EXPECT_EQ(resp.Diagnostics[0].summary, "DNS record not found");
  EXPECT_NE(resp.Diagnostics[0].detail.find(
                "cb1 (example.com. CAA \"issue LetsEncrypt.org\", ttl 14400, priority 0)"),
            std::string::npos)
      << resp.Diagnostics[0].detail;

  // The private state, not the state's spelling, says what was last seen: a TTL changed by
  // a refresh is the TTL looked for.
  testing::ResourceDriver<dnsRecordResource, dnsRecordModel> t;
  t.api.On(kZone, {Data(apiZone())});
  // The state says TTL 14400 but the private state says 300, so www2 is found rather than www1.
  const auto moved = t.Read(stored("old", "www", "A", "203.0.113.10", 14400),
                            keptPrivate({"www.example.com.", "A", "203.0.113.10", 300, 0}));
  EXPECT_TRUE(moved.Diagnostics.empty());
  EXPECT_EQ(t.ModelOf(moved.State).ID, String::Of("www2"));
}

TEST_F(DNSRecordTest, UpdateWhoseOutcomeStaysUnknownIsSavedForTheNextRefresh) {
  // The PUT gets no answer and the zone cannot be listed afterwards: the result is a warning, a
  // state with the prior id and the planned content, and a private state marked unclear with the
  // ids listed before.
  d.api.On("PUT /v1/domains/example.com/dns/www1",
           {Fail(503, {{"code", "unavailable"}, {"message", "Try later."}})});
  d.api.On(kZone, {Data(apiZone()), Fail(500, {{"code", "internal"}, {"message", "Zone down."}})});
  const dnsRecordModel prior = stored("www1", "www", "A", "203.0.113.10", 3600);
  dnsRecordModel plan = stored("", "www", "A", "203.0.113.9", 600);
  plan.ID = String::Unknown();
  plan.Simulated = Bool::Unknown();
  const auto resp = d.Update(plan, prior, keptPrivate({"www.example.com.", "A", "203.0.113.10",
                                                        3600, 0}));
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Warning);
  EXPECT_EQ(resp.Diagnostics[0].summary, "DNS record change not confirmed");
  // The next refresh finds the old id if nothing changed, else exactly what was sent.
  EXPECT_TRUE(sameModel(d.ModelOf(resp.State), stored("www1", "www", "A", "203.0.113.9", 600)));
  // The private state holds the planned content in the config's spelling, so the next refresh
  // looks for exactly what was sent.
  EXPECT_EQ(resp.Private, keptPrivate({"www", "A", "203.0.113.9", 600, 0}, true, apiZoneIDs()));
}

// A relative name of `size` characters: labels of 63 and less.
std::string longName(size_t size) {
  // Dots at indexes 60, 121, 182 and so on make labels of 60 characters, and i + 1 < size keeps a
  // dot off the last position. longName(242) gives labels of 60, 60, 60 and 59; with .example.com,
  // 12 characters, the full name is 254.
  std::string out(size, 'a');
  for (size_t i = 60; i + 1 < size; i += 61) out[i] = '.';
  return out;
}

TEST_F(DNSRecordTest, PlanTimeChecksOfWhatTheAPIRefuses) {
  struct Case {
    const char* what;
    dnsRecordModel config;
    std::optional<std::string> path;  // of the one error; none: no error
    std::string detail = "";          // part of the error's detail
  };
  auto cfg = [](std::string name, std::string type, std::string value, int64_t ttl = 14400,
                int64_t priority = 0) {
    dnsRecordModel m = planned(std::move(name), std::move(type), std::move(value), ttl, priority);
    return m;
  };
  // A value or domain known only at apply is not checked and gives no error.
  dnsRecordModel unknownValue = cfg("www", "A", "");
  unknownValue.Value = String::Unknown();
  dnsRecordModel unknownDomain = cfg("www.other.org.", "A", "198.51.100.9");
  unknownDomain.Domain = String::Unknown();
  // Each error names its attribute and part of its detail. Addresses must be of the type's family.
  // TTL runs from 60 to 604800, priority from 0 to 65535, and a CAA flag is 0 or 128. SRV needs
  // weight port target and CAA a known tag and a value. Names must be DNS names whose full name
  // fits in 253 characters.
  const Case cases[] = {
      {"a plain A record", cfg("www", "A", "198.51.100.9"), std::nullopt},
      {"an address with spaces around", cfg("www", "A", " 198.51.100.9 "), std::nullopt},
      {"not an address", cfg("www", "A", "198.51.100.300"), "value", "not an IPv4 address"},
      {"IPv4 text in AAAA", cfg("www", "AAAA", "198.51.100.9"), "value",
       "not an IPv6 address"},
      {"an empty value", cfg("www", "TXT", ""), "value", "cannot be empty"},
      {"an empty host", cfg("www", "CNAME", " "), "value", "is not a host name"},
      {"TTL 30", cfg("www", "A", "198.51.100.9", 30), "ttl", "from 60 to 604800"},
      {"TTL 999999", cfg("www", "A", "198.51.100.9", 999999), "ttl", "from 60 to 604800"},
      {"TTL 60", cfg("www", "A", "198.51.100.9", 60), std::nullopt},
      {"priority 70000", cfg("@", "MX", "mail.example.com", 14400, 70000), "priority",
       "from 0 to 65535"},
      {"a CAA flag", cfg("@", "CAA", "issue letsencrypt.org", 14400, 5), "priority", "0 or 128"},
      {"a CAA flag 128", cfg("@", "CAA", "issue letsencrypt.org", 14400, 128), std::nullopt},
      {"SRV of two fields", cfg("_sip._tcp", "SRV", "10 sip.example.com"), "value",
       "weight port target"},
      {"SRV port too large", cfg("_sip._tcp", "SRV", "10 65536 sip.example.com"), "value",
       "weight port target"},
      {"SRV spaced", cfg("_sip._tcp", "SRV", " 10  5060 SIP.example.com "), std::nullopt},
      {"CAA with an unknown tag", cfg("@", "CAA", "issuer letsencrypt.org"), "value",
       "tag value"},
      {"CAA without a value", cfg("@", "CAA", "issue "), "value", "tag value"},
      {"a name with a space", cfg("my host", "A", "198.51.100.9"), "name", "not a DNS name"},
      {"an absolute name elsewhere", cfg("www.other.org.", "A", "198.51.100.9"), "name",
       "not in the zone of example.com"},
      // Relative: the API puts it under the zone.
      {"a name like a full one elsewhere", cfg("www.other.org", "A", "198.51.100.9"),
       std::nullopt},
      {"a full name in the zone", cfg("WWW.Example.com.", "A", "198.51.100.9"), std::nullopt},
      // Caught at plan, a replacement never deletes the record the API would not replace.
      {"a full name of 254", cfg(longName(254 - 12), "TXT", "x"), "name",
       "makes a full name of 254 characters"},
      {"a full name of 253", cfg(longName(253 - 12), "TXT", "x"), std::nullopt},
      {"a label of 64", cfg(std::string(64, 'a'), "TXT", "x"), "name", "not a DNS name"},
      {"a relative name of two labels", cfg("_sip._tcp", "SRV", "1 5060 sip"), std::nullopt},
      {"a wildcard", cfg("*.web1", "A", "198.51.100.9"), std::nullopt},
      {"a relative name under a subdomain", cfg("_acme-challenge.www", "TXT", "token"),
       std::nullopt},
      {"the same in full", cfg("api.dev.example.com", "A", "198.51.100.9"), std::nullopt},
      {"the apex", cfg("@", "A", "198.51.100.9"), std::nullopt},
      {"a value not known yet", unknownValue, std::nullopt},
      {"a domain not known yet", unknownDomain, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto resp = d.Validate(c.config);
    if (!c.path) {
      EXPECT_TRUE(resp.Diagnostics.empty()) << resp.Diagnostics[0].detail;
      continue;
    }
    ASSERT_EQ(resp.Diagnostics.size(), 1u);
    EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Error);
    // The error must name exactly the attribute the case expects.
    EXPECT_EQ(resp.Diagnostics[0].path, tfplugin::Path(*c.path));
    EXPECT_NE(resp.Diagnostics[0].detail.find(c.detail), std::string::npos)
        << resp.Diagnostics[0].detail;
  }
}

// A 404 for the zone removes even a simulated record, without any diagnostic; a 500 reports an
// error and keeps the state unchanged.
TEST_F(DNSRecordTest, ReadOfAZoneThatFails) {
  const dnsRecordModel sim = stored("sim", "www", "A", "203.0.113.10", 3600, 0, true);
  d.api.On(kZone, {Fail(404, {{"code", "not_found"}, {"message", "No such domain."}})});
  auto resp = d.Read(sim);
  EXPECT_TRUE(resp.Diagnostics.empty());
  EXPECT_TRUE(resp.State.IsNull()) << "a zone that is gone takes even simulated records";

  d.api.On(kZone, {Fail(500, {{"code", "internal"}, {"message", "Down."}})});
  resp = d.Read(sim);
  expectOnly(resp.Diagnostics, Severity::Error, "Could not read the DNS zone",
             "Valtorra API error 500 internal: Down.");
  EXPECT_TRUE(sameModel(d.ModelOf(resp.State), sim));
}

TEST_F(DNSRecordTest, SandboxRecordsSendNothingUntilTheZoneHoldsOne) {
  // A vt_test_ key: the X-API-Simulated: true header marks the record simulated although the body
  // says false.
  testing::ResourceDriver<dnsRecordResource, dnsRecordModel> t("vt_test_k");
  json answer = rec("sim1", "ftp.example.com.", "A", "203.0.113.7");
  answer["simulated"] = false;  // the exchange says simulated, which wins
  t.api.On(kCreate,
           {Reply{201, json{{"data", answer}}.dump(), {{"X-API-Simulated", "true"}}}});
  t.api.On(kZone, {Data(apiZone())});
  auto created = t.Create(planned("ftp", "A", "203.0.113.7"));
  ASSERT_TRUE(created.Diagnostics.empty());
  const dnsRecordModel sim = t.ModelOf(created.State);
  // The state keeps the configured spelling, the answer's id and simulated true.
  EXPECT_TRUE(sameModel(sim, stored("sim1", "ftp", "A", "203.0.113.7", 14400, 0, true)));

  // A change and the removal only touch the state.
  const auto changed = t.Update(planned("ftp", "A", "203.0.113.8"), sim);
  EXPECT_TRUE(changed.Diagnostics.empty());
  EXPECT_TRUE(sameModel(t.ModelOf(changed.State),
                        stored("sim1", "ftp", "A", "203.0.113.8", 14400, 0, true)));
  EXPECT_TRUE(t.Delete(sim).Diagnostics.empty());
  // Only the listing and the create reached the API; the change and the delete did not.
  EXPECT_EQ(t.api.Calls(), (std::vector<std::string>{kZone, kCreate}));
}

TEST_F(DNSRecordTest, ImportTakesTheRecordAsTheAPIWritesIt) {
  d.api.On(kZone, {Data(apiZone())});
  // The domain is given in capitals; the state holds it lower-cased, with the record in the API's
  // spelling, and the private state keeps that content.
  auto resp = d.Import("Example.COM/mx1");
  ASSERT_TRUE(resp.Diagnostics.empty()) << resp.Diagnostics[0].detail;
  EXPECT_TRUE(sameModel(d.ModelOf(resp.State),
                        stored("mx1", "example.com.", "MX", "mail.example.com.", 14400, 10)));
  EXPECT_EQ(d.api.Calls(), std::vector<std::string>{kZone});

  EXPECT_EQ(resp.Private, keptPrivate({"example.com.", "MX", "mail.example.com.", 14400, 10}));

  // The API refuses every change and the deletion of a read-only record.
  resp = d.Import("example.com/ns1");
  expectOnly(resp.Diagnostics, Severity::Error, "Record managed by Valtorra",
             "The record ns1 (NS example.com.) of the zone of example.com is managed by "
             "Valtorra: the API refuses to change or delete it, so it cannot be imported.");
  EXPECT_TRUE(resp.State.IsNull());
}

// Malformed ids fail with the usage text. The record id is matched with its capitals, and
// everything after the first slash counts as the id, so mx1/x is not found. A zone that cannot be
// read reports the API's error.
TEST_F(DNSRecordTest, ImportErrors) {
  d.api.On(kZone, {Data(apiZone())});
  d.api.On("GET /v1/domains/nowhere.com/dns",
           {Fail(404, {{"code", "not_found"}, {"message", "No such domain."}})});
  struct Case {
    const char* id;
    const char* summary;
    std::string detail;
  };
  const std::string kUse = "Use domain/record_id, such as example.com/a1b2c3d4e5f60718.";
  const Case cases[] = {
      {"example.com", "Invalid import id", kUse},
      {"example.com/", "Invalid import id", kUse},
      {"/mx1", "Invalid import id", kUse},
      {"", "Invalid import id", kUse},
      {"Example.COM/MX1", "Record not found",
       "There is no record MX1 in the zone of Example.COM."},
      {"example.com/mx1/x", "Record not found",
       "There is no record mx1/x in the zone of example.com."},
      {"nowhere.com/mx1", "Could not read the DNS zone",
       "Valtorra API error 404 not_found: No such domain."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto resp = d.Import(c.id);
    expectOnly(resp.Diagnostics, Severity::Error, c.summary, c.detail);
    EXPECT_TRUE(resp.State.IsNull());
  }
}

// Import by domain/name/type[/value]: the one record the zone holds under that name and type
// (and value), in the user's spelling or the API's; several, or none, are errors that say so.
// An id is tried first.
TEST_F(DNSRecordTest, ImportByNameTakesTheOneRecordItNames) {
  json zone = apiZone();
  // Two TXT records under www are added, one with a slash in its value, plus an NS record under
  // sub that is not read-only.
  zone.push_back(rec("txt2", "www.example.com.", "TXT", "\"some value\""));
  zone.push_back(rec("txt3", "www.example.com.", "TXT", "\"other/value\""));
  zone.push_back(rec("ns2", "sub.example.com.", "NS", "ns.other.net."));
  d.api.On(kZone, {Data(zone)});
  d.api.On("GET /v1/domains/nowhere.com/dns",
           {Fail(404, {{"code", "not_found"}, {"message", "No such domain."}})});

  // Domain, name and type in any capitals, and a value without its quotes, still find txt2; the
  // state takes the API's spelling.
  const auto resp = d.Import("Example.COM/WWW/txt/some value");
  ASSERT_TRUE(resp.Diagnostics.empty()) << resp.Diagnostics[0].detail;
  EXPECT_TRUE(sameModel(d.ModelOf(resp.State),
                        stored("txt2", "www.example.com.", "TXT", "\"some value\"")));
  EXPECT_EQ(resp.Private, keptPrivate({"www.example.com.", "TXT", "\"some value\"", 14400, 0}));

  struct Case {
    const char* id;
    const char* record;  // the record imported; empty for an error
    const char* summary = "";
    std::string detail = "";  // the whole detail, or a part of it after "..."
  };
  // The listing that every several-match error ends with: each match with its TTL and priority,
  // then the first id to import.
  const std::string kWwwA =
      ":\n"
      "  www1 (www.example.com. A \"203.0.113.10\", ttl 3600, priority 0)\n"
      "  www2 (www.example.com. A \"203.0.113.10\", ttl 300, priority 0)\n"
      "Import one by its id (example.com/www1)";
  const std::string kHolds = "The zone of example.com holds 2 records named \"www\" of type A";
  // A name may be relative, the apex or full, and everything after the type is the value, slashes
  // included. Several matches are listed; a value narrows the search and is quoted as given.
  // Read-only records are refused by name too, and text that is not a known type is tried only as
  // an id.
  const Case cases[] = {
      {"example.com/@/MX", "mx1"},
      {"example.com/example.com./mx", "mx1"},
      {"example.com/Example.com/MX/Mail.Example.com", "mx1"},
      {"example.com/@/TXT/v=spf1 mx -all", "txt1"},
      {"example.com/www.example.com/TXT/\"other/value\"", "txt3"},
      {"example.com/www/TXT/other/value", "txt3"},
      {"example.com/sub/NS", "ns2"},  // an NS record of the user's own, beside Valtorra's
      {"example.com/www/A", "", "Several records match",
       kHolds + kWwwA + ", or add its value (domain/name/type/value)."},
      {"example.com/www/A/ 203.0.113.10 ", "", "Several records match",
       kHolds + " with the value \" 203.0.113.10 \"" + kWwwA + "."},
      {"example.com/www/TXT", "", "Several records match",
       "...holds 2 records named \"www\" of type TXT:\n  txt2 ("},
      {"example.com/ftp/A", "", "Record not found",
       "No record of the zone of example.com is named \"ftp\" of type A."},
      {"example.com/www/TXT/none", "", "Record not found",
       "No record of the zone of example.com is named \"www\" of type TXT with the value "
       "\"none\"."},
      {"example.com/@/NS", "", "Record managed by Valtorra",
       "The record ns1 (NS example.com.) of the zone of example.com is managed by Valtorra: the "
       "API refuses to change or delete it, so it cannot be imported."},
      {"example.com/@/soa", "", "Record managed by Valtorra", "...The record soa1 (SOA "},
      // Not a type: the text can only be an id.
      {"example.com/www/AA", "", "Record not found",
       "There is no record www/AA in the zone of example.com."},
      {"example.com/w w/A", "", "Invalid import id",
       "Use domain/name/type[/value], such as example.com/www/A; the name \"w w\" holds a space "
       "or a control character."},
      {"example.com/www/TXT/a\tb", "", "Invalid import id",
       "...the value \"a\\tb\" holds a control character."},
      {"exa mple.com/www/A", "", "Invalid import id", "...is not a domain name"},
      {"nowhere.com/www/A", "", "Could not read the DNS zone",
       "Valtorra API error 404 not_found: No such domain."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto got = d.Import(c.id);
    // An empty record means the case expects an error.
    if (*c.record != '\0') {
      ASSERT_TRUE(got.Diagnostics.empty()) << got.Diagnostics[0].detail;
      EXPECT_EQ(d.ModelOf(got.State).ID, String::Of(c.record));
      continue;
    }
    ASSERT_EQ(got.Diagnostics.size(), 1u);
    EXPECT_EQ(got.Diagnostics[0].summary, c.summary);
    // A detail starting with ... is matched as a part; any other detail must match in full.
    if (c.detail.starts_with("..."))
      EXPECT_NE(got.Diagnostics[0].detail.find(c.detail.substr(3)), std::string::npos)
          << got.Diagnostics[0].detail;
    else
      EXPECT_EQ(got.Diagnostics[0].detail, c.detail);
    EXPECT_TRUE(got.State.IsNull());
    // For usage errors, a fresh driver shows that the id is refused without any request.
    if (std::string_view(c.summary) == "Invalid import id") {
      // Refused before the zone is read (this driver's client keeps the zone it read).
      testing::ResourceDriver<dnsRecordResource, dnsRecordModel> fresh;
      EXPECT_EQ(fresh.Import(c.id).Diagnostics.size(), 1u);
      EXPECT_TRUE(fresh.api.Requests().empty());
    }
  }

  // A record whose id reads like a name is imported by that id, as before.
  zone.push_back(rec("www/A", "odd.example.com.", "A", "198.51.100.1"));
  testing::ResourceDriver<dnsRecordResource, dnsRecordModel> odd;
  odd.api.On(kZone, {Data(zone)});
  // On this zone the text is read as the id www/A, not as the name www with type A.
  const auto byID = odd.Import("example.com/www/A");
  ASSERT_TRUE(byID.Diagnostics.empty()) << byID.Diagnostics[0].detail;
  EXPECT_EQ(odd.ModelOf(byID.State).ID, String::Of("www/A"));
}

}  // namespace
}  // namespace provider
