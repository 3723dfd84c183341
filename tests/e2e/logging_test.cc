// The provider's log as users read it: asked for with TF_LOG, relayed by the
// host into TF_LOG_PATH, one entry per API exchange, retry wait and action
// poll, and never the key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using nlohmann::json;

// The key travels in the environment, not the configuration, so that only
// the provider ever holds it.
constexpr const char* kKey = "vt_live_demo";

class LoggingTest : public e2e::Scenario {
 protected:
  LoggingTest() {
    ws_.SetEnv("VALTORRA_API_KEY", kKey);
    ws_.SetEnv("TF_LOG", "DEBUG");
    ws_.SetEnv("TF_LOG_PATH", (ws_.Dir() / "host.log").string());
  }

  std::vector<std::string> ProviderLines(const std::string& message) const {
    return ws_.ProviderLogLines("host.log", message);
  }
};

bool Has(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

TEST_F(LoggingTest, DebugLogShowsEachExchangeRetryAndPollButNeverTheKey) {
  // The first key check is refused once, so the log has a retry to tell.
  emu_.AddFault({{"method", "GET"}, {"path", "/v1/token"}, {"status", 503},
                 {"code", "unavailable"}, {"message", "Try later."}, {"times", 1}});
  Configure(R"(resource "valtorra_vps" "web" {
  product_id    = 1
  billing_cycle = "monthly"
  power_state   = "stopped"
}
)", "");
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const std::string log = ws_.Read("host.log");
  ASSERT_FALSE(log.empty()) << "TF_LOG_PATH was not written";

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

}  // namespace
