// valtorra_vps settings through OpenTofu: a failed update that leaves its settings to the next
// plan, reverse DNS names that the API rewrites, and writes a sandbox key only simulates.
#include <functional>
#include <string>
#include <vector>

#include <common/build_settings.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using e2e::PlannedActions;
using e2e::RequestsTo;
using e2e::Summaries;
using e2e::Values;
using e2e::Writes;
using nlohmann::json;
using Names = std::vector<std::string>;

class VpsSettingsTest : public e2e::Scenario {
 protected:
  // Server 1001 of the seed: running, Europe/Amsterdam, 203.0.113.10 named web-1.example.com
  // and 203.0.113.11 with its default name.
  static std::string Adopted(const std::string& settings) {
    return "resource \"valtorra_vps\" \"web\" {\n  server_id = 1001\n" + settings + "}\n";
  }

  json Server1001() const {
    const json state = emu_.EmulatorState();
    for (const json& s : state["servers"])
      if (s.value("id", int64_t{0}) == 1001) return s;
    return json();
  }

  // Changes server 1001 behind Terraform's back.
  void ChangeOutside(const std::function<void(json&)>& change) const {
    json state = emu_.EmulatorState();
    for (json& s : state["servers"])
      if (s.value("id", int64_t{0}) == 1001) change(s);
    emu_.AdminPut("/_emulator/state", state);
  }
};

