// valtorra_vps through OpenTofu: purchases (real, simulated, retried, late), adoption, import,
// the purchase locks, configuration checks, power actions and removal.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <common/build_settings.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using nlohmann::json;

// The portal URL is spliced into the diagnostic texts these tests expect.
std::string Portal() { return build::kPortalURL; }

// The size check comes first so that s.size() - tail.size() cannot wrap around. An empty tail
// always matches.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Returns a pointer into the given state, so the state must outlive the pointer. A server without
// an id is read as id 0.
const json* EmulatorServer(const json& state, int64_t id) {
  for (const json& s : state["servers"]) {
    if (s.value("id", int64_t{0}) == id) return &s;
  }
  return nullptr;
}

using e2e::PlannedActions;
using e2e::RequestsTo;
using e2e::Summaries;
using e2e::Values;
using e2e::Writes;

// Purchase tests predict the new server's id and address from the emulator's counters before they
// buy.
class VpsTest : public e2e::Scenario {
 protected:
  // The id and main address the next purchase gets from the emulator.
  int64_t NextServiceId() const { return emu_.EmulatorState()["next_ids"]["service"].get<int64_t>() + 1; }
  // Example: id 1005 gives 20 + 1005 % 200 = 25, so 203.0.113.25.
  static std::string AddressOf(int64_t id) { return "203.0.113." + std::to_string(20 + id % 200); }
};

