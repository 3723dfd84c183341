// What a new user meets first, through the host: a sandbox key's objects planned under a
// production key, registrations the API would refuse, the API's refusals shown on the
// attribute they are about, and a brief outage while a DNS record is created.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::Summaries;
using e2e::Writes;
using nlohmann::json;

class NewUserTest : public e2e::Scenario {
 protected:
  // The diagnostic with this summary shows the configuration line that sets `attribute`.
  static ::testing::AssertionResult PointsAt(const e2e::RunResult& r, const std::string& summary,
                                             const std::string& attribute) {
    const json* d = r.FindDiagnostic(summary);
    if (d == nullptr) return ::testing::AssertionFailure() << "no " << summary << "\n" << r.out;
    const std::string code = d->contains("snippet") ? (*d)["snippet"].value("code", "") : "";
    if (code.find(attribute + " ") == std::string::npos &&
        code.find(attribute + "=") == std::string::npos)
      return ::testing::AssertionFailure() << summary << " shows " << code << ", not " << attribute;
    return ::testing::AssertionSuccess();
  }
};

TEST_F(NewUserTest, SandboxObjectsPlannedUnderAProductionKeyAreNamed) {
  const std::string config = R"(
resource "valtorra_vps" "web" {
  product_id    = 1
  billing_cycle = "monthly"
}
resource "valtorra_domain" "site" {
  domain = "sandbox-first.dev"
}
resource "valtorra_dns_record" "www" {
  domain = "example.com"
  name   = "sandboxed"
  type   = "A"
  value  = "198.51.100.77"
}
)";
  Configure(config, "vt_test_demo");
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(ws_.PlansNoChanges());

  Configure(config);
  r = Plan();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> said = Summaries(r, "warning");
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said, (std::vector<std::string>{"Simulated DNS record under a production key",
                                            "Simulated domain under a production key",
                                            "Simulated server under a production key"}))
      << r.out;
  // Each names its resource, and how to create it for real.
  std::vector<std::string> addresses;
  for (const json& d : r.Diagnostics()) {
    addresses.push_back(d.value("address", ""));
    EXPECT_NE(d.value("detail", "").find("-replace="), std::string::npos) << d;
  }
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"valtorra_dns_record.www", "valtorra_domain.site",
                                                 "valtorra_vps.web"}));
  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(NewUserTest, ARegistrationThatCannotHappenIsRefusedAtPlan) {
  const struct {
    const char* domain;
    const char* summary;
  } cases[] = {
      {"taken.dev", "Domain taken"},
      {"premium.dev", "Domain sold only in MyValtorra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    Configure("resource \"valtorra_domain\" \"d\" {\n  domain = \"" + std::string(c.domain) +
              "\"\n}\n");
    ClearLog();
    auto r = Plan();
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_EQ(Summaries(r, "error"), std::vector<std::string>{c.summary}) << r.out;
    EXPECT_TRUE(PointsAt(r, c.summary, "domain"));
    EXPECT_EQ(Writes(emu_.Requests()), json::array());
  }
}

TEST_F(NewUserTest, TheAPIsRefusalsPointAtTheAttribute) {
  const struct {
    const char* what;
    std::string config;
    const char* summary;
    const char* attribute;
  } cases[] = {
      {"eleven years",
       "resource \"valtorra_domain\" \"d\" {\n  domain = \"eleven-years.dev\"\n  years = 11\n}\n",
       "Could not register the domain", "years"},
      {"one nameserver",
       "resource \"valtorra_domain\" \"d\" {\n  domain = \"one-ns.dev\"\n  nameservers = "
       "[\"ns1.example.net\"]\n}\n",
       "Could not register the domain", "nameservers"},
      {"a time zone the API does not know",
       "resource \"valtorra_vps\" \"s\" {\n  server_id = 1001\n  timezone = \"Berlin\"\n}\n",
       "Could not change the time zone", "timezone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Configure(c.config);
    auto r = Apply();
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_TRUE(PointsAt(r, c.summary, c.attribute));
  }
}

TEST_F(NewUserTest, OneUnavailableAnswerToARecordsCreationMakesOneRecord) {
  Configure(R"(
resource "valtorra_dns_record" "api" {
  domain = "example.com"
  name   = "api"
  type   = "A"
  value  = "198.51.100.80"
}
)");
  emu_.AddFault({{"method", "POST"}, {"path", "/v1/domains/example.com/dns"}, {"status", 503},
                 {"code", "unavailable"}, {"message", "Try later."}, {"times", 1}});
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  size_t made = 0;
  for (const json& rec : emu_.ZoneRecords("example.com"))
    if (rec.value("name", "") == "api.example.com." && rec.value("type", "") == "A") ++made;
  EXPECT_EQ(made, 1u);
  EXPECT_TRUE(ws_.PlansNoChanges());
}

}  // namespace