TEST_F(VpsSettingsTest, FailedUpdateShowsOneErrorAndLeavesTheChangeToTheNextPlan) {
  Configure(Adopted(""));
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  Configure(Adopted("  power_state = \"stopped\"\n  timezone    = \"Asia/Tokyo\"\n"));
  // The update's own read of the server fails (no refresh before it): nothing is applied.
  emu_.AddFault({{"method", "GET"}, {"path", "/v1/servers/1001"}, {"status", 422},
                 {"code", "server_locked"}, {"message", "Locked."}, {"times", 1}});
  r = Apply({"-refresh=false"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(Summaries(r, "error"), Names{"Could not read the server"}) << r.out;
  json v = Values(ws_.State(), "valtorra_vps.web");
  EXPECT_EQ(v["power_state"], "running");
  EXPECT_EQ(v["timezone"], "Europe/Amsterdam");
  EXPECT_TRUE(v["order_id"].is_null());
  EXPECT_EQ(v["simulated"], false);
  auto plan = Plan();
  ASSERT_EQ(plan.exit_code, 0) << plan.out << plan.err;
  EXPECT_EQ(PlannedActions(plan)["valtorra_vps.web"], "update");

  // The time zone change fails, the stop goes through: only the stop is recorded.
  emu_.AddFault({{"method", "PUT"}, {"path", "/v1/servers/1001/timezone"}, {"status", 422},
                 {"code", "timezone_locked"}, {"message", "Locked."}, {"times", 0}});
  r = Apply();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(Summaries(r, "error"), Names{"Could not change the time zone"}) << r.out;
  v = Values(ws_.State(), "valtorra_vps.web");
  EXPECT_EQ(v["power_state"], "stopped");
  EXPECT_EQ(v["timezone"], "Europe/Amsterdam");
  EXPECT_EQ(Server1001()["power_state"], "stopped");
  plan = Plan({"-refresh=false"});  // the state alone still holds the change
  ASSERT_EQ(plan.exit_code, 0) << plan.out << plan.err;
  EXPECT_EQ(PlannedActions(plan)["valtorra_vps.web"], "update");

  emu_.AdminDelete("/_emulator/faults");
  ClearLog();
  r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  json writes = Writes(emu_.Requests());
  ASSERT_EQ(writes.size(), 1u) << writes.dump(2);
  EXPECT_EQ(writes[0]["path"], "/v1/servers/1001/timezone");
  EXPECT_EQ(Server1001()["timezone"], "Asia/Tokyo");
  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(VpsSettingsTest, ReverseDNSNamesTheAPIRewritesConverge) {
  // A reset to the default name, and a name the API stores in lower case without the dot.
  Configure(Adopted(R"(  reverse_dns = {
    "203.0.113.10" = ""
    "203.0.113.11" = "App.Example.com."
  }
)"));
  ClearLog();
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  json puts = RequestsTo(emu_.Requests(), "PUT", "/v1/servers/1001/reverse-dns");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(json::parse(puts[0].value("body", "{}")),
            json::parse(R"({"records": [
                {"ip": "203.0.113.10", "hostname": ""},
                {"ip": "203.0.113.11", "hostname": "App.Example.com."}]})"));
  EXPECT_EQ(Server1001()["reverse_dns"], json({{"203.0.113.11", "app.example.com"}}));
  EXPECT_TRUE(ws_.PlansNoChanges());

  r = Refresh();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Values(ws_.State(), "valtorra_vps.web")["reverse_dns"],
            json({{"203.0.113.10", ""}, {"203.0.113.11", "App.Example.com."}}));
  EXPECT_TRUE(ws_.PlansNoChanges());
  ClearLog();
  r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Writes(emu_.Requests()), json::array());

  // Another spelling of the same host in the configuration plans no change.
  Configure(Adopted(R"(  reverse_dns = {
    "203.0.113.10" = ""
    "203.0.113.11" = "app.example.COM"
  }
)"));
  EXPECT_TRUE(ws_.PlansNoChanges());

  // A name set outside Terraform is drift, and the next apply resets it again.
  ChangeOutside([](json& s) { s["reverse_dns"]["203.0.113.10"] = "other.example.com"; });
  auto plan = Plan();
  ASSERT_EQ(plan.exit_code, 0) << plan.out << plan.err;
  EXPECT_EQ(PlannedActions(plan)["valtorra_vps.web"], "update");
  ClearLog();
  r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  puts = RequestsTo(emu_.Requests(), "PUT", "/v1/servers/1001/reverse-dns");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(json::parse(puts[0].value("body", "{}")),
            json::parse(R"({"records": [{"ip": "203.0.113.10", "hostname": ""}]})"));
  EXPECT_EQ(Server1001()["reverse_dns"], json({{"203.0.113.11", "app.example.com"}}));
  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(VpsSettingsTest, ImportedServerTakesTheAPIsNameInAnotherSpelling) {
  Configure(Adopted(R"(  reverse_dns = {
    "203.0.113.10" = "WEB-1.Example.com."
  }
)"));
  auto r = ws_.Tofu({"import", "-input=false", "valtorra_vps.web", "1001"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ClearLog();
  r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Writes(emu_.Requests()), json::array());  // already that host
  EXPECT_TRUE(ws_.PlansNoChanges());
  r = Refresh();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(VpsSettingsTest, SandboxKeyOnAnAdoptedServerWarnsOfSimulatedWrites) {
  Configure(Adopted(R"(  power_state = "stopped"
  timezone    = "Asia/Tokyo"
  reverse_dns = {
    "203.0.113.11" = "mail.example.com"
  }
)"),
            "vt_test_demo");
  const json before = Server1001();
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Summaries(r, "warning"), Names(3, "Simulated change")) << r.out;
  for (const json& d : r.Diagnostics()) {
    const std::string detail = d.value("detail", "");
    EXPECT_NE(detail.find(std::string("The API key is a ") + build::kSandboxKeyPrefix + " key"),
              std::string::npos)
        << detail;
  }
  EXPECT_NE(r.out.find("the change of power_state"), std::string::npos);
  EXPECT_NE(r.out.find("the change of timezone"), std::string::npos);
  EXPECT_NE(r.out.find("the change of reverse_dns"), std::string::npos);
  EXPECT_EQ(Server1001(), before);

  // Nothing changed, so the next plan proposes the same change, and its apply warns again.
  auto plan = Plan();
  ASSERT_EQ(plan.exit_code, 0) << plan.out << plan.err;
  EXPECT_EQ(PlannedActions(plan)["valtorra_vps.web"], "update");
  r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Summaries(r, "warning"), Names(3, "Simulated change")) << r.out;
}

}  // namespace