TEST_F(VpsTest, PurchaseAppliesTheSettingsAndLeavesNothingToChange) {
  // The id and address are needed before the purchase because reverse_dns is keyed by the address
  // the server will get.
  const int64_t id = NextServiceId();
  const std::string ip = AddressOf(id);
  Configure(R"(resource "valtorra_vps" "web" {
  product_id     = 2
  billing_cycle  = "annually"
  config_options = { "10" = 102, "11" = 113 }
  promo_code     = "WELCOME10"
  power_state    = "stopped"
  timezone       = "Europe/Berlin"
  reverse_dns    = { ")" + ip + R"(" = "app.example.com" }
}
)");
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Summaries(r, "error").empty()) << r.out;
  // A promo code's discount is known only when the purchase is made (said by the plan and by
  // the apply's final plan).
  EXPECT_EQ(Summaries(r, "warning"),
            std::vector<std::string>(2, "Price not known at plan")) << r.out;

  // Exactly one purchase, with every purchase setting and an idempotency key.
  json emu = emu_.EmulatorState();
  // Exactly one purchase must be recorded; a second one would mean the apply bought twice.
  ASSERT_EQ(emu["purchases"].size(), 1u) << emu["purchases"].dump(2);
  const json& purchase = emu["purchases"][0];
  EXPECT_EQ(purchase["service_id"], id);
  EXPECT_EQ(purchase["product_id"], 2);
  EXPECT_EQ(purchase["billing_cycle"], "annually");
  EXPECT_EQ(purchase["config_options"], json({{"10", 102}, {"11", 113}}));
  json posts = RequestsTo(emu_.Requests(), "POST", "/v1/services/purchase");
  ASSERT_EQ(posts.size(), 1u);
  // The promo code is checked in the request body the provider sent.
  EXPECT_EQ(json::parse(posts[0].value("body", "{}")).value("promo_code", ""), "WELCOME10");
  // The idempotency key must be 32 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(e2e::RequestHeader(posts[0], "Idempotency-Key"),
                               std::regex("[0-9a-f]{32}")));

  // The settings reached the server.
  const json* server = EmulatorServer(emu, id);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ((*server)["power_state"], "stopped");
  EXPECT_EQ((*server)["timezone"], "Europe/Berlin");
  EXPECT_EQ((*server)["reverse_dns"], json({{ip, "app.example.com"}}));

  json v = Values(ws_.State(), "valtorra_vps.web");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v["id"], std::to_string(id));
  EXPECT_EQ(v["server_id"], id);
  EXPECT_EQ(v["simulated"], false);
  // order_id and invoice_id in the state must be the purchase's own values.
  EXPECT_EQ(v["order_id"], purchase["order_id"]);
  EXPECT_EQ(v["invoice_id"], purchase["invoice_id"]);
  EXPECT_EQ(v["name"], "vps-" + std::to_string(id));
  EXPECT_EQ(v["status"], "active");
  EXPECT_EQ(v["product"], "VPS M");
  EXPECT_EQ(v["ip"], ip);
  EXPECT_EQ(v["additional_ips"], json::array());
  EXPECT_EQ(v["operating_system"], "Ubuntu 24.04");
  EXPECT_EQ(v["location"], "Helsinki");
  EXPECT_EQ(v["vcpu"], 2);
  EXPECT_EQ(v["ram_gb"], 4);
  EXPECT_EQ(v["disk_gb"], 80);
  EXPECT_TRUE(v["next_due_date"].is_string() && !v["next_due_date"].get<std::string>().empty());
  EXPECT_EQ(v["power_state"], "stopped");
  EXPECT_EQ(v["timezone"], "Europe/Berlin");
  EXPECT_EQ(v["reverse_dns"], json({{ip, "app.example.com"}}));
  // No wait_minutes was configured, so the stored value is 30.
  EXPECT_EQ(v["wait_minutes"], 30);

  EXPECT_TRUE(ws_.PlansNoChanges());
  // A refresh-only apply followed by an empty plan shows that a fresh read matches what the apply
  // stored.
  r = ws_.Tofu({"apply", "-refresh-only", "-auto-approve", "-json", "-input=false"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(ws_.PlansNoChanges());

  // Destroying only forgets the server.
  ClearLog();
  r = ws_.Tofu({"destroy", "-auto-approve", "-json", "-input=false"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json* kept = r.FindDiagnostic("Server kept in the account");
  ASSERT_NE(kept, nullptr) << r.out;
  EXPECT_EQ((*kept)["severity"], "warning");
  EXPECT_EQ((*kept)["detail"],
            "The API cannot cancel services, so this only removed it from the Terraform state. It "
            "is still in your account and keeps renewing. To cancel it, use MyValtorra (" +
                Portal() + ").");
  // Destroy sends no write, the server stays in the emulator, and only the state entry goes away.
  EXPECT_EQ(Writes(emu_.Requests()), json::array());
  EXPECT_NE(EmulatorServer(emu_.EmulatorState(), id), nullptr);
  EXPECT_EQ(e2e::FindResource(ws_.State(), "valtorra_vps.web"), nullptr);
}

TEST_F(VpsTest, SandboxPurchaseIsSimulatedAndNeverAskedAboutAgain) {
  const std::string resource = R"(resource "valtorra_vps" "sim" {
  product_id    = 1
  billing_cycle = "monthly"
  timezone      = "%TZ%"
}
)";
  // Swaps the %TZ% placeholder for a zone, so the update step changes only the time zone.
  auto with_zone = [&](const std::string& zone) {
    return std::regex_replace(resource, std::regex("%TZ%"), zone);
  };
  // Kept for comparison: a simulated purchase must leave the servers untouched.
  const json before = emu_.EmulatorState();
  // The second argument is the API key the workspace uses.
  Configure(with_zone("UTC"), "vt_test_demo");
  ClearLog();
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json* sim = r.FindDiagnostic("Simulated purchase");
  ASSERT_NE(sim, nullptr) << r.out;
  EXPECT_EQ((*sim)["severity"], "warning");
  EXPECT_EQ((*sim)["detail"], std::string("The API key is a ") + build::kSandboxKeyPrefix +
                                  " key: the purchase was simulated and no server exists.");
  // The price read by the plan (and again by the apply's final plan), then only the purchase:
  // no server is read or waited for.
  json calls = e2e::WithoutKeyCheck(emu_.Requests());
  // The remaining calls must be exactly two catalogue reads and one purchase, with no server read
  // or wait.
  ASSERT_EQ(calls.size(), 3u) << calls.dump(2);
  EXPECT_EQ(calls[0]["path"], "/v1/catalog/products/1");
  EXPECT_EQ(calls[1]["path"], "/v1/catalog/products/1");
  EXPECT_EQ(calls[2]["path"], "/v1/services/purchase");

  json v = Values(ws_.State(), "valtorra_vps.sim");
  ASSERT_TRUE(v.is_object());
  // A simulated resource has an id that starts with "simulated-" and server_id 0. name and ip stay
  // null because no server exists.
  EXPECT_TRUE(std::regex_match(v.value("id", ""), std::regex("simulated-.+"))) << v["id"];
  EXPECT_EQ(v["server_id"], 0);
  EXPECT_EQ(v["simulated"], true);
  EXPECT_EQ(v["timezone"], "UTC");
  EXPECT_TRUE(v["name"].is_null());
  EXPECT_TRUE(v["ip"].is_null());
  json after = emu_.EmulatorState();
  EXPECT_EQ(after["servers"], before["servers"]);
  // The simulated purchase is not recorded as a purchase.
  EXPECT_EQ(after["purchases"], json::array());

  ClearLog();
  EXPECT_TRUE(ws_.PlansNoChanges());
  // Planning a simulated resource makes no call apart from those that WithoutKeyCheck removes.
  EXPECT_EQ(e2e::WithoutKeyCheck(emu_.Requests()), json::array());

  // An update is stored as planned, without a call.
  Configure(with_zone("Europe/Paris"), "vt_test_demo");
  ClearLog();
  r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The zone change is stored as planned without any call.
  EXPECT_EQ(e2e::WithoutKeyCheck(emu_.Requests()), json::array());
  EXPECT_EQ(Values(ws_.State(), "valtorra_vps.sim")["timezone"], "Europe/Paris");
  EXPECT_TRUE(ws_.PlansNoChanges());

  ClearLog();
  r = ws_.Tofu({"destroy", "-auto-approve", "-json", "-input=false"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Destroying a simulated resource gives no "kept in the account" warning, since nothing was
  // bought.
  EXPECT_EQ(r.FindDiagnostic("Server kept in the account"), nullptr) << r.out;
  EXPECT_EQ(e2e::WithoutKeyCheck(emu_.Requests()), json::array());
}

TEST_F(VpsTest, PurchaseWhoseAnswerIsLostBuysOnce) {
  // The emulator carries the purchase out, then drops the connection before answering.
  emu_.AddFault({{"method", "POST"}, {"path", "/v1/services/purchase"}, {"drop", true}, {"times", 1}});
  Configure(R"(resource "valtorra_vps" "web" {
  product_id    = 1
  billing_cycle = "monthly"
}
)");
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  json emu = emu_.EmulatorState();
  ASSERT_EQ(emu["purchases"].size(), 1u) << emu["purchases"].dump(2);
  const int64_t id = emu["purchases"][0]["service_id"].get<int64_t>();

  json posts = RequestsTo(emu_.Requests(), "POST", "/v1/services/purchase");
  // The provider sends the purchase a second time after losing the answer. Both requests carry the
  // same idempotency key and body, and the emulator still records only one purchase.
  ASSERT_EQ(posts.size(), 2u) << posts.dump(2);
  EXPECT_EQ(e2e::RequestHeader(posts[0], "Idempotency-Key"),
            e2e::RequestHeader(posts[1], "Idempotency-Key"));
  EXPECT_EQ(posts[0]["body"], posts[1]["body"]);

  json v = Values(ws_.State(), "valtorra_vps.web");
  // The state is tied to the one service the emulator made.
  EXPECT_EQ(v["id"], std::to_string(id));
  EXPECT_EQ(v["server_id"], id);
  EXPECT_TRUE(ws_.PlansNoChanges());
}

// The catalogue shows 5.99 and 1.00, a plan of 6.99; the purchase charges the rounded total of
// the prices as kept, 5.994 + 1.004 = 7.00. What was planned stays, what was charged is told.
TEST_F(VpsTest, ChargeThatDiffersFromThePlanIsWarnedAndKept) {
  // Sets the product's monthly price and the extra price of choice 122. Both are shown rounded,
  // but the charge adds the exact values.
  emu_.SetPrices({{{"product_id", 1}, {"billing_cycle", "monthly"}, {"price", 5.994}},
                  {{"product_id", 1}, {"choice_id", 122}, {"monthly_price", 1.004}}});
  Configure(R"(resource "valtorra_vps" "web" {
  product_id     = 1
  billing_cycle  = "monthly"
  config_options = { "12" = 122 }
}
)");
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Summaries(r, "error").empty()) << r.out;
  // One warning names both amounts, in its summary or its detail.
  const std::regex charged(R"(\b7(\.00?)?\b)"), planned(R"(\b6\.99\b)");
  int naming = 0;
  for (const json& d : r.Diagnostics()) {
    const std::string text = d.value("summary", "") + "\n" + d.value("detail", "");
    // The bool adds 1 for each warning whose summary or detail names both amounts.
    naming += d.value("severity", "") == "warning" && std::regex_search(text, charged) &&
              std::regex_search(text, planned);
  }
  EXPECT_GE(naming, 1) << r.out;

  const json state = ws_.State();
  const json* resource = e2e::FindResource(state, "valtorra_vps.web");
  ASSERT_NE(resource, nullptr);
  // A differing charge must not taint the resource, since replacing it would buy a second server.
  EXPECT_FALSE(resource->value("tainted", false)) << resource->dump(2);
  json v = Values(state, "valtorra_vps.web");
  EXPECT_EQ(v["purchase_price"], 6.99);
  EXPECT_EQ(v["amount_charged"], 7.0);
  json emu = emu_.EmulatorState();
  ASSERT_EQ(emu["purchases"].size(), 1u) << emu["purchases"].dump(2);
  EXPECT_EQ(emu["purchases"][0]["amount"], 7.0);
  EXPECT_EQ(v["server_id"], emu["purchases"][0]["service_id"]);

  EXPECT_TRUE(ws_.PlansNoChanges());
  // Three more applies must neither buy again nor overwrite the stored prices.
  for (int i = 0; i < 3; ++i) {
    r = Apply();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  EXPECT_EQ(emu_.EmulatorState()["purchases"].size(), 1u);
  v = Values(ws_.State(), "valtorra_vps.web");
  EXPECT_EQ(v["purchase_price"], 6.99);
  EXPECT_EQ(v["amount_charged"], 7.0);
  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(VpsTest, KilledPurchaseIsNamedAndTakenOverByTheNextApply) {
  // The purchase is made and its answer held back; the provider is killed meanwhile, so the
  // host gets nothing to save.
  emu_.AddFault({{"method", "POST"}, {"path", "/v1/services/purchase"}, {"delay_ms", 3000}});
  Configure(R"(resource "valtorra_vps" "web" {
  product_id    = 1
  billing_cycle = "monthly"
}
)");
  // Start runs the apply in the background; the loop below kills its provider while the purchase
  // answer is held back.
  const int host = ws_.Start({"apply", "-auto-approve", "-input=false", "-no-color"});
  bool killed = false;
  // Polls up to 300 times every 50 ms, about 15 s. Once the emulator has recorded the purchase, it
  // kills the provider. killed becomes true only if kill succeeds.
  for (int i = 0; i < 300 && !killed; ++i) {
    if (!emu_.EmulatorState()["purchases"].empty()) {
      const int provider = e2e::ProviderProcessOf(host);
      // The provider > 0 check matters because kill with 0 or a negative pid signals a process
      // group or every permitted process.
      killed = provider > 0 && ::kill(provider, SIGKILL) == 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto r = ws_.Wait(host);
  ASSERT_TRUE(killed) << r.out << r.err;
  EXPECT_NE(r.exit_code, 0);
  // The host received no answer, so the purchase was never saved to the state.
  EXPECT_EQ(e2e::FindResource(ws_.State(), "valtorra_vps.web"), nullptr);
  // Let the held answer go, as the API would have.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  r = Plan();
  const json* named = r.FindDiagnostic("A purchase may be missing from the state");
  ASSERT_NE(named, nullptr) << r.out;
  // The plan's warning points the user at server_id.
  EXPECT_NE((*named)["detail"].get<std::string>().find("server_id"), std::string::npos);

  r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The next apply takes the earlier purchase over: it sends the same idempotency key again and
  // gets no second purchase.
  EXPECT_NE(r.FindDiagnostic("Purchase of an earlier run taken over"), nullptr) << r.out;
  json emu = emu_.EmulatorState();
  ASSERT_EQ(emu["purchases"].size(), 1u) << emu["purchases"].dump(2);
  EXPECT_EQ(Values(ws_.State(), "valtorra_vps.web")["server_id"],
            emu["purchases"][0]["service_id"]);
  json posts = RequestsTo(emu_.Requests(), "POST", "/v1/services/purchase");
  ASSERT_EQ(posts.size(), 2u) << posts.dump(2);
  EXPECT_EQ(e2e::RequestHeader(posts[0], "Idempotency-Key"),
            e2e::RequestHeader(posts[1], "Idempotency-Key"));
  EXPECT_TRUE(ws_.PlansNoChanges());
  // Once the purchase is in the state, the plan no longer warns about it.
  EXPECT_EQ(Plan().FindDiagnostic("A purchase may be missing from the state"), nullptr);
}

// Takes a real minute: the shortest budget is one minute and the server is read every 20 s.
TEST_F(VpsTest, LateServerIsSavedAndFinishedByTheNextApply) {
  // The id is read before the purchase so that the warning and the state can be checked against
  // it.
  const int64_t id = NextServiceId();
  // Every read of a server answers 404, as for a server the API has not made yet.
  emu_.AddFault({{"method", "GET"},
                 {"path", "/v1/servers/"},
                 {"match", "prefix"},
                 {"status", 404},
                 {"code", "not_found"},
                 {"message", "There is no such server."},
                 {"times", 0}});
  Configure(R"(resource "valtorra_vps" "late" {
  product_id    = 1
  billing_cycle = "monthly"
  wait_minutes  = 1
  timezone      = "Europe/Berlin"
}
)");
  // A server that is still missing after the wait is a warning, not an error, and the resource
  // stays in the state.
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json* late = r.FindDiagnostic("Server not ready yet");
  ASSERT_NE(late, nullptr) << r.out;
  EXPECT_EQ((*late)["severity"], "warning");
  const std::string detail = (*late).value("detail", "");
  // rfind with position 0 returns 0 only when the detail starts with the given text.
  EXPECT_EQ(detail.rfind("server " + std::to_string(id) + " is not ready after 1m0s", 0), 0u)
      << detail;
  EXPECT_TRUE(EndsWith(detail, ". It stays in the state; apply again later."))
      << detail;
  json v = Values(ws_.State(), "valtorra_vps.late");
  EXPECT_EQ(v["id"], std::to_string(id));
  EXPECT_EQ(v["server_id"], id);
  EXPECT_EQ(v["simulated"], false);
  // name and ip stay null because the server was never read.
  EXPECT_TRUE(v["name"].is_null());
  EXPECT_TRUE(v["ip"].is_null());

  // The server shows up; the next apply finishes the settings and buys nothing.
  emu_.AdminDelete("/_emulator/faults");
  r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Summaries(r, "error").empty()) << r.out;
  json emu = emu_.EmulatorState();
  // Finishing the settings does not buy again.
  EXPECT_EQ(emu["purchases"].size(), 1u);
  const json* server = EmulatorServer(emu, id);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ((*server)["timezone"], "Europe/Berlin");
  v = Values(ws_.State(), "valtorra_vps.late");
  EXPECT_EQ(v["name"], "vps-" + std::to_string(id));
  EXPECT_EQ(v["timezone"], "Europe/Berlin");
  // The configured wait of 1 minute is kept in the state.
  EXPECT_EQ(v["wait_minutes"], 1);
  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(VpsTest, AdoptionReadsTheServerAndBuysNothing) {
  Configure(R"(resource "valtorra_vps" "web" {
  server_id = 1001
}
)");
  ClearLog();
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // An adoption warns of nothing and sends no write.
  EXPECT_TRUE(Summaries(r, "warning").empty()) << r.out;
  EXPECT_EQ(Writes(emu_.Requests()), json::array());
  json v = Values(ws_.State(), "valtorra_vps.web");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v["id"], "1001");
  EXPECT_EQ(v["server_id"], 1001);
  EXPECT_EQ(v["name"], "web-1");
  EXPECT_EQ(v["ip"], "203.0.113.10");
  EXPECT_EQ(v["additional_ips"], json::array({"203.0.113.11"}));
  EXPECT_EQ(v["operating_system"], "Debian 12");
  EXPECT_EQ(v["location"], "Frankfurt");
  EXPECT_EQ(v["power_state"], "running");
  EXPECT_EQ(v["timezone"], "Europe/Amsterdam");
  EXPECT_EQ(v["next_due_date"], "2026-09-01");
  // Purchase fields stay null on an adopted server, and reverse_dns stays null because it was not
  // configured.
  EXPECT_TRUE(v["product_id"].is_null());
  EXPECT_TRUE(v["order_id"].is_null());
  EXPECT_TRUE(v["reverse_dns"].is_null());
  EXPECT_EQ(v["simulated"], false);
  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(VpsTest, UpdateSendsOnlyWhatDiffers) {
  Configure("resource \"valtorra_vps\" \"web\" {\n  server_id = 1001\n}\n");
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  // One of the two names is already right; the time zone is new.
  Configure(R"(resource "valtorra_vps" "web" {
  server_id = 1001
  timezone  = "Asia/Tokyo"
  reverse_dns = {
    "203.0.113.10" = "web-1.example.com"
    "203.0.113.11" = "mail.example.com"
  }
}
)");
  ClearLog();
  r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Summaries(r, "warning").empty()) << r.out;
  json writes = Writes(emu_.Requests());
  // The time zone is written before the reverse DNS names.
  ASSERT_EQ(writes.size(), 2u) << writes.dump(2);
  EXPECT_EQ(writes[0]["path"], "/v1/servers/1001/timezone");
  EXPECT_EQ(json::parse(writes[0].value("body", "{}")), json({{"timezone", "Asia/Tokyo"}}));
  EXPECT_EQ(writes[1]["path"], "/v1/servers/1001/reverse-dns");
  EXPECT_EQ(json::parse(writes[1].value("body", "{}")),
            json::parse(R"({"records": [{"ip": "203.0.113.11", "hostname": "mail.example.com"}]})"));
  const json emu = emu_.EmulatorState();
  const json* server = EmulatorServer(emu, 1001);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ((*server)["timezone"], "Asia/Tokyo");
  EXPECT_TRUE(ws_.PlansNoChanges());

  // A wait budget alone changes nothing at the API.
  Configure(R"(resource "valtorra_vps" "web" {
  server_id    = 1001
  timezone     = "Asia/Tokyo"
  wait_minutes = 5
  reverse_dns = {
    "203.0.113.10" = "web-1.example.com"
    "203.0.113.11" = "mail.example.com"
  }
}
)");
  ClearLog();
  r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // wait_minutes is only stored in the state and causes no call.
  EXPECT_EQ(Writes(emu_.Requests()), json::array());
  EXPECT_EQ(Values(ws_.State(), "valtorra_vps.web")["wait_minutes"], 5);
  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(VpsTest, ImportNormalisesTheIdAndPlansNoChanges) {
  Configure(R"(resource "valtorra_vps" "x" {
  server_id = 1001
}
)");
  // A non-numeric import id fails with the provider's own wording.
  auto r = ws_.Tofu({"import", "-input=false", "-no-color", "valtorra_vps.x", "abc"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE((r.out + r.err).find("Invalid import id"), std::string::npos) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Use the server id, a number, such as 12345."), std::string::npos);

  // "01001" is accepted and stored as "1001".
  r = ws_.Tofu({"import", "-input=false", "-no-color", "valtorra_vps.x", "01001"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  json v = Values(ws_.State(), "valtorra_vps.x");
  EXPECT_EQ(v["id"], "1001");
  EXPECT_EQ(v["server_id"], 1001);
  // wait_minutes and simulated get their defaults on import.
  EXPECT_EQ(v["wait_minutes"], 30);
  EXPECT_EQ(v["simulated"], false);
  EXPECT_EQ(v["name"], "web-1");
  EXPECT_EQ(v["power_state"], "running");
  EXPECT_EQ(v["timezone"], "Europe/Amsterdam");
  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(VpsTest, ImportBlockGeneratesAConfigurationThatPlansNoChanges) {
  Configure("import {\n  to = valtorra_vps.found\n  id = \"1001\"\n}\n");
  // The plan writes a configuration for the import block to generated.tf. The apply below then
  // imports with it, and no change should remain.
  auto r = ws_.Tofu({"plan", "-input=false", "-no-color", "-generate-config-out=generated.tf"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string generated = ws_.Read("generated.tf");
  EXPECT_NE(generated.find("server_id"), std::string::npos) << generated;
  r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << "\n" << generated;
  json v = Values(ws_.State(), "valtorra_vps.found");
  EXPECT_EQ(v["id"], "1001");
  EXPECT_EQ(v["name"], "web-1");
  EXPECT_TRUE(ws_.PlansNoChanges()) << generated;
}

TEST_F(VpsTest, PurchaseSettingsCannotChangeAfterThePurchase) {
  const std::string bought = R"(resource "valtorra_vps" "web" {
  product_id     = 1
  billing_cycle  = "monthly"
  config_options = { "10" = 102 }
  promo_code     = "WELCOME10"
}
)";
  Configure(bought);
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  struct Case {
    const char* attribute;
    // An empty `to` removes the attribute's whole line.
    std::string from, to;  // `to` empty: the line is removed
  } cases[] = {
      {"billing_cycle", "\"monthly\"", "\"annually\""},
      {"promo_code", "\"WELCOME10\"", ""},
      {"product_id", "= 1\n", "= 2\n"},
      {"config_options", "{ \"10\" = 102 }", "{ \"10\" = 103 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    std::string changed = bought;
    // The search starts at the attribute's name so that `from` matches that attribute's value. The
    // trailing newline in "= 1\n" keeps it from matching "= 102".
    const size_t at = changed.find(c.from, changed.find(c.attribute));
    ASSERT_NE(at, std::string::npos);
    if (c.to.empty()) {
      // rfind gives the start of the line, and erasing up to and including its newline removes the
      // line. Example: the line `promo_code     = "WELCOME10"` goes.
      const size_t start = changed.rfind('\n', at) + 1;
      changed.erase(start, changed.find('\n', at) + 1 - start);
    } else {
      changed.replace(at, c.from.size(), c.to);
    }
    Configure(changed);
    r = Plan();
    EXPECT_EQ(r.exit_code, 1) << changed << r.out << r.err;
    int locks = 0;
    for (const json& d : r.Diagnostics()) {
      if (d.value("summary", "") != "Cannot change after the purchase") continue;
      ++locks;
      EXPECT_EQ(d["severity"], "error");
      EXPECT_EQ(d["detail"],
                "This setting is only used when buying. Changing it would buy another service while "
                "the first one keeps running, so the provider refuses. Change the plan in "
                "MyValtorra, or put the old value back.");
      // Only a changed line can hold the attribute; a removed one leaves nothing for the snippet
      // to show.
      if (!c.to.empty()) {
        EXPECT_NE(d["snippet"].value("code", "").find(c.attribute), std::string::npos) << d.dump(2);
      }
    }
    // Each change must give exactly one lock error.
    EXPECT_EQ(locks, 1) << r.out;
  }
  // Restoring the bought configuration must plan nothing, and no second purchase may have been
  // made.
  Configure(bought);
  EXPECT_TRUE(ws_.PlansNoChanges());
  EXPECT_EQ(emu_.EmulatorState()["purchases"].size(), 1u);
}

TEST_F(VpsTest, ServerIdChangeReplacesAndItsRemovalDoesNot) {
  Configure("resource \"valtorra_vps\" \"x\" {\n  server_id = 1001\n}\n");
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  Configure("resource \"valtorra_vps\" \"x\" {\n  server_id = 1000\n}\n");
  r = Plan();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Another server_id replaces the resource.
  EXPECT_EQ(PlannedActions(r)["valtorra_vps.x"], "replace") << r.out;

  // Without server_id (and with purchase settings an adopted server never had) nothing is
  // replaced and nothing is locked.
  Configure(
      "resource \"valtorra_vps\" \"x\" {\n  product_id    = 2\n  billing_cycle = \"monthly\"\n}\n");
  r = Plan();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(PlannedActions(r)["valtorra_vps.x"], "update") << r.out;
  EXPECT_TRUE(Summaries(r, "error").empty()) << r.out;
}

// Each case is checked only by validate, which needs no key.
TEST_F(VpsTest, ConfigurationChecksAreWordedAsDesigned) {
  Configure("");
  struct Case {
    const char* name;
    std::string body;
    // Expected errors: summary and detail, in any order; empty: the configuration is valid.
    std::vector<std::pair<std::string, std::string>> errors;
  } cases[] = {
      {"neither server_id nor product_id", "  timezone = \"UTC\"\n",
       {{"Missing settings",
         "Set product_id and billing_cycle to buy a server, or server_id to manage an existing "
         "one."}}},
      {"both", "  server_id = 1001\n  product_id = 1\n  billing_cycle = \"monthly\"\n",
       {{"Conflicting settings",
         "Set server_id to manage an existing server, or product_id to buy one, not both."}}},
      {"both without billing cycle", "  server_id = 1001\n  product_id = 1\n",
       {{"Conflicting settings",
         "Set server_id to manage an existing server, or product_id to buy one, not both."},
        {"Missing billing cycle", "billing_cycle is required with product_id."}}},
      {"product without billing cycle", "  product_id = 1\n",
       {{"Missing billing cycle", "billing_cycle is required with product_id."}}},
      {"weekly billing", "  product_id = 1\n  billing_cycle = \"weekly\"\n",
       {{"Invalid value",
         "\"weekly\" is not valid: value must be one of: monthly, quarterly, semi_annually, "
         "annually, biennially, triennially."}}},
      {"power state off", "  server_id = 1001\n  power_state = \"off\"\n",
       {{"Invalid value", "\"off\" is not valid: value must be one of: running, stopped."}}},
      {"server id only known later", "  server_id = terraform_data.id.output\n  product_id = 1\n",
       {}},
      {"billing settings beside server_id",
       "  server_id = 1001\n  billing_cycle = \"monthly\"\n  promo_code = \"X\"\n  wait_minutes = 0\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // terraform_data's output is unknown at validate time. The "known later" case expects no error
    // even beside product_id.
    Configure("resource \"terraform_data\" \"id\" {\n  input = 1001\n}\n\n"
              "resource \"valtorra_vps\" \"x\" {\n" +
              c.body + "}\n");
    auto r = ws_.Tofu({"validate", "-json", "-no-color"});
    std::vector<std::pair<std::string, std::string>> got;
    for (const json& d : r.Diagnostics()) {
      if (d.value("severity", "") == "error") got.emplace_back(d["summary"], d.value("detail", ""));
    }
    // Both lists are sorted, so the errors may come in any order.
    std::sort(got.begin(), got.end());
    auto want = c.errors;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << r.out << r.err;
    // Validate exits with 1 only when errors are expected.
    EXPECT_EQ(r.exit_code, want.empty() ? 0 : 1);
    for (const json& d : r.Diagnostics()) {
      if (d.value("summary", "") == "Missing billing cycle" ||
          d.value("summary", "") == "Invalid value") {
        // Attribute errors point into the resource block.
        EXPECT_TRUE(d.contains("range")) << d.dump(2);
      }
    }
  }
  // Validation needs no key and calls nothing.
  EXPECT_EQ(emu_.Requests(), json::array());
}

TEST_F(VpsTest, KeyWithoutWritePermissionIsRefusedBeforeAnyCall) {
  // The key given here lacks vps:write.
  Configure("resource \"valtorra_vps\" \"x\" {\n  server_id = 1001\n}\n", "vt_live_novpswrite");
  const std::string detail =
      "The API key does not have vps:write, which valtorra_vps needs. Add it to the key in "
      "MyValtorra (" +
      Portal() + ") and run again.";
  for (const char* command : {"plan", "apply"}) {
    SCOPED_TRACE(command);
    ClearLog();
    auto r = std::string(command) == "plan" ? Plan() : Apply();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // The refusal comes before any call apart from those that WithoutKeyCheck removes.
    EXPECT_EQ(e2e::WithoutKeyCheck(emu_.Requests()), json::array());
    const json* d = r.FindDiagnostic("API key without the needed permissions");
    EXPECT_NE(d, nullptr) << r.out << r.err;
    // EXPECT_NE does not stop the test, so the guard keeps a missing diagnostic from being
    // dereferenced.
    if (d) {
      EXPECT_EQ((*d)["detail"], detail);
    }
  }
}

TEST_F(VpsTest, PowerStateFollowsTheConfiguration) {
  auto power = [](const std::string& state) {
    return "resource \"valtorra_vps\" \"x\" {\n  server_id   = 1001\n  power_state = \"" + state +
           "\"\n}\n";
  };
  // Assumes server 1001 exists in the emulator.
  auto server_power = [&] { return (*EmulatorServer(emu_.EmulatorState(), 1001))["power_state"]; };

  // The steps run in order, and each starts from the server the previous one left. In step 3 the
  // 409 leaves the server running while the state records stopped, so step 4 finds the difference
  // and stops it for real.
  struct Step {
    const char* name;
    std::string wanted;
    json fault;  // on the power action, or null
    std::string action;
    std::string server_after;
  } steps[] = {
      {"adopt and stop", "stopped", nullptr, "stop", "stopped"},
      {"start", "running", nullptr, "start", "running"},
      {"already stopped counts as done", "stopped",
       {{"method", "POST"}, {"path", "/v1/servers/1001/stop"}, {"status", 409},
        {"code", "already_stopped"}, {"message", "Server 1001 is already stopped."}},
       "stop", "running"},
      {"stop for real", "stopped", nullptr, "stop", "stopped"},
      {"already running counts as done", "running",
       {{"method", "POST"}, {"path", "/v1/servers/1001/start"}, {"status", 409},
        {"code", "already_running"}, {"message", "Server 1001 is already running."}},
       "start", "stopped"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Removes the previous step's fault before this step's fault is added.
    emu_.AdminDelete("/_emulator/faults");
    if (!s.fault.is_null()) emu_.AddFault(s.fault);
    Configure(power(s.wanted));
    ClearLog();
    auto r = Apply();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Summaries(r, "error").empty()) << r.out;
    EXPECT_TRUE(Summaries(r, "warning").empty()) << r.out;
    json log = emu_.Requests();
    json writes = Writes(log);
    ASSERT_EQ(writes.size(), 1u) << writes.dump(2);
    EXPECT_EQ(writes[0]["path"], "/v1/servers/1001/" + s.action);
    // A normal action answers 202; a faulted one answers with the fault's 409.
    EXPECT_EQ(writes[0]["status"], s.fault.is_null() ? 202 : 409);
    EXPECT_EQ(server_power(), s.server_after);
    // The state records the wanted power state even when the action answered 409.
    EXPECT_EQ(Values(ws_.State(), "valtorra_vps.x")["power_state"], s.wanted);
    // With a fault, the emulator's server stays in the other power state, so an empty plan is
    // checked only without one.
    if (s.fault.is_null()) {
      EXPECT_TRUE(ws_.PlansNoChanges());
    } else {
      // Refused actions are not followed by polling.
      for (const json& req : log) {
        EXPECT_NE(req.value("path", "").rfind("/v1/actions/", 0), 0u) << req.dump();
      }
    }
  }
}

TEST_F(VpsTest, FailedPowerActionFailsAnAdoptionButOnlyWarnsAfterAPurchase) {
  // Refuses every POST under /v1/servers/, including stop, but leaves /v1/services/purchase alone.
  emu_.AddFault({{"method", "POST"},
                 {"path", "/v1/servers/"},
                 {"match", "prefix"},
                 {"status", 409},
                 {"code", "server_busy"},
                 {"message", "The server is busy."},
                 {"times", 0}});

  Configure("resource \"valtorra_vps\" \"adopted\" {\n  server_id   = 1001\n  power_state = "
            "\"stopped\"\n}\n");
  auto r = Apply();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const json* d = r.FindDiagnostic("Could not stop the server");
  ASSERT_NE(d, nullptr) << r.out;
  EXPECT_EQ((*d)["severity"], "error");
  json stops = RequestsTo(emu_.Requests(), "POST", "/v1/servers/1001/stop");
  ASSERT_EQ(stops.size(), 1u);
  // The correlation id in the detail is the one the emulator logged for the stop request.
  EXPECT_EQ((*d)["detail"], "Valtorra API error 409 server_busy: The server is busy. [correlation_id " +
                                stops[0].value("correlation_id", "") + "]");
  // A failed adoption is not saved to the state.
  EXPECT_EQ(e2e::FindResource(ws_.State(), "valtorra_vps.adopted"), nullptr);

  const int64_t id = NextServiceId();
  const std::string bought = R"(resource "valtorra_vps" "bought" {
  product_id    = 1
  billing_cycle = "monthly"
  power_state   = "stopped"
}
)";
  Configure(bought);
  r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  d = r.FindDiagnostic("Could not stop the server");
  ASSERT_NE(d, nullptr) << r.out;
  // After a purchase the same failure is only a warning, and the bought server is kept in the
  // state.
  EXPECT_EQ((*d)["severity"], "warning");
  EXPECT_TRUE(EndsWith((*d).value("detail", ""),
                       "] The server is saved in the state; apply again."))
      << (*d)["detail"];
  json v = Values(ws_.State(), "valtorra_vps.bought");
  EXPECT_EQ(v["id"], std::to_string(id));
  EXPECT_EQ(v["name"], "vps-" + std::to_string(id));

  // Once the API takes the action, the next apply completes it without another purchase.
  emu_.AdminDelete("/_emulator/faults");
  r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // After the faults are removed, the next apply stops the server without a second purchase.
  EXPECT_EQ((*EmulatorServer(emu_.EmulatorState(), id))["power_state"], "stopped");
  EXPECT_EQ(emu_.EmulatorState()["purchases"].size(), 1u);
  EXPECT_TRUE(ws_.PlansNoChanges());
}

}  // namespace
