// The provider block as OpenTofu sees it: its schema, where the key comes from, and how a key
// that is missing, unknown, refused or unreachable is reported.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <common/build_settings.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using nlohmann::json;

// The provider is only configured when something uses it; a data source read at plan time does.
const std::string kServersDataSource = "data \"valtorra_servers\" \"all\" {}\n";

// The given line goes verbatim into the provider block, so "" yields a block with no attributes.
// The servers data source is appended so that planning configures the provider.
std::string WithKey(const std::string& api_key_line) {
  return e2e::RequiredProviders() + "provider \"valtorra\" {\n" + api_key_line + "}\n\n" +
         kServersDataSource;
}

std::string Portal() { return build::kPortalURL; }

class ProviderConfigTest : public ::testing::Test {
 protected:
  // Init runs before the request log is cleared, so each test counts only its own requests. The
  // key comes from each test, through the block or VALTORRA_API_KEY.
  void SetUp() override {
    ws_.SetEnv("VALTORRA_API_URL", emu_.URL());
    ws_.Write("main.tf", WithKey(""));
    ws_.Init();
    emu_.AdminDelete("/_emulator/requests");
  }

  // -json makes diagnostics machine-readable for FindDiagnostic, and -input=false keeps OpenTofu
  // from prompting.
  e2e::RunResult Plan() const { return ws_.Tofu({"plan", "-json", "-input=false"}); }

  e2e::Emulator emu_;
  e2e::Workspace ws_;
};

// The provider's part of `tofu providers schema -json`.
json ProviderSchemas(const e2e::Workspace& ws) {
  // The exit code is only an EXPECT, so the test goes on. Parsing without exceptions yields a
  // non-object on bad output; an empty object is then returned, and every later lookup fails its
  // expectation.
  auto r = ws.Tofu({"providers", "schema", "-json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  json all = json::parse(r.out, nullptr, false);
  if (!all.is_object()) return json::object();
  return all["provider_schemas"][e2e::ProviderAddress()];
}

TEST_F(ProviderConfigTest, SchemaShowsTheProviderBlock) {
  const json p = ProviderSchemas(ws_);
  const json& block = p["provider"]["block"];
  EXPECT_EQ(block.value("description", ""),
            std::string("Manage Valtorra VPS servers, domains and DNS records through the Valtorra "
                        "API. Documentation: ") +
                build::kDocsURL);
  EXPECT_EQ(block.value("description_kind", ""), "markdown");

  const json& key = block["attributes"]["api_key"];
  EXPECT_EQ(key.value("type", json()), "string");
  EXPECT_EQ(key.value("optional", false), true);
  EXPECT_EQ(key.value("sensitive", false), true);
  EXPECT_FALSE(key.value("required", false));
  EXPECT_FALSE(key.value("computed", false));
  EXPECT_EQ(key.value("description_kind", ""), "markdown");
  EXPECT_EQ(key.value("description", ""),
            std::string("API key (`") + build::kSandboxKeyPrefix + "...` or `" +
                build::kLiveKeyPrefix +
                "...`). When not set, the provider reads the `VALTORRA_API_KEY` environment "
                "variable. Create keys in MyValtorra.");
  // The provider block has exactly one attribute, api_key.
  EXPECT_EQ(block["attributes"].size(), 1u) << block.dump(2);

  const json& vps = p["resource_schemas"]["valtorra_vps"]["block"];
  EXPECT_EQ(vps.value("description_kind", ""), "markdown");
  EXPECT_EQ(vps["attributes"]["wait_minutes"].value("optional", false), true);
  EXPECT_EQ(vps["attributes"]["wait_minutes"].value("computed", false), true);
  EXPECT_EQ(vps["attributes"]["simulated"].value("computed", false), true);
  EXPECT_FALSE(vps["attributes"]["promo_code"].value("sensitive", false));
  const json& servers = p["data_source_schemas"]["valtorra_servers"]["block"];
  EXPECT_EQ(servers.value("description", ""),
            "The active and suspended VPS servers of the account.");
}

TEST_F(ProviderConfigTest, SchemaOffersEveryType) {
  const json p = ProviderSchemas(ws_);
  json resources = json::array(), data_sources = json::array();
  // nlohmann::json keeps object keys sorted, so the names come out in alphabetical order, matching
  // the expected arrays.
  for (const auto& [name, _] : p["resource_schemas"].items()) resources.push_back(name);
  for (const auto& [name, _] : p["data_source_schemas"].items()) data_sources.push_back(name);
  // The host lists the types by name.
  EXPECT_EQ(resources, json({"valtorra_dns_record", "valtorra_domain", "valtorra_vps"}));
  EXPECT_EQ(data_sources, json({"valtorra_catalog_product", "valtorra_catalog_products",
                                "valtorra_catalog_tlds", "valtorra_dns_records",
                                "valtorra_domain_availability", "valtorra_servers"}));
}

TEST_F(ProviderConfigTest, MissingKeyIsReportedAtApiKeyWithoutAnyRequest) {
  // An empty key in the block falls back to the (unset) environment variable.
  ws_.Write("main.tf", WithKey("  api_key = \"\"\n"));
  auto r = Plan();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const json* d = r.FindDiagnostic("Missing API key");
  ASSERT_NE(d, nullptr) << r.out << r.err;
  EXPECT_EQ((*d)["severity"], "error");
  EXPECT_EQ((*d)["detail"],
            "Set api_key in the provider block or the VALTORRA_API_KEY environment variable. "
            "Create a key in MyValtorra (" +
                Portal() + ").");
  // The diagnostic points at the attribute, so OpenTofu shows its line.
  EXPECT_NE((*d)["snippet"].value("code", "").find("api_key"), std::string::npos) << d->dump(2);
  // The missing key is reported before any request is sent.
  EXPECT_EQ(emu_.Requests(), json::array());

  // The same error appears when the block has no api_key line at all.
  ws_.Write("main.tf", WithKey(""));
  r = Plan();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.FindDiagnostic("Missing API key"), nullptr) << r.out << r.err;
  EXPECT_EQ(emu_.Requests(), json::array());
}

TEST_F(ProviderConfigTest, KeyComesFromTheBlockBeforeTheEnvironment) {
  struct Case {
    const char* name;
    std::string block_line;
    std::string env;
    std::string used;
  } cases[] = {
      {"block over environment", "  api_key = \"vt_live_readonly\"\n", "vt_live_unknown_key",
       "vt_live_readonly"},
      {"empty block key falls back", "  api_key = \"\"\n", "vt_live_readonly", "vt_live_readonly"},
      {"no block key", "", "vt_live_demo", "vt_live_demo"},
  };
  // Each case rewrites the config, sets the environment key and clears the log. The first case
  // proves the block wins, because the environment key there would not be accepted if it were
  // used.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ws_.Write("main.tf", WithKey(c.block_line));
    ws_.SetEnv("VALTORRA_API_KEY", c.env);
    emu_.AdminDelete("/_emulator/requests");
    auto r = Plan();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    json log = emu_.Requests();
    ASSERT_FALSE(log.empty());
    // The key check on /v1/token comes first, and every request after it carries the chosen key as
    // its bearer token.
    EXPECT_EQ(log[0]["path"], "/v1/token");
    for (const json& req : log) {
      EXPECT_EQ(e2e::RequestHeader(req, "Authorization"), "Bearer " + c.used) << req["path"];
    }
  }
}

