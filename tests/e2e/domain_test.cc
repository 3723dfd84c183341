// valtorra_domain through OpenTofu: registration (real, simulated, retried, late), adoption,
// settings and their failures, equivalent nameservers, import, replacement and removal.
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <common/build_settings.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using nlohmann::json;
using e2e::PlannedActions;
using e2e::RequestsTo;
using e2e::Summaries;
using e2e::Values;
using e2e::Writes;

// Matches the name as exact text, so "Example.com" does not find "example.com". The pointer points
// into `state`, so it is valid only while the caller keeps that object alive and unchanged.
const json* EmulatorDomain(const json& state, const std::string& name) {
  for (const json& d : state["domains"]) {
    if (d.value("domain", "") == name) return &d;
  }
  return nullptr;
}

// The writes of an emulator log that the emulator carried out.
json DoneWrites(const json& log) {
  // A write counts as carried out when its status is below 400, and a missing status reads as 0,
  // which also counts. Comparing this with Writes tells a refused write (for example a 422) from
  // one that changed the emulator.
  json out = json::array();
  for (const json& r : Writes(log)) {
    if (r.value("status", 0) < 400) out.push_back(r);
  }
  return out;
}

// The detail of the first diagnostic with this summary, or "" when there is none.
std::string DetailOf(const e2e::RunResult& r, const std::string& summary) {
  // Returning "" rather than null lets callers test the text with find() or ends_with(), so a
  // missing diagnostic fails the expectation instead of dereferencing null.
  const json* d = r.FindDiagnostic(summary);
  return d ? d->value("detail", "") : "";
}

// Every answer to GET /v1/domains/<name> is a 404, `times` times (0: until removed), as for a
// registration the API has not finished.
json HiddenDomain(const std::string& name, int times) {
  // With `times` 4, the plan's read, the apply's final plan's read, the create's read and the
  // wait's first read all get the 404. The fifth GET, the wait's second read, finds the domain,
  // which is why the registration test expects five GETs in all.
  return {{"method", "GET"},     {"path", "/v1/domains/" + name},
          {"status", 404},       {"code", "not_found"},
          {"message", "There is no domain " + name + " in this account."},
          {"times", times}};
}

// Each helper reads the emulator's state afresh, so it reflects every request made up to the call.
class DomainTest : public e2e::Scenario {
 protected:
  // Copies the entry out because EmulatorDomain points into the local `state`, which is gone on
  // return. An absent domain gives a null json, which tests check with is_null() or is_object().
  json Domain(const std::string& name) const {
    const json state = emu_.EmulatorState();
    const json* d = EmulatorDomain(state, name);
    return d ? *d : json();
  }
  // The number of registrations the emulator has made. Tests compare it with 1 or 0 to prove that
  // a retry, a takeover or a simulation did not register or charge a second time.
  size_t Registrations() const { return emu_.EmulatorState()["registrations"].size(); }
};

