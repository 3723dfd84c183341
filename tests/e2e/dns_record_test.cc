// valtorra_dns_record through the host: records of every type in the spellings users write
// against a zone that answers in the API's own, changes in place and by replacement, changes made
// elsewhere, sandbox keys, import, creations and changes whose answer is lost, look-alikes of
// other resources' records, what the API would refuse, and many records of one zone.
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using nlohmann::json;
using e2e::PlannedActions;
using e2e::RequestsTo;
using e2e::Summaries;
using e2e::Values;
using e2e::Writes;

// Path of example.com's zone in the emulated API: POSTs go to it as is, while PUT and DELETE paths
// append "/" and a record id, as the checks below build them.
constexpr const char* kZonePath = "/v1/domains/example.com/dns";

// A record of example.com; `more` holds further lines of the block.
std::string Record(const std::string& label, const std::string& name, const std::string& type,
                   const std::string& value, const std::string& more = "") {
  // Name, type and value go into the block verbatim, so each test controls the exact spelling the
  // provider receives, spaces and case included. `more` sits just before the closing brace, so it
  // must end with its own line break, as every caller's "  ttl = 300\n" does.
  return "resource \"valtorra_dns_record\" \"" + label + "\" {\n" +
         "  domain = \"example.com\"\n" +
         "  name   = \"" + name + "\"\n" +
         "  type   = \"" + type + "\"\n" +
         "  value  = \"" + value + "\"\n" + more + "}\n";
}

// Each helper reads the emulator (emu_) or the workspace state (ws_) fresh, so a call after an
// apply, refresh or out-of-band edit sees that step's effect.
class DnsRecordTest : public e2e::Scenario {
 protected:
  // The records of example.com's zone in the emulator.
  json Zone() const { return emu_.ZoneRecords("example.com"); }
  // The zone records with this name (as the API writes it) and type.
  json ZoneRecords(const std::string& name, const std::string& type) const {
    // Matching uses exact JSON equality, so callers pass the API's spelling: lowercase, fully
    // qualified, with a trailing dot, e.g. "app.example.com." for a record the user named
    // "App.Example.com". No match gives an empty array.
    json out = json::array();
    for (const json& r : Zone())
      if (r["name"] == name && r["type"] == type) out.push_back(r);
    return out;
  }
  // Changes example.com's zone behind the provider's back.
  void EditZone(const std::function<void(json& records)>& edit) const {
    // The whole emulator state is read, edited and written back. The lambda gets example.com's
    // records array by reference, so its edits land in `state` before the PUT, and other domains
    // pass through unchanged.
    json state = emu_.EmulatorState();
    for (json& d : state["domains"])
      if (d["domain"] == "example.com") edit(d["records"]);
    emu_.AdminPut("/_emulator/state", state);
  }
  // Gives "" when the resource is absent from state or the attribute is not a string, so a
  // comparison against an id fails as a mismatch instead of throwing.
  std::string Attr(const std::string& address, const std::string& name) const {
    json v = Values(ws_.State(), address);
    return v.is_object() && v[name].is_string() ? v[name].get<std::string>() : "";
  }
  // A failed ASSERT here returns only from this helper, so the calling test goes on. Any warning
  // counts as a failure, so tests that expect one check Summaries themselves.
  void ExpectApplied(const e2e::RunResult& r) const {
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Summaries(r, "error").empty()) << r.out;
    EXPECT_TRUE(Summaries(r, "warning").empty()) << r.out;
  }
};

// Returns a pointer into `records`, so writes through it change the zone being edited. It stays
// valid only until the array is resized, which is why the erase below runs after all pointer
// edits. Gives nullptr when no id matches.
json* FindByID(json& records, const std::string& id) {
  for (json& r : records)
    if (r["id"] == id) return &r;
  return nullptr;
}

