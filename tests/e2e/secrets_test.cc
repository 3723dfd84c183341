// An API answer that quotes the request's key, as users meet it: the diagnostics
// the host prints and the provider's log show the key masked, never the key.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"

namespace {

using nlohmann::json;

// The constructor body can read kKey because members are initialised before the body runs. The key
// reaches the provider only through the environment, never through the configuration.
class SecretsTest : public e2e::Scenario {
 protected:
  SecretsTest() {
    ws_.SetEnv("VALTORRA_API_KEY", kKey);
    // DEBUG logging with TF_LOG_PATH writes the host's and the provider's log to host.log in the
    // workspace, which each case reads below.
    ws_.SetEnv("TF_LOG", "DEBUG");
    ws_.SetEnv("TF_LOG_PATH", (ws_.Dir() / "host.log").string());
  }

  const std::string kKey = e2e::DefaultKey();
};

TEST_F(SecretsTest, AnAnswerQuotingTheKeyIsShownWithTheKeyMasked) {
  Configure("data \"valtorra_servers\" \"all\" {}\n", "");
  struct Case {
    const char* name;
    json fault;
    std::string summary;
    std::string shown;  // part of the diagnostic's detail
  } cases[] = {
      {"the key check refused in words quoting the key",
       {{"method", "GET"},
        {"path", "/v1/token"},
        {"status", 403},
        {"code", "forbidden"},
        {"message", "forbidden: key " + kKey + " is not allowed"}},
       "API key refused",
       "refused it (forbidden: forbidden: key [key] is not allowed)"},
      {"a read refused with the key in the details and the correlation id",
       {{"method", "GET"},
        {"path", "/v1/servers"},
        {"status", 400},
        {"body", json{{"error",
                       {{"code", "bad_request"},
                        {"message", "m"},
                        {"correlation_id", "c-" + kKey},
                        {"details", {{"reason", "key " + kKey}}}}}}
                     .dump()}},
       "Could not list the servers",
       "Valtorra API error 400 bad_request: m (reason: key [key]) [correlation_id c-[key]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the log first means each case checks only the lines its own run wrote.
    std::filesystem::remove(ws_.Dir() / "host.log");
    // Clearing the faults before adding one keeps the previous case's fault from answering this
    // case's call.
    emu_.AdminDelete("/_emulator/faults");
    emu_.AddFault(c.fault);
    const e2e::RunResult r = Plan();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const json* d = r.FindDiagnostic(c.summary);
    ASSERT_NE(d, nullptr) << r.out << r.err;
    EXPECT_NE((*d)["detail"].get<std::string>().find(c.shown), std::string::npos) << d->dump(2);
    const std::string log = ws_.Read("host.log");
    // The log must quote the answer in its masked form; otherwise the key check below could pass
    // only because nothing was logged.
    EXPECT_NE(log.find("[key]"), std::string::npos) << "the log does not quote the answer";
    // The key must be absent from stdout, from stderr and from the log file.
    for (const std::string& text : {r.out, r.err, log}) {
      EXPECT_EQ(text.find(kKey), std::string::npos) << "the key is shown";
    }
  }
  emu_.AdminDelete("/_emulator/faults");
  EXPECT_TRUE(ws_.PlansNoChanges());
}

}  // namespace