TEST_F(DomainTest, RegistrationWaitsAppliesTheSettingsAndLeavesNothingToChange) {
  // The new domain shows at the wait's second read, 15 seconds after its first. The reads
  // before it: the plan's, the apply's final plan's and the create's.
  emu_.AddFault(HiddenDomain("fresh-site.com", 4));
  // nameservers and locked differ from what the emulator would give, so the test can see which
  // settings travel in the registration and which are sent afterwards.
  Configure(R"(resource "valtorra_domain" "d" {
  domain      = "fresh-site.com"
  years       = 2
  promo_code  = "WELCOME10"
  nameservers = ["ns1.example.net", "ns2.example.net"]
  locked      = false
  auto_renew  = false
}
)");
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // A promo code's discount is known only when the registration is made (said by the plan and
  // by the apply's final plan).
  EXPECT_EQ(Summaries(r, "warning"),
            std::vector<std::string>(2, "Price not known at plan")) << r.out;

  // One snapshot of the log, so the POST, GET and write counts below all describe the same run.
  json log = emu_.Requests();
  json posts = RequestsTo(log, "POST", "/v1/domains/register");
  ASSERT_EQ(posts.size(), 1u) << posts.dump(2);
  // auto_renew is not in the registration body; the only later write, checked below, sends it.
  EXPECT_EQ(json::parse(posts[0].value("body", "{}")),
            json({{"domain", "fresh-site.com"},
                  {"years", 2},
                  {"promo_code", "WELCOME10"},
                  {"nameservers", {"ns1.example.net", "ns2.example.net"}},
                  {"locked", false}}));
  // The key must be exactly 32 lowercase hexadecimal characters.
  EXPECT_TRUE(std::regex_match(e2e::RequestHeader(posts[0], "Idempotency-Key"),
                               std::regex("[0-9a-f]{32}")));
  // The plan's look-up and the apply's final plan's, then the create's and its wait's two.
  EXPECT_EQ(RequestsTo(log, "GET", "/v1/domains/fresh-site.com").size(), 5u);
  // The registration carried nameservers and lock; only the renewal is left to send.
  json writes = Writes(log);
  // The registration POST and the auto-renew PUT, in that order, so the renewal is the second
  // entry.
  ASSERT_EQ(writes.size(), 2u) << writes.dump(2);
  EXPECT_EQ(writes[1]["path"], "/v1/domains/fresh-site.com/auto-renew");
  EXPECT_EQ(json::parse(writes[1].value("body", "{}")), json({{"auto_renew", false}}));

  EXPECT_EQ(Registrations(), 1u);
  json domain = Domain("fresh-site.com");
  ASSERT_TRUE(domain.is_object());
  EXPECT_EQ(domain["nameservers"], json({"ns1.example.net", "ns2.example.net"}));
  EXPECT_EQ(domain["locked"], false);
  EXPECT_EQ(domain["auto_renew"], false);

  json v = Values(ws_.State(), "valtorra_domain.d");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v["id"], "fresh-site.com");
  EXPECT_EQ(v["registered_by_terraform"], true);
  EXPECT_EQ(v["simulated"], false);
  EXPECT_EQ(v["domain_id"], domain["id"]);
  EXPECT_TRUE(v["status"].is_string() && !v["status"].get<std::string>().empty()) << v["status"];
  EXPECT_EQ(v["currency"], "EUR");
  EXPECT_EQ(v["dns_management"], true);
  EXPECT_EQ(v["premium"], false);
  EXPECT_EQ(v["years"], 2);
  // Not in the configuration, so this is the value the resource stores when the attribute is
  // unset.
  EXPECT_EQ(v["wait_minutes"], 15);

  EXPECT_TRUE(ws_.PlansNoChanges());
  // The refresh reads the domain again, so the status now comes from the account.
  r = Refresh();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Values(ws_.State(), "valtorra_domain.d")["status"], "active");
  EXPECT_TRUE(ws_.PlansNoChanges());

  // Destroying only forgets the domain.
  ClearLog();
  r = Destroy();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Destroy gives this warning and sends no DELETE; the two checks after the detail confirm that
  // nothing was written and the domain is still in the emulator.
  const json* kept = r.FindDiagnostic("Domain kept in the account");
  ASSERT_NE(kept, nullptr) << r.out;
  EXPECT_EQ((*kept)["severity"], "warning");
  EXPECT_EQ((*kept)["detail"],
            std::string("The API cannot cancel services, so this only removed it from the "
                        "Terraform state. It is still in your account and keeps renewing. To "
                        "cancel it, use MyValtorra (") +
                build::kPortalURL + ").");
  EXPECT_EQ(Writes(emu_.Requests()), json::array());
  EXPECT_TRUE(Domain("fresh-site.com").is_object());
  EXPECT_EQ(e2e::FindResource(ws_.State(), "valtorra_domain.d"), nullptr);
}