// One record of each type, with the spellings the API rewrites: mixed case, trailing dot, "@", an
// empty name for the apex, and an uncompressed IPv6 address.
TEST_F(DnsRecordTest, EveryTypeInUsersSpellingsSettles) {
  Configure(Record("a", "app", "A", "198.51.100.4") +
            Record("aaaa", "App.Example.com", "AAAA", "2001:DB8:0:0::10") +
            Record("cname", "docs.example.com.", "CNAME", "Pages.Example.NET", "  ttl = 300\n") +
            Record("mx", "@", "MX", "MX2.example.com", "  priority = 20\n") +
            Record("txt", "example.com", "TXT", "Hello World") +
            Record("ns", "Sub", "NS", "ns1.delegate.example.org.") +
            Record("srv", "_sip._tcp", "SRV", "10 5060 SIP.Example.com", "  priority = 5\n") +
            Record("caa", "", "CAA", "ISSUE letsencrypt.org"));
  // The seed's own records stay in the zone, so counts are taken relative to this baseline.
  const size_t before = Zone().size();
  ExpectApplied(Apply());

  // One record each, in the API's spelling.
  EXPECT_EQ(Zone().size(), before + 8);
  // IPv6 is lowercased and its zero run compressed: "2001:DB8:0:0::10" becomes "2001:db8::10".
  EXPECT_EQ(ZoneRecords("app.example.com.", "AAAA")[0]["value"], "2001:db8::10");
  // A CNAME target is lowercased and made fully qualified with a trailing dot.
  EXPECT_EQ(ZoneRecords("docs.example.com.", "CNAME")[0]["value"], "pages.example.net.");
  // The seed already holds an apex TXT, so the new one makes two. "example.com" and "" both land
  // at "example.com.".
  EXPECT_EQ(ZoneRecords("example.com.", "TXT").size(), 2u);
  EXPECT_EQ(ZoneRecords("sub.example.com.", "NS")[0]["value"], "ns1.delegate.example.org.");
  // Inside an SRV value only the target's case changes, and it gets no trailing dot, unlike a
  // CNAME target.
  EXPECT_EQ(ZoneRecords("_sip._tcp.example.com.", "SRV")[0]["value"], "10 5060 sip.example.com");
  // The CAA tag is lowercased ("ISSUE" becomes "issue"), and the empty name went to the apex.
  EXPECT_EQ(ZoneRecords("example.com.", "CAA")[0]["value"], "issue letsencrypt.org");
  // The state keeps what the user wrote.
  EXPECT_EQ(Attr("valtorra_dns_record.aaaa", "name"), "App.Example.com");
  // State keeps the configuration's spelling, so configuration and state compare equal and no diff
  // appears.
  EXPECT_EQ(Attr("valtorra_dns_record.txt", "value"), "Hello World");

  // Checked both on the state left by the apply and after a refresh has read back the API's
  // spellings.
  EXPECT_TRUE(ws_.PlansNoChanges());
  ExpectApplied(Refresh());
  EXPECT_TRUE(ws_.PlansNoChanges());
  // Even after reading "10 5060 sip.example.com" from the zone, the refresh keeps the user's
  // spelling because the two are equivalent.
  EXPECT_EQ(Attr("valtorra_dns_record.srv", "value"), "10 5060 SIP.Example.com");

  // Clearing the log makes the count below cover only the destroy's requests.
  ClearLog();
  ExpectApplied(Destroy());
  EXPECT_EQ(Zone().size(), before);
  // Eight records give exactly eight writes: one DELETE each, with no extra listing writes or
  // retries.
  EXPECT_EQ(Writes(emu_.Requests()).size(), 8u);
}

// A value change is a PUT on the old id, yet the API answers with a new id, which the state must
// take.
TEST_F(DnsRecordTest, ValueChangesInPlaceTypeChangeReplaces) {
  const std::string a = Record("api", "api", "A", "198.51.100.7");
  Configure(a);
  ExpectApplied(Apply());
  const std::string first = Attr("valtorra_dns_record.api", "id");

  Configure(Record("api", "api", "A", "198.51.100.8"));
  EXPECT_EQ(PlannedActions(Plan())["valtorra_dns_record.api"], "update");
  ClearLog();
  ExpectApplied(Apply());
  json writes = Writes(emu_.Requests());
  ASSERT_EQ(writes.size(), 1u) << writes.dump(2);
  EXPECT_EQ(writes[0]["method"], "PUT");
  EXPECT_EQ(writes[0]["path"], std::string(kZonePath) + "/" + first);
  // Had the state kept `first`, the next refresh would look for a record id the zone no longer
  // holds.
  const std::string second = Attr("valtorra_dns_record.api", "id");
  EXPECT_NE(second, first);
  json api = ZoneRecords("api.example.com.", "A");
  ASSERT_EQ(api.size(), 1u);
  EXPECT_EQ(api[0]["id"], second);
  EXPECT_EQ(api[0]["value"], "198.51.100.8");
  EXPECT_TRUE(ws_.PlansNoChanges());

  // A type change cannot be done in place: the plan is a replacement.
  Configure(Record("api", "api", "AAAA", "2001:db8::8"));
  EXPECT_EQ(PlannedActions(Plan())["valtorra_dns_record.api"], "replace");
  ClearLog();
  ExpectApplied(Apply());
  writes = Writes(emu_.Requests());
  ASSERT_EQ(writes.size(), 2u) << writes.dump(2);
  // The delete runs before the create, and it targets the id returned by the PUT, not the original
  // one.
  EXPECT_EQ(writes[0]["method"], "DELETE");
  EXPECT_EQ(writes[0]["path"], std::string(kZonePath) + "/" + second);
  EXPECT_EQ(writes[1]["method"], "POST");
  EXPECT_TRUE(ZoneRecords("api.example.com.", "A").empty());
  EXPECT_EQ(ZoneRecords("api.example.com.", "AAAA").size(), 1u);
  EXPECT_TRUE(ws_.PlansNoChanges());
}