TEST_F(ProviderConfigTest, KeyKnownOnlyAfterApplyIsRefusedAtPlan) {
  // The block's key is unknown at plan time, so the provider must refuse it rather than fall back
  // to the environment variable.
  ws_.SetEnv("VALTORRA_API_KEY", "vt_live_demo");  // not used: the block's key is unknown
  ws_.Write("main.tf", e2e::RequiredProviders() +
                           "resource \"terraform_data\" \"key\" {\n  input = \"vt_live_demo\"\n}\n\n"
                           "provider \"valtorra\" {\n  api_key = terraform_data.key.output\n}\n\n" +
                           kServersDataSource);
  ws_.Init();
  auto r = Plan();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const json* d = r.FindDiagnostic("Unknown API key");
  ASSERT_NE(d, nullptr) << r.out << r.err;
  EXPECT_EQ((*d)["severity"], "error");
  EXPECT_EQ((*d)["detail"],
            "The API key must be known when the plan is made. Set it directly or use the "
            "VALTORRA_API_KEY environment variable.");
  EXPECT_NE((*d)["snippet"].value("code", "").find("api_key"), std::string::npos) << d->dump(2);
  // The refusal happens before any request is made.
  EXPECT_EQ(emu_.Requests(), json::array());
}

TEST_F(ProviderConfigTest, RefusedKeysNameTheCorrelationId) {
  struct Case {
    const char* name;
    std::string key;
    json fault;  // injected on the key check, or null
    std::string summary;
    // The detail before the correlation suffix.
    std::string detail;
  } cases[] = {
      {"unknown key", "vt_live_nope", nullptr, "Invalid API key",
       "The Valtorra API does not accept this key: it is not valid, was deleted or has expired. "
       "Check the key or create another one in MyValtorra (" +
           Portal() + ")."},
      {"revoked key", "vt_live_revoked", nullptr, "Invalid API key",
       "The Valtorra API does not accept this key: it is not valid, was deleted or has expired. "
       "Check the key or create another one in MyValtorra (" +
           Portal() + ")."},
      {"key bound to another address", "vt_live_iplocked", nullptr, "API key refused",
       "The key exists, but the Valtorra API refused it (ip_not_allowed: This API key cannot be "
       "used from 127.0.0.1.). Check the account and the allowed IP addresses of the key in "
       "MyValtorra."},
      // A 403 without the API's error envelope: the reason phrase and the header's id.
      {"bare 403", "vt_live_demo",
       {{"method", "GET"}, {"path", "/v1/token"}, {"status", 403}, {"body", "<html>no</html>"}},
       "API key refused",
       "The key exists, but the Valtorra API refused it (Forbidden: ). Check the account and the "
       "allowed IP addresses of the key in MyValtorra."},
  };
  // Faults and the log are cleared per case, so the bare-403 fault cannot reach the cases after
  // it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu_.AdminDelete("/_emulator/requests");
    emu_.AdminDelete("/_emulator/faults");
    if (!c.fault.is_null()) emu_.AddFault(c.fault);
    ws_.Write("main.tf", WithKey("  api_key = \"" + c.key + "\"\n"));
    auto r = Plan();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    json log = emu_.Requests();
    ASSERT_EQ(log.size(), 1u) << log.dump(2);  // refusals are not retried
    EXPECT_EQ(log[0]["path"], "/v1/token");
    // The emulator records each request's correlation id, and the detail must end with it in
    // brackets.
    const std::string correlation = log[0].value("correlation_id", "");
    ASSERT_FALSE(correlation.empty());
    const json* d = r.FindDiagnostic(c.summary);
    ASSERT_NE(d, nullptr) << r.out << r.err;
    EXPECT_EQ((*d)["severity"], "error");
    EXPECT_EQ((*d)["detail"], c.detail + " [correlation_id " + correlation + "]");
    EXPECT_NE((*d)["snippet"].value("code", "").find("api_key"), std::string::npos)
        << d->dump(2);
  }
}