TEST_F(DomainTest, AdoptionRegistersNothingAndStoredOnlySettingsSendNothing) {
  // %EXTRA% sits right before the closing brace, so each extra line must bring its own indentation
  // and its trailing newline.
  const std::string adopt = R"(resource "valtorra_domain" "d" {
  domain = "%DOMAIN%"
%EXTRA%}
)";
  auto config = [&](const std::string& domain, const std::string& extra = "") {
    return std::regex_replace(std::regex_replace(adopt, std::regex("%DOMAIN%"), domain),
                              std::regex("%EXTRA%"), extra);
  };
  // example.com is already in the emulator's account (its id is 301, as the checks below show), so
  // apply adopts it instead of registering it.
  Configure(config("example.com"));
  ClearLog();
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Summaries(r, "warning").empty()) << r.out;
  EXPECT_EQ(Writes(emu_.Requests()), json::array());
  EXPECT_EQ(Registrations(), 0u);
  json v = Values(ws_.State(), "valtorra_domain.d");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v["id"], "example.com");
  EXPECT_EQ(v["registered_by_terraform"], false);
  EXPECT_EQ(v["simulated"], false);
  // From here to the nameservers, every value is copied from the emulator's own record; none is
  // set by the configuration.
  EXPECT_EQ(v["domain_id"], 301);
  EXPECT_EQ(v["status"], "active");
  EXPECT_EQ(v["registered_at"], "2023-05-14");
  EXPECT_EQ(v["expires_at"], "2027-05-14");
  EXPECT_EQ(v["next_due_date"], "2027-04-30");
  EXPECT_EQ(v["renewal_amount"], 13.99);
  EXPECT_EQ(v["currency"], "EUR");
  EXPECT_EQ(v["nameservers"], json({"ns1.valtorra.net", "ns2.valtorra.net"}));
  EXPECT_EQ(v["locked"], true);
  EXPECT_EQ(v["auto_renew"], true);
  EXPECT_TRUE(v["promo_code"].is_null());
  EXPECT_TRUE(ws_.PlansNoChanges());

  // Settings that only a registration uses are stored, never sent.
  Configure(config("example.com", "  years = 3\n  promo_code = \"LATER\"\n  wait_minutes = 5\n"));
  // Only stored attributes changed, so the plan is an in-place update, not a replacement.
  r = Plan();
  EXPECT_EQ(PlannedActions(r), (std::map<std::string, std::string>{{"valtorra_domain.d", "update"}}))
      << r.out;
  ClearLog();
  r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Writes(emu_.Requests()), json::array());
  v = Values(ws_.State(), "valtorra_domain.d");
  EXPECT_EQ(v["years"], 3);
  EXPECT_EQ(v["promo_code"], "LATER");
  EXPECT_EQ(v["wait_minutes"], 5);
  EXPECT_TRUE(ws_.PlansNoChanges());

  // The name in other capitals is another text: a replacement, which forgets and adopts again.
  Configure(config("Example.com"));
  // The domain attribute is compared as text, so a change of capitals alone forces replace.
  r = Plan();
  EXPECT_EQ(PlannedActions(r), (std::map<std::string, std::string>{{"valtorra_domain.d", "replace"}}))
      << r.out;
  ClearLog();
  r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The replacement's destroy half gives the same warning as a plain destroy, and its create half
  // adopts again without writes.
  EXPECT_NE(r.FindDiagnostic("Domain kept in the account"), nullptr) << r.out;
  EXPECT_EQ(Writes(emu_.Requests()), json::array());
  EXPECT_EQ(Registrations(), 0u);
  v = Values(ws_.State(), "valtorra_domain.d");
  // The id is the lowercased name, while `domain` keeps the capitals as configured.
  EXPECT_EQ(v["id"], "example.com");
  EXPECT_EQ(v["domain"], "Example.com");
  EXPECT_EQ(v["registered_by_terraform"], false);
  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(DomainTest, SandboxRegistrationIsSimulatedAndNeverAskedAboutAgain) {
  const std::string resource = R"(resource "valtorra_domain" "sim" {
  domain     = "sandbox-site.dev"
  auto_renew = %RENEW%
}
)";
  auto with_renewal = [&](const std::string& on) {
    return std::regex_replace(resource, std::regex("%RENEW%"), on);
  };
  // The second argument is the API key; this one makes the provider simulate the registration.
  Configure(with_renewal("false"), "vt_test_demo");
  ClearLog();
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json* sim = r.FindDiagnostic("Simulated registration");
  ASSERT_NE(sim, nullptr) << r.out;
  EXPECT_EQ((*sim)["severity"], "warning");
  EXPECT_EQ((*sim)["detail"], std::string("The API key is a ") + build::kSandboxKeyPrefix +
                                  " key: the registration was simulated and the domain was not "
                                  "registered.");
  // The plan's look-up, availability and price (twice: the apply plans again), the create's
  // look-up and the
  // registration, nothing waited for or set.
  json calls = e2e::WithoutKeyCheck(emu_.Requests());
  // Compared in order: the plan's look-up, availability and price, the same three for the apply's
  // final plan, then the create's look-up and the registration. That makes eight calls, with none
  // for waiting or settings.
  std::vector<std::string> paths;
  for (const json& call : calls) paths.push_back(call.value("path", ""));
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/v1/domains/sandbox-site.dev", "/v1/domains/availability",
                       "/v1/catalog/tlds", "/v1/domains/sandbox-site.dev",
                       "/v1/domains/availability", "/v1/catalog/tlds",
                       "/v1/domains/sandbox-site.dev", "/v1/domains/register"}))
      << calls.dump(2);
  // The emulator kept nothing: no registration is counted and no domain exists.
  EXPECT_EQ(Registrations(), 0u);
  EXPECT_TRUE(Domain("sandbox-site.dev").is_null());

  json v = Values(ws_.State(), "valtorra_domain.sim");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v["simulated"], true);
  EXPECT_EQ(v["registered_by_terraform"], true);
  // The other settings take what the simulated answer gives; id, status and nameservers stay null
  // because the account was never read.
  EXPECT_EQ(v["locked"], true);  // what the answer says a registration gets
  EXPECT_EQ(v["auto_renew"], false);
  EXPECT_TRUE(v["domain_id"].is_null());
  EXPECT_TRUE(v["status"].is_null());
  EXPECT_TRUE(v["nameservers"].is_null());

  ClearLog();
  // Planning a simulated domain calls nothing beyond the key check, so the emptied log stays
  // empty.
  EXPECT_TRUE(ws_.PlansNoChanges());
  EXPECT_EQ(e2e::WithoutKeyCheck(emu_.Requests()), json::array());

  // An update is stored as planned, without a call.
  Configure(with_renewal("true"), "vt_test_demo");
  ClearLog();
  // The update is stored in the state without a call, and the later plan still shows no changes.
  r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(e2e::WithoutKeyCheck(emu_.Requests()), json::array());
  EXPECT_EQ(Values(ws_.State(), "valtorra_domain.sim")["auto_renew"], true);
  EXPECT_TRUE(ws_.PlansNoChanges());

  ClearLog();
  // A simulated domain is simply forgotten, without the kept-in-account warning and without any
  // call.
  r = Destroy();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.FindDiagnostic("Domain kept in the account"), nullptr) << r.out;
  EXPECT_EQ(e2e::WithoutKeyCheck(emu_.Requests()), json::array());
}