// Four records, each changed outside Terraform in a different way: respelled under a new id,
// changed under a new id, TTL changed, and deleted.
TEST_F(DnsRecordTest, ChangesMadeElsewhere) {
  Configure(Record("respelled", "cdn", "CNAME", "edge.example.net") +
            Record("changed", "x", "A", "198.51.100.1") +
            Record("ttl", "t", "TXT", "keep") +
            Record("deleted", "d", "A", "198.51.100.2"));
  ExpectApplied(Apply());
  const std::string respelled = Attr("valtorra_dns_record.respelled", "id");
  const std::string changed = Attr("valtorra_dns_record.changed", "id");
  const std::string ttl = Attr("valtorra_dns_record.ttl", "id");
  const std::string deleted = Attr("valtorra_dns_record.deleted", "id");

  EditZone([&](json& records) {
    json* r = FindByID(records, respelled);  // another spelling under a new id
    (*r)["id"] = "feedfacefeedface";
    (*r)["value"] = "EDGE.example.net";
    r = FindByID(records, changed);  // a real change under a new id
    (*r)["id"] = "0badc0de0badc0de";
    (*r)["value"] = "198.51.100.99";
    (*FindByID(records, ttl))["ttl"] = 600;
    // Erase-remove drops the deleted record. It runs last so the pointers above stay valid while
    // in use.
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const json& x) { return x["id"] == deleted; }),
                  records.end());
  });

  auto plan = Plan();
  ASSERT_EQ(plan.exit_code, 0) << plan.out << plan.err;
  auto actions = PlannedActions(plan);
  // A count of 0 means the respelled record has no planned action: a record under another id that
  // differs only in spelling is taken as the same record.
  EXPECT_EQ(actions.count("valtorra_dns_record.respelled"), 0u) << plan.out;
  // A real value change under a new id leaves nothing to match, so the resource is created again
  // and the foreign record is left alone.
  EXPECT_EQ(actions["valtorra_dns_record.changed"], "create");
  // TTL drift on the same id is corrected in place.
  EXPECT_EQ(actions["valtorra_dns_record.ttl"], "update");
  EXPECT_EQ(actions["valtorra_dns_record.deleted"], "create");

  // After the refresh, the respelled record carries the new id, but its value is stored in the
  // configuration's spelling rather than the zone's "EDGE.example.net".
  ExpectApplied(Refresh());
  EXPECT_EQ(Attr("valtorra_dns_record.respelled", "id"), "feedfacefeedface");
  EXPECT_EQ(Attr("valtorra_dns_record.respelled", "value"), "edge.example.net");
  EXPECT_EQ(Values(ws_.State(), "valtorra_dns_record.ttl")["ttl"], 600);
  // The changed record's resource leaves the state entirely (null values) until the apply creates
  // it again.
  EXPECT_TRUE(Values(ws_.State(), "valtorra_dns_record.changed").is_null());

  ExpectApplied(Apply());
  EXPECT_EQ(ZoneRecords("x.example.com.", "A").size(), 2u);
  // The configuration sets no ttl, so the 600 set elsewhere goes back to 14400.
  EXPECT_EQ(ZoneRecords("t.example.com.", "TXT")[0]["ttl"], 14400);
  EXPECT_EQ(ZoneRecords("d.example.com.", "A").size(), 1u);
  EXPECT_TRUE(ws_.PlansNoChanges());

  // Removed elsewhere since the last refresh: destroying it still succeeds.
  const std::string gone = Attr("valtorra_dns_record.deleted", "id");
  EditZone([&](json& records) {
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const json& x) { return x["id"] == gone; }),
                  records.end());
  });
  ClearLog();
  // -refresh=false keeps the destroy from seeing the removal first, so it sends a DELETE, gets a
  // 404, still succeeds and drops the resource from state.
  auto r = ws_.Tofu({"destroy", "-auto-approve", "-json", "-input=false", "-refresh=false"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Summaries(r, "error").empty()) << r.out;
  json deletes = RequestsTo(emu_.Requests(), "DELETE", std::string(kZonePath) + "/" + gone);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["status"], 404);
  EXPECT_EQ(e2e::FindResource(ws_.State(), "valtorra_dns_record.deleted"), nullptr);
}