// The fault hits every attempt: the log holds 5 requests, the first try and its retries. Each
// back-off is held to one second.
TEST_F(ProviderConfigTest, KeyCheckThatKeepsFailingIsReportedAfterRetries) {
  // Retry-After keeps the back-off to a second per attempt.
  emu_.AddFault({{"method", "GET"},
                 {"path", "/v1/token"},
                 {"status", 500},
                 {"code", "internal_error"},
                 {"message", "Boom."},
                 {"retry_after", 1},
                 {"times", 0}});
  ws_.Write("main.tf", WithKey("  api_key = \"vt_live_demo\"\n"));
  auto r = Plan();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  json log = emu_.Requests();
  ASSERT_EQ(log.size(), 5u) << log.dump(2);
  const json* d = r.FindDiagnostic("Could not check the API key");
  ASSERT_NE(d, nullptr) << r.out << r.err;
  // The detail names the correlation id of the last attempt, not the first.
  EXPECT_EQ((*d)["detail"], "Valtorra API error 500 internal_error: Boom. [correlation_id " +
                                log.back().value("correlation_id", "") + "]");
}

// OpenTofu 1.12 holds its provider lock while ConfigureProvider runs, so StopProvider cannot reach
// a provider that is still checking its key; a read's back-off is where an interrupt can land.
TEST_F(ProviderConfigTest, InterruptEndsTheBackOffOfARead) {
  // Without cancellation the provider would sleep the full minute the API asks for.
  emu_.AddFault({{"method", "GET"},
                 {"path", "/v1/servers"},
                 {"status", 500},
                 {"retry_after", 60},
                 {"times", 0}});
  ws_.Write("main.tf", WithKey("  api_key = \"vt_live_demo\"\n"));
  // Counts /v1/servers requests; each comparison adds 1 or 0.
  auto listed = [&] {
    int n = 0;
    for (const json& req : emu_.Requests()) n += req.value("path", "") == "/v1/servers";
    return n;
  };
  // Start runs the plan in the background and returns its pid, so the test can signal it mid-run.
  int pid = ws_.Start({"plan", "-input=false", "-no-color"});
  // Polls every 50 ms, up to 600 times (30 s), until the first servers read arrives.
  for (int i = 0; i < 600 && listed() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(listed(), 1) << "the read never reached the emulator";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // now in the back-off wait
  const auto interrupted = std::chrono::steady_clock::now();
  // SIGINT goes to OpenTofu, which has to stop the provider while the provider waits out the 60 s
  // Retry-After.
  kill(pid, SIGINT);
  auto r = ws_.Wait(pid, 90);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - interrupted).count();
  EXPECT_NE(r.exit_code, 0);
  // Under 3 s instead of 60 s shows that the wait was cut short.
  EXPECT_LT(seconds, 3.0) << r.out << r.err;
  // Still one request: the interrupted back-off was not followed by a retry.
  EXPECT_EQ(listed(), 1);
}

}  // namespace