TEST_F(DomainTest, RegistrationWhoseAnswerIsLostRegistersOnce) {
  // The emulator registers the domain, then drops the connection before answering.
  emu_.AddFault({{"method", "POST"}, {"path", "/v1/domains/register"}, {"drop", true}, {"times", 1}});
  // The first POST is registered and its answer dropped; the fault lasts one request, so the retry
  // is answered.
  Configure(R"(resource "valtorra_domain" "d" {
  domain = "dropped-answer.org"
}
)");
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Summaries(r, "warning").empty()) << r.out;
  EXPECT_EQ(Registrations(), 1u);
  json posts = RequestsTo(emu_.Requests(), "POST", "/v1/domains/register");
  // The dropped attempt and its retry. Because both carry the same Idempotency-Key and body, the
  // emulator counts one registration.
  ASSERT_EQ(posts.size(), 2u) << posts.dump(2);
  EXPECT_EQ(e2e::RequestHeader(posts[0], "Idempotency-Key"),
            e2e::RequestHeader(posts[1], "Idempotency-Key"));
  EXPECT_EQ(posts[0]["body"], posts[1]["body"]);
  json v = Values(ws_.State(), "valtorra_domain.d");
  EXPECT_EQ(v["registered_by_terraform"], true);
  // The state's domain_id comes from the answer to the retry and matches the domain the emulator
  // made.
  EXPECT_EQ(v["domain_id"], Domain("dropped-answer.org")["id"]);
  EXPECT_TRUE(ws_.PlansNoChanges());
}