// With a sandbox key, creations and changes are only simulated. A simulated record becomes real
// once the zone holds a matching one.
TEST_F(DnsRecordTest, SandboxRecordsAreSimulatedUntilTheZoneHoldsOne) {
  const auto config = [](const std::string& value) {
    return Record("adopted", "sim", "A", value) +
           Record("kept", "never", "TXT", "simulated");
  };
  // The second argument is the API key; this one selects sandbox behaviour.
  Configure(config("198.51.100.30"), "vt_test_demo");
  const json zone = Zone();
  ExpectApplied(Apply());
  // The zone is unchanged byte for byte, yet the state holds both resources with a non-empty id.
  EXPECT_EQ(Zone(), zone);
  EXPECT_EQ(Values(ws_.State(), "valtorra_dns_record.adopted")["simulated"], true);
  const std::string simID = Attr("valtorra_dns_record.adopted", "id");
  EXPECT_FALSE(simID.empty());
  EXPECT_TRUE(ws_.PlansNoChanges());

  // A change is stored, not sent; the refresh still reads the zone.
  Configure(config("198.51.100.31"), "vt_test_demo");
  ClearLog();
  ExpectApplied(Apply());
  // Writes are empty, but the zone is still listed: the refresh runs even though the change stays
  // local.
  EXPECT_EQ(Writes(emu_.Requests()), json::array());
  EXPECT_FALSE(RequestsTo(emu_.Requests(), "GET", kZonePath).empty());
  // The simulated id survives the value change.
  EXPECT_EQ(Attr("valtorra_dns_record.adopted", "id"), simID);

  // A record like it appears: the refresh takes it.
  EditZone([](json& records) {
    // Matches the adopted record's current configuration (name, type and value .31, not the
    // original .30), so the refresh swaps the simulated id for this one.
    records.push_back({{"id", "5ca1ab1e5ca1ab1e"}, {"name", "sim.example.com."}, {"type", "A"},
                       {"value", "198.51.100.31"}, {"ttl", 14400}, {"priority", 0},
                       {"read_only", false}});
  });
  ExpectApplied(Refresh());
  EXPECT_EQ(Attr("valtorra_dns_record.adopted", "id"), "5ca1ab1e5ca1ab1e");
  EXPECT_EQ(Values(ws_.State(), "valtorra_dns_record.adopted")["simulated"], false);
  // No "never" TXT exists in the zone, so that record stays simulated.
  EXPECT_EQ(Values(ws_.State(), "valtorra_dns_record.kept")["simulated"], true);
  EXPECT_TRUE(ws_.PlansNoChanges());

  // Only the adopted record is deleted at the API (simulated there, with this key).
  ClearLog();
  // Only the adopted record produces a DELETE. The simulated one leaves the state with no request.
  ExpectApplied(Destroy());
  json writes = Writes(emu_.Requests());
  ASSERT_EQ(writes.size(), 1u) << writes.dump(2);
  EXPECT_EQ(writes[0]["path"], std::string(kZonePath) + "/5ca1ab1e5ca1ab1e");
}

// Import ids are "domain/record-id", and the domain part is accepted in any case.
TEST_F(DnsRecordTest, ImportThenAnotherSpellingPlansNoChange) {
  // The seed's apex TXT, MX and www A records, spelled the way users write them.
  Configure(Record("txt", "@", "TXT", "v=spf1 mx -all") +
            Record("mx", "example.com", "MX", "Mail.Example.com", "  priority = 10\n") +
            Record("www", "WWW", "A", " 203.0.113.10 "));
  for (const auto& [address, id] : std::vector<std::pair<std::string, std::string>>{
           {"valtorra_dns_record.txt", "Example.COM/a1c0e5f600000006"},
           {"valtorra_dns_record.mx", "example.com/a1c0e5f600000005"},
           {"valtorra_dns_record.www", "EXAMPLE.com/a1c0e5f600000004"}}) {
    auto r = ws_.Tofu({"import", "-input=false", "-no-color", address, id});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  json txt = Values(ws_.State(), "valtorra_dns_record.txt");
  EXPECT_EQ(txt["domain"], "example.com");
  EXPECT_EQ(txt["name"], "example.com.");
  // The imported TXT value carries the quotes the API stores, yet the plan below shows no diff
  // against the unquoted configuration.
  EXPECT_EQ(txt["value"], "\"v=spf1 mx -all\"");
  EXPECT_EQ(txt["simulated"], false);
  ClearLog();
  // The log is cleared first, so the following check proves the plan itself sent no writes.
  EXPECT_TRUE(ws_.PlansNoChanges());
  EXPECT_EQ(Writes(emu_.Requests()), json::array());

  // Failure cases in order: no slash, an empty record id, an unknown record, and an unknown
  // domain.
  for (const auto& [id, summary] : std::vector<std::pair<std::string, std::string>>{
           {"example.com", "Invalid import id"},
           {"example.com/", "Invalid import id"},
           {"example.com/0000000000000000", "Record not found"},
           {"nowhere.example/0000000000000000", "Could not read the DNS zone"}}) {
    // Import needs a resource block in the configuration to write to. Rewriting the same file each
    // round keeps it present.
    ws_.Write("extra.tf", Record("extra", "e", "A", "198.51.100.9"));
    auto r = ws_.Tofu({"import", "-input=false", "-no-color", "valtorra_dns_record.extra", id});
    EXPECT_NE(r.exit_code, 0) << id;
    EXPECT_NE(r.err.find(summary), std::string::npos) << id << "\n" << r.err;
  }
  // Beyond the summary, the detail names both the record id and the domain.
  auto r = ws_.Tofu({"import", "-input=false", "-no-color", "valtorra_dns_record.extra",
                     "example.com/0000000000000000"});
  EXPECT_NE(r.err.find("There is no record 0000000000000000 in the zone of example.com."),
            std::string::npos)
      << r.err;
}

TEST_F(DnsRecordTest, CreationWhoseAnswerIsLostIsFoundInTheZone) {
  // Drops the connection on the first POST only: the record is made, but its answer never arrives.
  emu_.AddFault({{"method", "POST"}, {"path", kZonePath}, {"drop", true}, {"times", 1}});
  Configure(Record("lost", "Lost", "TXT", "made anyway"));
  auto r = Apply();
  // Sent once: a creation carries no idempotency key, so a replay would be refused as a
  // duplicate (or make one).
  EXPECT_EQ(RequestsTo(emu_.Requests(), "POST", kZonePath).size(), 1u)
      << "the creation was sent again after the connection dropped";
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Summaries(r, "error").empty()) << r.out;
  // The apply succeeds with one warning, having found the record in the zone.
  EXPECT_EQ(Summaries(r, "warning"),
            std::vector<std::string>{"DNS record found after an unclear answer"});

  json made = ZoneRecords("lost.example.com.", "TXT");
  ASSERT_EQ(made.size(), 1u);
  // The state takes the id of the record found in the zone.
  EXPECT_EQ(Attr("valtorra_dns_record.lost", "id"), made[0]["id"]);
  EXPECT_TRUE(ws_.PlansNoChanges());
}

