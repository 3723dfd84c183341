// valtorra_servers through OpenTofu: every page in the API's order, with and without the status
// filter, and an empty answer as an empty list.
#include <httplib.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using nlohmann::json;

class ServersDataSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The provider in the workspace talks to this test's emulator rather than to a real API.
    ws_.SetEnv("VALTORRA_API_URL", emu_.URL());
    // More servers than one page of 100 holds; every third one suspended.
    json state = emu_.EmulatorState();
    // Adds ids 3000 to 3149 to the seed. Every i with i % 3 == 0 is suspended, which gives 50 of
    // them (i = 0, 3, …, 147), and power states alternate by parity.
    for (int i = 0; i < 150; ++i) {
      const int64_t id = 3000 + i;
      state["servers"].push_back({{"id", id},
                                  {"name", "bulk-" + std::to_string(i)},
                                  {"status", i % 3 == 0 ? "suspended" : "active"},
                                  {"product", "VPS S"},
                                  {"product_id", 1},
                                  {"ip", "198.51.100." + std::to_string(i)},
                                  {"power_state", i % 2 == 0 ? "running" : "stopped"},
                                  {"billing_cycle", "monthly"},
                                  {"timezone", "UTC"}});
    }
    // The whole state is written back, so the seed's own servers stay beside the added ones.
    emu_.AdminPut("/_emulator/state", state);
  }

  // The list as the API itself gives it, page after page, in the data source's row form.
  json FromAPI(const std::string& status) const {
    // Queries the emulator directly, without the provider, so the expected rows come from the
    // API's own order and paging.
    httplib::Client c(emu_.URL());
    c.set_default_headers({{"Authorization", "Bearer vt_live_demo"}});
    json rows = json::array();
    // Pages are read from 1 until the answer's meta.total_pages is reached.
    for (int page = 1;; ++page) {
      std::string path = "/v1/servers?per_page=100&page=" + std::to_string(page);
      if (!status.empty()) path += "&status=" + status;
      auto res = c.Get(path);
      EXPECT_TRUE(res && res->status == 200);
      // A failed page ends the list early; the EXPECT above has already marked the test as failed.
      if (!res || res->status != 200) return rows;
      json answer = json::parse(res->body);
      for (const json& s : answer["data"]) {
        // The id is turned into a string so the rows can be compared directly with the servers
        // list stored in the state.
        rows.push_back({{"id", std::to_string(s["id"].get<int64_t>())},
                        {"name", s["name"]},
                        {"status", s["status"]},
                        {"product", s["product"]},
                        {"ip", s["ip"]},
                        {"power_state", s["power_state"]}});
      }
      // Example: 152 servers at 100 per page give total_pages 2, so the loop stops after page 2.
      if (answer["meta"]["total_pages"].get<int64_t>() <= page) return rows;
    }
  }

  e2e::Emulator emu_;
  e2e::Workspace ws_;
};

TEST_F(ServersDataSourceTest, ListsEveryPageInTheAPIsOrder) {
  ws_.Write("main.tf", e2e::ProviderBlock("vt_live_readonly") +
                           "data \"valtorra_servers\" \"all\" {}\n\n"
                           "data \"valtorra_servers\" \"suspended\" {\n  status = \"suspended\"\n}\n\n"
                           "data \"valtorra_servers\" \"none\" {\n  status = \"cancelled\"\n}\n");
  ws_.Init();
  const json all = FromAPI("");
  const json suspended = FromAPI("suspended");
  // 152 is the 150 added servers plus the seed's.
  ASSERT_EQ(all.size(), 152u);
  ASSERT_GT(suspended.size(), 50u);
  // FromAPI's own calls are also to /v1/servers, so the log is cleared to count only the apply's
  // requests.
  emu_.AdminDelete("/_emulator/requests");

  auto r = ws_.Tofu({"apply", "-auto-approve", "-json", "-input=false"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  json state = ws_.State();

  struct Case {
    const char* address;
    json status;  // the configured filter as stored
    // A reference is enough because all, suspended and empty outlive the loop.
    const json& want;
  };
  const json empty = json::array();
  // The unfiltered data source expects a null status, since no filter was configured.
  for (const Case& c : {Case{"data.valtorra_servers.all", nullptr, all},
                        Case{"data.valtorra_servers.suspended", "suspended", suspended},
                        Case{"data.valtorra_servers.none", "cancelled", empty}}) {
    SCOPED_TRACE(c.address);
    const json* ds = e2e::FindResource(state, c.address);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ((*ds)["values"]["status"], c.status);
    EXPECT_EQ((*ds)["values"]["servers"], c.want);
  }

  // Two pages of 100 for each filter that has more than 100 rows; the filter is sent as given.
  json pages = json::array();
  for (const json& req : emu_.Requests()) {
    // Only list requests count; key checks and other calls are skipped.
    if (req.value("path", "") != "/v1/servers") continue;
    EXPECT_EQ(req["query"].value("per_page", ""), "100") << req.dump();
    // Each request becomes a [status, page] pair. Sorting them lets the three data sources be read
    // in any order.
    pages.push_back({req["query"].value("status", ""), req["query"].value("page", "")});
  }
  std::sort(pages.begin(), pages.end());
  // The unfiltered list needs two pages and the suspended list one page. cancelled also takes a
  // single request, even though its answer is empty.
  EXPECT_EQ(pages, json::parse(R"([["", "1"], ["", "2"], ["cancelled", "1"], ["suspended", "1"]])"))
      << pages.dump();

  // A second plan must find the stored lists equal to a fresh read.
  EXPECT_TRUE(ws_.PlansNoChanges());
}

}  // namespace