// Takes a real minute: the shortest wait is one minute and the domain is read every 15 s.
TEST_F(DomainTest, LateRegistrationIsKeptAndFinishedByTheNextApply) {
  // `times` 0 keeps every GET of the domain at 404 until the faults are deleted further down.
  emu_.AddFault(HiddenDomain("late-site.io", 0));
  Configure(R"(resource "valtorra_domain" "late" {
  domain       = "late-site.io"
  wait_minutes = 1
  nameservers  = ["ns1.example.net", "ns2.example.net"]
  auto_renew   = false
}
)");
  // The wait ran out, yet apply succeeds and reports it as a warning instead of an error.
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json* late = r.FindDiagnostic("Registration still in progress");
  ASSERT_NE(late, nullptr) << r.out;
  EXPECT_EQ((*late)["severity"], "warning");
  EXPECT_EQ((*late)["detail"],
            "late-site.io is not in the account after 1m0s. It stays in the state; apply again "
            "later.");
  // The state keeps the planned settings; status and domain_id stay null because the domain was
  // never read.
  json v = Values(ws_.State(), "valtorra_domain.late");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v["registered_by_terraform"], true);
  EXPECT_TRUE(v["status"].is_null());
  EXPECT_TRUE(v["domain_id"].is_null());
  EXPECT_EQ(v["nameservers"], json({"ns1.example.net", "ns2.example.net"}));
  EXPECT_EQ(v["auto_renew"], false);
  EXPECT_EQ(Registrations(), 1u);

  // Still not shown: a refresh keeps it and says how to drop it if it was cancelled.
  r = Refresh();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The detail names the state removal command of both Terraform and OpenTofu.
  const std::string detail = DetailOf(r, "Domain not in the account yet");
  EXPECT_NE(detail.find("terraform state rm"), std::string::npos) << r.out;
  EXPECT_NE(detail.find("tofu state rm"), std::string::npos) << r.out;
  EXPECT_TRUE(Values(ws_.State(), "valtorra_domain.late").is_object());
  EXPECT_TRUE(ws_.PlansNoChanges());
  EXPECT_EQ(Registrations(), 1u);

  // It shows: the next apply registers nothing and sends the renewal the registration lacked.
  emu_.AdminDelete("/_emulator/faults");
  ClearLog();
  r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Summaries(r, "error").empty()) << r.out;
  EXPECT_EQ(Registrations(), 1u);
  json writes = Writes(emu_.Requests());
  // The only write is the renewal: nothing is registered again, and the nameservers are not sent
  // again.
  ASSERT_EQ(writes.size(), 1u) << writes.dump(2);
  EXPECT_EQ(writes[0]["path"], "/v1/domains/late-site.io/auto-renew");
  EXPECT_EQ(Domain("late-site.io")["auto_renew"], false);
  v = Values(ws_.State(), "valtorra_domain.late");
  EXPECT_TRUE(v["status"].is_string()) << v.dump(2);
  EXPECT_EQ(v["registered_by_terraform"], true);
  EXPECT_EQ(v["dns_management"], false);
  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(DomainTest, EquivalentNameserversAreNotSentAndKeepTheirSpelling) {
  // The emulator's two nameservers, in the other order, with capitals and trailing dots. The
  // provider treats them as the same set, so nothing is sent.
  Configure(R"(resource "valtorra_domain" "d" {
  domain      = "example.com"
  nameservers = ["NS2.Valtorra.NET.", "ns1.valtorra.net."]
}
)");
  ClearLog();
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Writes(emu_.Requests()), json::array());
  const json spelled = {"NS2.Valtorra.NET.", "ns1.valtorra.net."};
  EXPECT_EQ(Values(ws_.State(), "valtorra_domain.d")["nameservers"], spelled);
  // The refresh keeps the configured spelling instead of taking the account's form.
  r = Refresh();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Values(ws_.State(), "valtorra_domain.d")["nameservers"], spelled);
  EXPECT_TRUE(ws_.PlansNoChanges());

  // A name given twice is another list; the API refuses it, and that error is all the update says.
  Configure(R"(resource "valtorra_domain" "d" {
  domain      = "example.com"
  nameservers = ["ns1.valtorra.net", "ns1.valtorra.net"]
  auto_renew  = false
}
)");
  ClearLog();
  r = Apply();
  // A duplicated entry is not equivalent to the current list, so the update sends it and the API
  // refuses it.
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_EQ(Summaries(r, "error"), std::vector<std::string>{"Could not change the nameservers"})
      << r.out;
  EXPECT_NE(DetailOf(r, "Could not change the nameservers").find("invalid_nameservers"),
            std::string::npos)
      << r.out;
  // The refused nameserver PUT is the single write logged, and it did not succeed. The renewal
  // change that follows it was never sent.
  EXPECT_EQ(DoneWrites(emu_.Requests()), json::array());  // the renewal was not tried
  EXPECT_EQ(Writes(emu_.Requests()).size(), 1u);
  // A failed update leaves the earlier values in the state.
  json v = Values(ws_.State(), "valtorra_domain.d");
  EXPECT_EQ(v["nameservers"], spelled);
  EXPECT_EQ(v["auto_renew"], true);
}