// Checks that the refresh of many records shares the zone listing instead of reading it once per
// record.
TEST_F(DnsRecordTest, ARefreshOfManyRecordsListsTheZoneOnce) {
  constexpr int kCount = 120;
  Configure(R"(resource "valtorra_dns_record" "many" {
  count  = )" + std::to_string(kCount) + R"(
  domain = "example.com"
  name   = "host-${count.index}"
  type   = "A"
  value  = "198.51.100.${count.index % 250}"
}
)");
  const size_t before = Zone().size();
  ExpectApplied(Apply());
  EXPECT_EQ(Zone().size(), before + kCount);
  // One POST per record: 120 creations, no batching or retries.
  EXPECT_EQ(RequestsTo(emu_.Requests(), "POST", kZonePath).size(), size_t{kCount});

  // Every record's refresh needs the zone: one listing serves them all, whatever the
  // parallelism (the listing is one page; one more read is allowed).
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"-detailed-exitcode"},
        std::vector<std::string>{"-detailed-exitcode", "-parallelism=1"}}) {
    // Labels failures with the flag that differs between the two rounds.
    SCOPED_TRACE(extra.back());
    ClearLog();
    // With -detailed-exitcode, exit code 0 means the plan found no changes, while 2 would mean it
    // found some.
    auto plan = Plan(extra);
    EXPECT_EQ(plan.exit_code, 0) << plan.out << plan.err;
    const size_t reads = RequestsTo(emu_.Requests(), "GET", kZonePath).size();
    // Stores the count in the test report, so it is visible even when within bounds.
    RecordProperty("zone_reads_per_refresh", static_cast<int>(reads));
    EXPECT_GE(reads, 1u);
    EXPECT_LE(reads, 2u);
  }
}

// For CAA, the value's case distinguishes records, so these two must not be merged or confused
// with each other.
TEST_F(DnsRecordTest, ALookAlikeOfAnotherResourceIsNeverTakenNorDeleted) {
  // Two records the API keeps apart: the value's capitals count for CAA.
  Configure(Record("ca", "@", "CAA", "issue letsencrypt.org") +
            Record("cb", "@", "CAA", "issue LetsEncrypt.org"));
  ExpectApplied(Apply());
  const std::string ca = Attr("valtorra_dns_record.ca", "id");
  const std::string cb = Attr("valtorra_dns_record.cb", "id");
  // Two distinct records were created, not one shared.
  ASSERT_NE(ca, cb);
  EXPECT_TRUE(ws_.PlansNoChanges());

  EditZone([&](json& records) {
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const json& x) { return x["id"] == ca; }),
                  records.end());
  });
  auto plan = Plan();
  ASSERT_EQ(plan.exit_code, 0) << plan.out << plan.err;
  // ca is gone, so it is planned for creation, and cb is not taken in its place even though it
  // differs only in case.
  EXPECT_EQ(PlannedActions(plan)["valtorra_dns_record.ca"], "create") << plan.out;
  EXPECT_EQ(Summaries(plan, "warning"), std::vector<std::string>{"DNS record not found"});
  EXPECT_NE(plan.out.find(cb), std::string::npos) << "the warning names the look-alike";

  // Without ca in the configuration, nothing of cb's is touched.
  Configure(Record("cb", "@", "CAA", "issue LetsEncrypt.org"));
  ClearLog();
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // No writes at all, not even a DELETE on cb's id.
  EXPECT_EQ(Writes(emu_.Requests()), json::array());
  ASSERT_EQ(ZoneRecords("example.com.", "CAA").size(), 1u);
  EXPECT_EQ(ZoneRecords("example.com.", "CAA")[0]["id"], cb);
  EXPECT_EQ(Attr("valtorra_dns_record.cb", "id"), cb);
  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(DnsRecordTest, WhatTheAPIWouldRefuseFailsThePlanBeforeAnythingIsDeleted) {
  Configure(Record("api", "api", "A", "198.51.100.7"));
  ExpectApplied(Apply());
  const json zone = Zone();

  // A replacement whose successor the API would refuse: the old record must stay.
  Configure(Record("api", "api", "AAAA", "198.51.100.7"));
  ClearLog();
  auto r = Apply();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(Summaries(r, "error"), std::vector<std::string>{"Invalid DNS record value"}) << r.out;
  EXPECT_EQ(Writes(emu_.Requests()), json::array());
  EXPECT_EQ(Zone(), zone);

  // One error each, on its attribute.
  Configure(Record("ip", "ip", "A", "198.51.100.300") +
            Record("v6", "v6", "AAAA", "198.51.100.7") +
            Record("short", "short", "A", "198.51.100.7", "  ttl = 30\n") +
            Record("long", "long", "A", "198.51.100.7", "  ttl = 999999\n") +
            Record("empty", "empty", "TXT", "") +
            Record("spaced", "my host", "A", "198.51.100.7") +
            Record("mx", "@", "MX", "mail.example.com", "  priority = 70000\n") +
            Record("srv", "_sip._tcp", "SRV", "10 sip.example.com") +
            Record("caa", "@", "CAA", "issuer letsencrypt.org") +
            Record("other", "www.other.org.", "A", "198.51.100.7"));
  r = Plan();
  EXPECT_NE(r.exit_code, 0);
  std::vector<std::string> errors = Summaries(r, "error");
  // Diagnostics come in no fixed order, so both sides are compared sorted.
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Invalid DNS record name", "Invalid DNS record name",
                        "Invalid DNS record value", "Invalid DNS record value",
                        "Invalid DNS record value", "Invalid DNS record value",
                        "Invalid DNS record value", "Invalid TTL", "Invalid TTL",
                        "Invalid priority"}))
      << r.out;
  EXPECT_EQ(Writes(emu_.Requests()), json::array());
  EXPECT_EQ(Zone(), zone);
}

