// The provider's log as users read it: asked for with TF_LOG, relayed by the
// host into TF_LOG_PATH, one entry per API exchange, retry wait and action
// poll, each naming the call it belongs to, and never the key.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using nlohmann::json;

class LoggingTest : public e2e::Scenario {
 protected:
  LoggingTest() {
    // The key travels in the environment, not the configuration, so that
    // only the provider ever holds it.
    ws_.SetEnv("VALTORRA_API_KEY", kKey);
    ws_.SetEnv("TF_LOG", "DEBUG");
    ws_.SetEnv("TF_LOG_PATH", (ws_.Dir() / "host.log").string());
  }

  std::vector<std::string> ProviderLines(const std::string& message) const {
    return ws_.ProviderLogLines("host.log", message);
  }

  std::string HostLog() const {
    std::string log = ws_.Read("host.log");
    EXPECT_FALSE(log.empty()) << "TF_LOG_PATH was not written";
    return log;
  }

  const std::string kKey = e2e::DefaultKey();
};

// A server to plan or create.
constexpr const char* kServer = R"(resource "valtorra_vps" "web" {
  product_id    = 1
  billing_cycle = "monthly"
  power_state   = "stopped"
}
)";

bool Has(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

// The value of `key` on a line of the host's log ("key=value" or
// "key=\"value with spaces\""); empty when the line has none.
std::string Field(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  if (at < line.size() && line[at] == '"') {
    return line.substr(at + 1, line.find('"', at + 1) - at - 1);
  }
  return line.substr(at, line.find(' ', at) - at);
}

TEST_F(LoggingTest, DebugLogShowsEachExchangeRetryAndPollButNeverTheKey) {
  // The first key check is refused once, so the log has a retry to tell.
  emu_.AddFault({{"method", "GET"}, {"path", "/v1/token"}, {"status", 503},
                 {"code", "unavailable"}, {"message", "Try later."}, {"times", 1}});
  Configure(kServer, "");
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string log = HostLog();

  // Every request the API saw is in the log with its correlation id.
  const json requests = emu_.Requests();
  ASSERT_TRUE(requests.is_array() && !requests.empty()) << requests.dump();
  const auto exchanges = ProviderLines("API exchange");
  for (const json& req : requests) {
    const std::string method = req.value("method", "");
    const std::string path = req.value("path", "");
    const std::string id = req.value("correlation_id", "");
    const std::string status = std::to_string(req.value("status", 0));
    bool found = false;
    for (const std::string& line : exchanges) {
      found = found || (Has(line, "method=" + method) && Has(line, "path=" + path) &&
                        Has(line, "status=" + status) && Has(line, "correlation_id=" + id) &&
                        Has(line, "duration=") && Has(line, "@module=provider"));
    }
    EXPECT_TRUE(found) << method << " " << path << " " << status << " [" << id
                       << "] is not in the log; the provider's exchanges:\n"
                       << ::testing::PrintToString(exchanges);
  }

  // The refused key check, its wait and reason, and the attempt that followed.
  bool refused = false, repeated = false;
  for (const std::string& line : exchanges) {
    if (!Has(line, "path=/v1/token")) continue;
    refused = refused || (Has(line, "attempt=1") && Has(line, "status=503"));
    repeated = repeated || (Has(line, "attempt=2") && Has(line, "status=200"));
  }
  EXPECT_TRUE(refused) << ::testing::PrintToString(exchanges);
  EXPECT_TRUE(repeated) << ::testing::PrintToString(exchanges);
  const auto waits = ProviderLines("waiting before retrying an API request");
  ASSERT_EQ(waits.size(), 1u) << log;
  EXPECT_TRUE(Has(waits[0], "path=/v1/token") && Has(waits[0], "attempt=2") &&
              Has(waits[0], "wait=1s") && Has(waits[0], "HTTP 503 unavailable"))
      << waits[0];

  // Stopping the new server is an action, polled until it ended.
  const auto polls = ProviderLines("polled an action");
  ASSERT_FALSE(polls.empty()) << log;
  EXPECT_TRUE(Has(polls.back(), "action_status=done")) << polls.back();

  // The key and the header that carries it appear nowhere the host writes.
  for (const auto& [what, text] : {std::pair<std::string, std::string>{"log", log},
                                   {"stdout", r.out},
                                   {"stderr", r.err}}) {
    EXPECT_FALSE(Has(text, kKey)) << "the key is in the host's " << what;
    EXPECT_FALSE(Has(text, "Bearer")) << "the Authorization header is in the host's " << what;
    EXPECT_FALSE(Has(text, "Authorization")) << "the Authorization header is in the host's "
                                             << what;
  }
}

TEST_F(LoggingTest, EachLineNamesItsCallTheTypeAndTheRequest) {
  // One listing is refused once, so the log has a failed exchange to tell.
  emu_.AddFault({{"method", "GET"}, {"path", "/v1/catalog/tlds"}, {"status", 503},
                 {"code", "unavailable"}, {"message", "Try later."}, {"times", 1}});
  Configure(R"(data "valtorra_catalog_products" "vps" {
  kind = "vps"
}

data "valtorra_catalog_tlds" "all" {}

)" + std::string(kServer), "");
  auto r = Plan();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string log = HostLog();

  // The type each call names, by RPC; the calls without one name none.
  const std::map<std::string, std::pair<std::string, std::set<std::string>>> kTypes = {
      {"ConfigureProvider", {"", {""}}},
      {"ReadDataSource",
       {"tf_data_source_type", {"valtorra_catalog_products", "valtorra_catalog_tlds"}}},
      {"PlanResourceChange", {"tf_resource_type", {"valtorra_vps"}}},
  };
  std::map<std::string, std::set<std::string>> idsByType;  // of the data sources' exchanges
  size_t lines = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!Has(line, "terraform-provider-valtorra") || !Has(line, "@module=provider")) continue;
    ++lines;
    SCOPED_TRACE(line);
    const std::string rpc = Field(line, "tf_rpc");
    // The name it is served under, as Go providers give theirs, whichever host runs it.
    EXPECT_EQ(Field(line, "tf_provider_addr"), "registry.terraform.io/valtorra/valtorra");
    EXPECT_EQ(Field(line, "tf_req_id").size(), 36u);
    auto want = kTypes.find(rpc);
    ASSERT_NE(want, kTypes.end()) << "a line of an unexpected call";
    const auto& [key, types] = want->second;
    for (const char* k : {"tf_resource_type", "tf_data_source_type"}) {
      if (k == key) {
        EXPECT_TRUE(types.contains(Field(line, k))) << k;
      } else {
        EXPECT_FALSE(Has(line, std::string(" ") + k + "=")) << k;
      }
    }
    if (rpc == "ReadDataSource" && Has(line, ": API exchange:")) {
      const std::string path = Field(line, "path");
      const std::string type = Field(line, "tf_data_source_type");
      EXPECT_TRUE(path.starts_with(type == "valtorra_catalog_tlds" ? "/v1/catalog/tlds"
                                                                   : "/v1/catalog/products"))
          << "an exchange under another data source's name";
      idsByType[type].insert(Field(line, "tf_req_id"));
    }
  }
  EXPECT_GT(lines, 0u) << log;

  // Each data source's call has one id of its own, retry included.
  ASSERT_EQ(idsByType.size(), 2u) << log;
  const auto& products = idsByType["valtorra_catalog_products"];
  const auto& tlds = idsByType["valtorra_catalog_tlds"];
  EXPECT_EQ(products.size(), 1u);
  EXPECT_EQ(tlds.size(), 1u);
  EXPECT_NE(products, tlds);

  // The refused exchange tells the API's code and message.
  bool refused = false;
  for (const std::string& line : ProviderLines("API exchange")) {
    refused = refused || (Field(line, "path").starts_with("/v1/catalog/tlds") &&
                          Field(line, "status") == "503" &&
                          Field(line, "error_code") == "unavailable" &&
                          Field(line, "error_message") == "Try later.");
  }
  EXPECT_TRUE(refused) << ::testing::PrintToString(ProviderLines("API exchange"));

  // Configuring names the address and what the key is for, never the key.
  const auto configure = ProviderLines("configuring the API client");
  ASSERT_EQ(configure.size(), 1u) << log;
  EXPECT_EQ(Field(configure[0], "base_url"), emu_.URL()) << configure[0];
  EXPECT_EQ(Field(configure[0], "key_mode"), "production") << configure[0];
  EXPECT_EQ(Field(configure[0], "tf_rpc"), "ConfigureProvider") << configure[0];
  for (const std::string& text : {log, r.out, r.err}) {
    EXPECT_FALSE(Has(text, kKey));
    EXPECT_FALSE(Has(text, "Bearer"));
  }
}

}  // namespace