TEST_F(DomainTest, ImportByNameStoresTheNormalisedNameAndPlansNoChanges) {
  const std::string resource = R"(resource "valtorra_domain" "d" {
  domain = "%DOMAIN%"
%EXTRA%}
)";
  auto config = [&](const std::string& domain, const std::string& extra = "") {
    return std::regex_replace(std::regex_replace(resource, std::regex("%DOMAIN%"), domain),
                              std::regex("%EXTRA%"), extra);
  };
  Configure(config("example.com"));
  // nowhere.com is not in the account, so the import fails with OpenTofu's non-existent object
  // message.
  auto r = ws_.Tofu({"import", "-input=false", "-no-color", "valtorra_domain.d", "nowhere.com"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE((r.out + r.err).find("non-existent"), std::string::npos) << r.out << r.err;

  // Spaces and capitals around the id are dropped, giving example.com for both id and domain.
  r = ws_.Tofu({"import", "-input=false", "-no-color", "valtorra_domain.d", "  Example.COM "});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  json v = Values(ws_.State(), "valtorra_domain.d");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v["id"], "example.com");
  EXPECT_EQ(v["domain"], "example.com");
  EXPECT_EQ(v["registered_by_terraform"], false);
  EXPECT_EQ(v["simulated"], false);
  // years, wait_minutes and promo_code cannot be read from the API, so an import gives them these
  // values.
  EXPECT_EQ(v["years"], 1);
  EXPECT_EQ(v["wait_minutes"], 15);
  EXPECT_TRUE(v["promo_code"].is_null());
  EXPECT_EQ(v["nameservers"], json({"ns1.valtorra.net", "ns2.valtorra.net"}));
  EXPECT_EQ(v["locked"], true);
  EXPECT_EQ(v["auto_renew"], true);
  EXPECT_EQ(v["domain_id"], 301);
  EXPECT_TRUE(ws_.PlansNoChanges());

  // The same servers written otherwise plan no change; the name in capitals is a replacement.
  Configure(config("example.com", "  nameservers = [\"NS2.VALTORRA.NET\", \"ns1.valtorra.net.\"]\n"));
  // Capitals and a trailing dot still match the account's servers, so nothing changes.
  EXPECT_TRUE(ws_.PlansNoChanges());
  Configure(config("EXAMPLE.com"));
  r = Plan();
  EXPECT_EQ(PlannedActions(r), (std::map<std::string, std::string>{{"valtorra_domain.d", "replace"}}))
      << r.out;
}

TEST_F(DomainTest, ImportBlockGeneratesAConfigurationThatPlansNoChanges) {
  Configure("import {\n  to = valtorra_domain.found\n  id = \"Example.com\"\n}\n");
  // The import block with this flag writes a configuration for the imported domain into
  // generated.tf.
  auto r = ws_.Tofu({"plan", "-input=false", "-no-color", "-generate-config-out=generated.tf"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string generated = ws_.Read("generated.tf");
  EXPECT_NE(generated.find("domain"), std::string::npos) << generated;
  ClearLog();
  r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << "\n" << generated;
  // The generated configuration applies as an import alone, with no write.
  EXPECT_EQ(Writes(emu_.Requests()), json::array());
  json v = Values(ws_.State(), "valtorra_domain.found");
  EXPECT_EQ(v["id"], "example.com");
  EXPECT_EQ(v["domain_id"], 301);
  EXPECT_TRUE(ws_.PlansNoChanges()) << generated;
}

TEST_F(DomainTest, FailedSettingsGiveTheirErrorAndStoreNothing) {
  struct Case {
    std::string method, path, summary;
    // The settings are sent as nameservers, then lock, then auto-renew, and the first refusal
    // stops them. A refused lock leaves one write carried out and a refused renewal two; a failed
    // read leaves none.
    size_t done;  // writes carried out: the first refusal ends the settings
  };
  const std::string base = "/v1/domains/example.com";
  const std::vector<Case> cases = {
      {"GET", base, "Could not read the domain", 0},
      {"GET", base + "/nameservers", "Could not read the nameservers", 0},
      {"PUT", base + "/nameservers", "Could not change the nameservers", 0},
      {"PUT", base + "/lock", "Could not change the transfer lock", 1},
      {"PUT", base + "/auto-renew", "Could not change the renewal setting", 2},
  };
  // All three settings differ from the account's, so each case sends every write up to the failing
  // one.
  Configure(R"(resource "valtorra_domain" "d" {
  domain      = "example.com"
  nameservers = ["ns1.example.org", "ns2.example.org"]
  locked      = false
  auto_renew  = false
}
)");
  for (const auto& c : cases) {
    // Each case starts from a reset emulator.
    emu_.AdminPost("/_emulator/reset", json::object());
    // The plan and the apply's final plan read the domain first, to price it.
    const int planReads = c.method == "GET" && c.path == base ? 2 : 0;
    // The domain GET's count adds the plan's two reads, 1 + 2 = 3, so that the fault still covers
    // the apply's own read. The other paths are not read while planning, so 1 is enough for them.
    emu_.AddFault({{"method", c.method},
                   {"path", c.path},
                   {"status", 422},
                   {"code", "refused_here"},
                   {"message", "Refused for the test."},
                   {"times", 1 + planReads}});
    auto r = Apply();
    EXPECT_NE(r.exit_code, 0) << c.summary;
    EXPECT_EQ(Summaries(r, "error"), std::vector<std::string>{c.summary}) << r.out;
    EXPECT_NE(DetailOf(r, c.summary).find("Refused for the test."), std::string::npos) << r.out;
    EXPECT_EQ(DoneWrites(emu_.Requests()).size(), c.done) << c.summary;
    // Whatever step failed, the resource is not in the state.
    EXPECT_EQ(e2e::FindResource(ws_.State(), "valtorra_domain.d"), nullptr) << c.summary;
  }

  // A registration the API refuses stores nothing either: one the plan saw as free, taken
  // before the apply.
  emu_.AdminPost("/_emulator/reset", json::object());
  Configure(R"(resource "valtorra_domain" "d" {
  domain = "taken-meanwhile.dev"
}
)");
  // The plan still sees the name as free; only the registration answers that it is taken.
  emu_.AddFault({{"method", "POST"}, {"path", "/v1/domains/register"}, {"status", 422},
                 {"code", "domain_unavailable"}, {"message", "taken-meanwhile.dev is taken."}});
  auto r = Apply();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(Summaries(r, "error"), std::vector<std::string>{"Could not register the domain"})
      << r.out;
  EXPECT_NE(DetailOf(r, "Could not register the domain").find("domain_unavailable"),
            std::string::npos)
      << r.out;
  // Neither a registration nor a state entry is left behind.
  EXPECT_EQ(Registrations(), 0u);
  EXPECT_EQ(e2e::FindResource(ws_.State(), "valtorra_domain.d"), nullptr);
}