TEST_F(DnsRecordTest, AnUnclearCreationIsSettledByTheNextRefresh) {
  struct Case {
    const char* what;
    // An emulator fault for the creation's POST. The first case drops the answer after making the
    // record, the second refuses with 503.
    json create_fault;
  };
  const Case cases[] = {
      {"made, its answer lost", {{"method", "POST"}, {"path", kZonePath}, {"drop", true}}},
      {"not made", {{"method", "POST"}, {"path", kZonePath}, {"status", 503},
                    {"code", "unavailable"}, {"message", "Try later."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Configure(Record("unclear", "unclear", "TXT", c.what));
    emu_.AddFault(c.create_fault);
    // The zone cannot be read after it either (the listing before the write passes): nobody
    // knows whether the record was made.
    emu_.AddFault({{"method", "GET"}, {"path", kZonePath}, {"skip", 1}, {"status", 403},
                   {"code", "forbidden"}, {"message", "Not now."}});
    auto r = Apply();
    // The apply succeeds and keeps the resource in state despite the uncertainty, so the next
    // refresh can settle it.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(Summaries(r, "warning"),
              std::vector<std::string>{"DNS record creation not confirmed"});
    ASSERT_NE(e2e::FindResource(ws_.State(), "valtorra_dns_record.unclear"), nullptr);

    // Never a 409 loop: the next apply keeps the record made, or makes it.
    ClearLog();
    ExpectApplied(Apply());
    // Every write of the second apply must succeed (status below 300), so no repeated 409
    // conflicts.
    for (const json& w : Writes(emu_.Requests())) EXPECT_LT(w["status"].get<int>(), 300) << w;
    const json made = ZoneRecords("unclear.example.com.", "TXT");
    // Exactly one record either way: the dropped case adopts the one made, the 503 case creates it
    // now.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(Attr("valtorra_dns_record.unclear", "id"), made[0]["id"]);
    EXPECT_TRUE(ws_.PlansNoChanges());
    // Clears the record so the next case starts from an empty name.
    ExpectApplied(Destroy());
  }
}

TEST_F(DnsRecordTest, AnUnclearChangeIsSettledByTheNextRefresh) {
  Configure(Record("moved", "moved", "A", "198.51.100.20"));
  ExpectApplied(Apply());
  const std::string first = Attr("valtorra_dns_record.moved", "id");

  Configure(Record("moved", "moved", "A", "198.51.100.21"));
  // The PUT is applied but its answer lost. As shown above, the record then has a new id the
  // provider never received.
  emu_.AddFault({{"method", "PUT"}, {"path", std::string(kZonePath) + "/" + first},
                 {"drop", true}});
  emu_.AddFault({{"method", "GET"}, {"path", kZonePath}, {"skip", 1}, {"status", 403},
                 {"code", "forbidden"}, {"message", "Not now."}});
  // No refresh first, so the zone's reads are the listing before the change and the one
  // after the lost answer.
  auto r = Apply({"-refresh=false"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Summaries(r, "warning"), std::vector<std::string>{"DNS record change not confirmed"});

  // The refresh finds the changed record under its new id and stores it.
  ExpectApplied(Refresh());
  const json made = ZoneRecords("moved.example.com.", "A");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_NE(made[0]["id"], first);
  EXPECT_EQ(Attr("valtorra_dns_record.moved", "id"), made[0]["id"]);
  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(DnsRecordTest, ACreationThatFailedTakesNoRecordMadeElsewhere) {
  // A TXT made elsewhere, matching the coming configuration except for its ttl of 60.
  EditZone([](json& records) {
    records.push_back({{"id", "0e15e0e15e0e15e0"}, {"name", "else.example.com."},
                       {"type", "TXT"}, {"value", "\"made elsewhere\""}, {"ttl", 60},
                       {"priority", 0}, {"read_only", false}});
  });
  Configure(Record("mine", "else", "TXT", "made elsewhere"));
  // The creation fails outright with 503, so the provider does not adopt the existing look-alike.
  emu_.AddFault({{"method", "POST"}, {"path", kZonePath}, {"status", 503},
                 {"code", "unavailable"}, {"message", "Try later."}});
  auto r = Apply();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(Summaries(r, "error"), std::vector<std::string>{"Could not create the DNS record"});
  // No warning: a clear refusal starts no search of the zone.
  EXPECT_TRUE(Summaries(r, "warning").empty()) << r.out;
  EXPECT_EQ(e2e::FindResource(ws_.State(), "valtorra_dns_record.mine"), nullptr);

  // The API counts it a duplicate (the TTL aside): the error names it and its import id.
  r = Apply();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.out.find("example.com/0e15e0e15e0e15e0"), std::string::npos) << r.out;
  EXPECT_EQ(ZoneRecords("else.example.com.", "TXT").size(), 1u);
}

// Values with extra or doubled spaces, which the API trims or collapses, must still compare equal
// and plan no changes.
TEST_F(DnsRecordTest, SpellingsTheAPITrimsOrCollapsesSettle) {
  Configure(Record("a", "a", "A", " 198.51.100.9 ") +
            Record("cname", "c", "CNAME", "target.example.net ") +
            Record("srv", "_sip._tcp", "SRV", "10  5060 sip.example.com", "  priority = 5\n") +
            Record("caa", "@", "CAA", "issue  letsencrypt.org") +
            Record("mx", "@", "MX", "mx.example.net", "  priority = 10\n"));
  ExpectApplied(Apply());
  EXPECT_TRUE(ws_.PlansNoChanges());
  ExpectApplied(Refresh());
  EXPECT_TRUE(ws_.PlansNoChanges());
  // State keeps the untrimmed spelling the user wrote.
  EXPECT_EQ(Attr("valtorra_dns_record.a", "value"), " 198.51.100.9 ");

  // A priority-only change is an update of its own.
  Configure(Record("mx", "@", "MX", "mx.example.net", "  priority = 20\n"));
  ExpectApplied(Apply());
  const json mx = ZoneRecords("example.com.", "MX");
  // any_of is used because the seed's MX also sits at the apex.
  EXPECT_TRUE(std::any_of(mx.begin(), mx.end(), [](const json& r) {
    return r["value"] == "mx.example.net." && r["priority"] == 20;
  })) << mx.dump(2);
  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(DnsRecordTest, ImportedDomainInAnotherSpellingAndReadOnlyRecords) {
  Configure(
      "resource \"valtorra_dns_record\" \"www\" {\n"
      "  domain = \"Example.com\"\n  name   = \"www\"\n  type   = \"A\"\n"
      "  value  = \"203.0.113.10\"\n}\n");
  // Both the configured domain and the import id differ in case from "example.com".
  auto r = ws_.Tofu({"import", "-input=false", "-no-color", "valtorra_dns_record.www",
                     "Example.COM/a1c0e5f600000004"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(ws_.PlansNoChanges());

  // The SOA record's id is taken from the zone. If several existed, the last would win.
  std::string soa;
  for (const json& rec : Zone())
    if (rec["type"] == "SOA") soa = rec["id"];
  ASSERT_FALSE(soa.empty());
  // The configured type does not matter: importing a record the platform manages is refused before
  // any type comparison.
  ws_.Write("extra.tf", Record("soa", "@", "TXT", "x"));
  r = ws_.Tofu({"import", "-input=false", "-no-color", "valtorra_dns_record.soa",
                "example.com/" + soa});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("Record managed by Valtorra"), std::string::npos) << r.err;
}

// Made outside Terraform through the API, as a user's script or MyValtorra makes them; the
// record as the API answers it.
json MadeElsewhere(const e2e::Emulator& emu, const json& record) {
  // Posts with the default key, like any client outside Terraform would. The data member of the
  // answer is returned, or null when the answer is not an object.
  const json answer = emu.ApiPost(kZonePath, e2e::DefaultKey(), record);
  EXPECT_TRUE(answer.is_object() && answer.contains("data")) << answer.dump();
  return answer.is_object() ? answer.value("data", json()) : json();
}

json Rec(const std::string& name, const std::string& type, const std::string& value,
         int64_t priority = 0) {
  // Fixed ttl of 3600, so imported resources carry a ttl different from the provider's default.
  return {{"name", name}, {"type", type}, {"value", value}, {"ttl", 3600}, {"priority", priority}};
}

// A count of the change summary of a -json run ("import", "add"...); -1 when absent.
int Changes(const e2e::RunResult& r, const std::string& kind) {
  // Reads the first change_summary line. -1 covers both no summary line and a summary missing
  // `kind`.
  for (const json& line : r.JSONLines())
    if (line.value("type", "") == "change_summary") return line["changes"].value(kind, -1);
  return -1;
}

// A zone's records, some made outside Terraform, taken over by `import` blocks with for_each
// over valtorra_dns_records and one valtorra_dns_record per record: each imported, none
// created, and the next plan is empty. The filters of the data source read either spelling.
TEST_F(DnsRecordTest, ImportBlocksOverTheDataSourceTakeOverAZone) {
  for (const json& r : {Rec("shop", "A", "198.51.100.7"), Rec("shop", "A", "198.51.100.8"),
                        Rec("_dmarc", "TXT", "v=DMARC1; p=none"),
                        Rec("@", "MX", "mx2.example.net", 20)})
    MadeElsewhere(emu_, r);
  std::set<std::string> editable, www;
  for (const json& r : Zone()) {
    if (!r.value("read_only", false)) editable.insert(r["id"].get<std::string>());
    if (r["name"] == "www.example.com." && r["type"] == "A") www.insert(r["id"].get<std::string>());
  }
  ASSERT_EQ(editable.size(), 7u) << Zone().dump(2);  // the seed's three and the four above
  ASSERT_EQ(www.size(), 1u);

  Configure(R"(
data "valtorra_dns_records" "zone" {
  domain = "example.com"
}

data "valtorra_dns_records" "www" {
  domain = "Example.com"
  name   = "WWW.example.com"
  type   = "a"
}

output "www" {
  value = [for r in data.valtorra_dns_records.www.records : r.id]
}

locals {
  records = { for r in data.valtorra_dns_records.zone.records : r.id => r if !r.read_only }
}

import {
  for_each = local.records
  to       = valtorra_dns_record.r[each.key]
  id       = "example.com/${each.key}"
}

resource "valtorra_dns_record" "r" {
  for_each = local.records
  domain   = "example.com"
  name     = each.value.name
  type     = each.value.type
  value    = each.value.value
  ttl      = each.value.ttl
  priority = each.value.priority
}
)");
  ClearLog();
  const auto applied = Apply();
  ExpectApplied(applied);
  // Seven imports and no creations: every editable record was matched by id.
  EXPECT_EQ(Changes(applied, "import"), 7) << applied.out;
  EXPECT_EQ(Changes(applied, "add"), 0) << applied.out;
  // Neither creations nor any other writes happened during the import.
  EXPECT_EQ(RequestsTo(emu_.Requests(), "POST", kZonePath), json::array());
  EXPECT_EQ(Writes(emu_.Requests()), json::array());
  const json state = ws_.State();
  // Each for_each key is the record id, and each resource's state holds that same id.
  for (const std::string& id : editable)
    EXPECT_EQ(Values(state, "valtorra_dns_record.r[\"" + id + "\"]").value("id", ""), id);
  const auto output = ws_.Tofu({"output", "-json", "www"});
  // json(www) makes an array from the ordered set; with one id, the output must be exactly that
  // id.
  EXPECT_EQ(json::parse(output.out, nullptr, false), json(www)) << output.out << output.err;

  ClearLog();
  EXPECT_TRUE(ws_.PlansNoChanges());
  EXPECT_EQ(Writes(emu_.Requests()), json::array());
}

// `terraform import` by domain/name/type[/value]: the one record that matches, in the user's
// spelling or the API's; several that match are named, so that the value can tell them apart.
TEST_F(DnsRecordTest, ImportByNameAndType) {
  // Two TXT records share a name and type, so only the value can tell them apart.
  const json one = MadeElsewhere(emu_, Rec("_acme-challenge", "TXT", "token-one"));
  const json two = MadeElsewhere(emu_, Rec("_acme-challenge", "TXT", "token-two"));
  Configure(Record("mx", "@", "MX", "mail.example.com", "  priority = 10\n") +
            Record("acme", "_acme-challenge", "TXT", "token-two", "  ttl = 3600\n"));
  auto import = [&](const std::string& address, const std::string& id) {
    return ws_.Tofu({"import", "-input=false", "-no-color", address, id});
  };
  // "@" and type "mx" in lowercase resolve to the seed's apex MX record.
  auto r = import("valtorra_dns_record.mx", "Example.com/@/mx");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Attr("valtorra_dns_record.mx", "id"), "a1c0e5f600000005");

  // Two matches fail the import, and the error lists both ids.
  r = import("valtorra_dns_record.acme", "example.com/_acme-challenge/TXT");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("Several records match"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(one.value("id", "?")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(two.value("id", "?")), std::string::npos) << r.err;

  // The fully qualified name plus the value picks the second record alone.
  r = import("valtorra_dns_record.acme", "example.com/_acme-challenge.example.com./TXT/token-two");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Attr("valtorra_dns_record.acme", "id"), two.value("id", "?"));

  ClearLog();
  EXPECT_TRUE(ws_.PlansNoChanges());
  EXPECT_EQ(Writes(emu_.Requests()), json::array());

  ws_.Write("extra.tf", Record("extra", "e", "A", "198.51.100.9"));
  // No match: the error quotes the name that was looked up.
  r = import("valtorra_dns_record.extra", "example.com/nothing/A");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("Record not found"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"nothing\""), std::string::npos) << r.err;
}

}  // namespace