TEST_F(DomainTest, RegisteredDomainIsSavedWhenItsSettingsFail) {
  // Once registered and charged, the domain is Terraform's whatever its settings do: their
  // failures are warnings, and nothing is registered or charged again.
  struct Case {
    const char* name;
    std::string settings;
    // With a null fault nothing is injected, and the emulator refuses the setting on its own.
    json fault;  // none: the emulator's own refusal
    std::string summary;
    // Sets whether the second apply is expected to succeed.
    bool settles;  // a one-off failure is mended by the next apply
  };
  const std::vector<Case> cases = {
      {"no nameservers", "  nameservers = []\n", nullptr, "Could not change the nameservers",
       false},
      {"renewal refused once", "  auto_renew = false\n",
       {{"method", "PUT"},
        {"path", "/v1/domains/kept-site.dev/auto-renew"},
        {"status", 422},
        {"code", "refused_here"},
        {"message", "Refused for the test."}},
       "Could not change the renewal setting", true},
  };
  for (const auto& c : cases) {
    emu_.AdminPost("/_emulator/reset", json::object());
    if (!c.fault.is_null()) emu_.AddFault(c.fault);
    // The credit before the apply, to prove later that exactly one registration was charged.
    const double credit = emu_.EmulatorState()["account"]["credit"].get<double>();
    Configure("resource \"valtorra_domain\" \"d\" {\n  domain = \"kept-site.dev\"\n" +
              c.settings + "}\n");
    auto r = Apply();
    ASSERT_EQ(r.exit_code, 0) << c.name << r.out << r.err;
    EXPECT_EQ(Summaries(r, "warning"), std::vector<std::string>{c.summary}) << r.out;
    // The detail ends with this advice.
    EXPECT_TRUE(DetailOf(r, c.summary)
                    .ends_with(" The domain is saved in the state; apply again."))
        << r.out;
    json v = Values(ws_.State(), "valtorra_domain.d");
    ASSERT_TRUE(v.is_object()) << c.name;
    EXPECT_EQ(v["registered_by_terraform"], true) << c.name;
    EXPECT_EQ(v["domain_id"], Domain("kept-site.dev")["id"]) << c.name;

    // The next apply sends the setting again and registers nothing.
    r = Apply();
    // For the empty nameserver list the second apply fails again, while a one-off refusal is
    // mended.
    EXPECT_EQ(r.exit_code == 0, c.settles) << c.name << r.out << r.err;
    const json state = emu_.EmulatorState();
    ASSERT_EQ(state["registrations"].size(), 1u) << c.name;
    // The credit fell by exactly one registration's amount, within 0.001 for floating point.
    EXPECT_NEAR(state["account"]["credit"].get<double>(),
                credit - state["registrations"][0]["amount"].get<double>(), 0.001)
        << c.name;
    EXPECT_EQ(Values(ws_.State(), "valtorra_domain.d")["registered_by_terraform"], true);
    if (c.settles) {
      EXPECT_TRUE(ws_.PlansNoChanges()) << c.name;
    } else {
      // An empty list is no valid setting: the plan keeps asking for it, and says why.
      EXPECT_EQ(Summaries(r, "error"), std::vector<std::string>{c.summary}) << r.out;
    }
    // Leaves valtorra_domain.d out of the state, so the next case registers afresh instead of
    // finding the resource already managed.
    ASSERT_EQ(Destroy().exit_code, 0);
  }
}

TEST_F(DomainTest, UnclearRegistrationSaysSoAndTheNextApplyTakesItOver) {
  // Every answer to the registration is lost after the emulator made it. Takes a real minute:
  // the registration is asked again every 20 s within wait_minutes.
  emu_.AddFault({{"method", "POST"}, {"path", "/v1/domains/register"}, {"drop", true}, {"times", 0}});
  // A one-minute wait bounds how long the registration is retried.
  Configure(R"(resource "valtorra_domain" "d" {
  domain       = "unclear-site.dev"
  wait_minutes = 1
}
)");
  auto r = Apply();
  ASSERT_NE(r.exit_code, 0) << r.out;
  EXPECT_EQ(Summaries(r, "error"), std::vector<std::string>{"Could not register the domain"})
      << r.out;
  const std::string detail = DetailOf(r, "Could not register the domain");
  // The detail warns of a possible charge and says how to import the domain.
  EXPECT_NE(detail.find("may have been registered and charged"), std::string::npos) << detail;
  EXPECT_NE(detail.find("an import of unclear-site.dev (terraform import or tofu import)"), std::string::npos)
      << detail;
  // One registration, although every attempt was made and none was answered.
  EXPECT_EQ(Registrations(), 1u);
  json posts = RequestsTo(emu_.Requests(), "POST", "/v1/domains/register");
  // More than two POSTs were tried, all with the first key, so the emulator never registered
  // twice.
  ASSERT_GT(posts.size(), 2u);
  for (const json& p : posts)
    EXPECT_EQ(e2e::RequestHeader(p, "Idempotency-Key"),
              e2e::RequestHeader(posts[0], "Idempotency-Key"));

  // The next run names it, takes it over without registering it again, and keeps it as
  // Terraform's.
  emu_.AdminDelete("/_emulator/faults");
  r = Plan();
  // With the faults gone, the plan finds the unrecorded registration and warns about it.
  EXPECT_NE(r.FindDiagnostic("A registration may be missing from the state"), nullptr) << r.out;
  r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The apply takes over the earlier registration and keeps it as Terraform's, registering nothing
  // new.
  EXPECT_NE(r.FindDiagnostic("Registration of an earlier run taken over"), nullptr) << r.out;
  EXPECT_EQ(Registrations(), 1u);
  EXPECT_EQ(Values(ws_.State(), "valtorra_domain.d")["registered_by_terraform"], true);
  EXPECT_TRUE(ws_.PlansNoChanges());
  // Once the domain is in the state, the plan no longer warns.
  EXPECT_EQ(Plan().FindDiagnostic("A registration may be missing from the state"), nullptr);
}

TEST_F(DomainTest, SandboxChangesOfAnAdoptedDomainWarn) {
  Configure(R"(resource "valtorra_domain" "d" {
  domain = "example.com"
  locked = false
}
)",
            "vt_test_demo");
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Only the lock differs, so the simulated-change warning names just `locked`.
  EXPECT_EQ(Summaries(r, "warning"), std::vector<std::string>{"Simulated change"}) << r.out;
  EXPECT_EQ(DetailOf(r, "Simulated change"),
            std::string("The API key is a ") + build::kSandboxKeyPrefix +
                " key: the API only simulated the change of locked, so the domain did not "
                "change and the next plan proposes it again.");
  // The account keeps its lock, which is why the next plan asks for the update again.
  EXPECT_EQ(Domain("example.com")["locked"], true);
  // As the warning says: the refresh reads the lock the account still has.
  r = Plan();
  EXPECT_EQ(PlannedActions(r)["valtorra_domain.d"], "update") << r.out;
}

TEST_F(DomainTest, KeyWithoutWritePermissionIsRefusedBeforeAnyCall) {
  // This key lacks domains:write.
  Configure("resource \"valtorra_domain\" \"d\" {\n  domain = \"example.com\"\n}\n",
            "vt_live_readonly");
  ClearLog();
  auto r = Plan();
  EXPECT_NE(r.exit_code, 0);
  const std::string detail = DetailOf(r, "API key without the needed permissions");
  EXPECT_EQ(detail, std::string("The API key does not have domains:write, which valtorra_domain "
                                "needs. Add it to the key in MyValtorra (") +
                        build::kPortalURL + ") and run again.")
      << r.out;
  // The plan stops before any API call beyond the key check.
  EXPECT_EQ(e2e::WithoutKeyCheck(emu_.Requests()), json::array());
}

}  // namespace
