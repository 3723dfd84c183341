// Bad input through OpenTofu: configurations with out-of-range, empty, huge
// and non-UTF-8 values, import ids of wrong shapes, API answers that are
// garbled on the way; and the log at every TF_LOG level, which never holds
// the key. Each bad input gives a clear error, stores nothing and crashes
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using nlohmann::json;
using e2e::RequestsTo;
using e2e::Summaries;
using e2e::Values;

// What a crashed or hung provider makes the hosts say.
::testing::AssertionResult NoCrash(const e2e::RunResult& r) {
  for (const char* sign : {"Plugin did not respond", "panic:", "SIGSEGV", "SIGABRT",
                           "unexpected EOF", "plugin exited", "Unavailable desc"}) {
    if (r.out.find(sign) != std::string::npos || r.err.find(sign) != std::string::npos)
      return ::testing::AssertionFailure() << "\"" << sign << "\" in:\n" << r.out << r.err;
  }
  return ::testing::AssertionSuccess();
}

// All error diagnostics of a run, summary and detail, for the messages of a failing check.
std::string Errors(const e2e::RunResult& r) {
  std::string out;
  for (const json& d : r.Diagnostics())
    if (d.value("severity", "") == "error")
      out += "\n  " + d.value("summary", "") + ": " + d.value("detail", "").substr(0, 300);
  return out.empty() ? r.err.substr(0, 2000) : out;
}

class BadInputTest : public e2e::Scenario {
 protected:
  // The resources of the local state file, which a run that stores nothing leaves empty.
  json StoredResources() const {
    const std::string text = ws_.Read("terraform.tfstate");
    if (text.empty()) return json::array();
    json state = json::parse(text, nullptr, false);
    return state.is_object() ? state.value("resources", json::array()) : json::array();
  }
  // What the account gained: purchases, registrations and records.
  json Gains() const {
    json s = emu_.EmulatorState();
    size_t records = 0;
    for (const json& d : s["domains"]) records += d.value("records", json::array()).size();
    return {{"purchases", s["purchases"].size()},
            {"registrations", s["registrations"].size()},
            {"records", records}};
  }
};

TEST_F(BadInputTest, BadValuesInTheConfigurationGiveClearErrorsAndStoreNothing) {
  const json before = Gains();
  // A megabyte of text, read with file() as a user would.
  ws_.Write("huge.txt", std::string(1 << 20, 'a'));
  // Bytes that are not UTF-8, in a file and in the configuration itself.
  ws_.Write("latin1.txt", "caf\xe9");
  struct Case {
    std::string name;
    std::string config;
    std::string summary;  // of an error diagnostic
    std::string detail;   // a part of its detail
  };
  const std::vector<Case> cases = {
      {"negative product", R"(resource "valtorra_vps" "x" {
  product_id    = -1
  billing_cycle = "monthly"
})", "Unknown product", "The catalogue has no product -1."},
      {"largest integer as product", R"(resource "valtorra_vps" "x" {
  product_id    = 9223372036854775807
  billing_cycle = "monthly"
})", "Unknown product", "The catalogue has no product 9223372036854775807."},
      {"product beyond 64 bits", R"(resource "valtorra_vps" "x" {
  product_id    = 1e30
  billing_cycle = "monthly"
})", "Value Conversion Error", "whole number"},
      {"fractional product", R"(resource "valtorra_vps" "x" {
  product_id    = 1.5
  billing_cycle = "monthly"
})", "Value Conversion Error", "whole number"},
      {"empty billing cycle", R"(resource "valtorra_vps" "x" {
  product_id    = 1
  billing_cycle = ""
})", "Invalid value", "\"\" is not valid"},
      {"option choice out of range", R"(resource "valtorra_vps" "x" {
  product_id     = 1
  billing_cycle  = "monthly"
  config_options = { "10" = -99999999999 }
})", "Purchase would be refused", "has no choice -99999999999"},
      {"empty domain", R"(resource "valtorra_domain" "x" {
  domain = ""
})", "Could not register the domain", "Valtorra API error 422 invalid_domain"},
      {"registration of 1000 years", R"(resource "valtorra_domain" "x" {
  domain = "far-future.dev"
  years  = 1000
})", "Could not register the domain", "Valtorra API error 4"},
      {"a megabyte of record value", R"(resource "valtorra_dns_record" "x" {
  domain = "example.com"
  name   = "huge"
  type   = "TXT"
  value  = file("huge.txt")
})", "Could not create the DNS record", "Valtorra API error 413"},
      {"empty record name and value", R"(resource "valtorra_dns_record" "x" {
  domain = "example.com"
  name   = ""
  type   = "A"
  value  = ""
})", "Invalid DNS record value", "is not an IPv4 address"},
      {"negative time to live", R"(resource "valtorra_dns_record" "x" {
  domain = "example.com"
  name   = "neg"
  type   = "A"
  value  = "203.0.113.9"
  ttl    = -1
})", "Invalid TTL", "from 60 to 604800 seconds; it is -1"},
      {"a megabyte of domain to check", R"(data "valtorra_domain_availability" "x" {
  domain = file("huge.txt")
})", "Could not check the domain", "bytes long, more than the 8192 the API takes"},
      {"text that is not UTF-8, from a file", R"(resource "valtorra_dns_record" "x" {
  domain = "example.com"
  name   = "latin"
  type   = "TXT"
  value  = file("latin1.txt")
})", "Error in function call", "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.config + "\n");
    auto r = Apply();
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(NoCrash(r));
    const auto errors = Summaries(r, "error");
    if (!c.summary.empty()) {
      EXPECT_NE(std::find(errors.begin(), errors.end(), c.summary), errors.end()) << Errors(r);
    }
    bool said = c.detail.empty();
    for (const json& d : r.Diagnostics())
      said = said || d.value("detail", "").find(c.detail) != std::string::npos;
    EXPECT_TRUE(said || r.err.find(c.detail) != std::string::npos)
        << "no error says " << c.detail << Errors(r);
    EXPECT_EQ(StoredResources(), json::array());
  }
  // Bytes that are not UTF-8 in the configuration itself stop the host before the provider.
  ws_.Write("main.tf", e2e::ProviderBlock(e2e::DefaultKey()) +
                           "resource \"valtorra_domain\" \"x\" {\n  domain = \"caf\xe9.dev\"\n}\n");
  auto r = Apply();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(NoCrash(r));
  EXPECT_NE((r.out + r.err).find("UTF-8"), std::string::npos) << r.out << r.err;

  EXPECT_EQ(Gains(), before);
  EXPECT_EQ(StoredResources(), json::array());
}

TEST_F(BadInputTest, ImportIdsOfTheWrongShapeGiveAClearErrorAndStoreNothing) {
  Configure(R"(resource "valtorra_vps" "x" {
  server_id = 1001
}

resource "valtorra_dns_record" "r" {
  domain = "example.com"
  name   = "www"
  type   = "A"
  value  = "203.0.113.10"
}

resource "valtorra_domain" "d" {
  domain = "example.com"
}
)");
  struct Case {
    std::string address, id, says;
  };
  const std::vector<Case> cases = {
      {"valtorra_vps.x", "web-1", "Invalid import id"},
      {"valtorra_vps.x", "99999999999999999999", "Invalid import id"},
      {"valtorra_vps.x", std::string(5000, '7'), "Invalid import id"},
      {"valtorra_dns_record.r", "example.com", "Invalid import id"},
      {"valtorra_dns_record.r", "/a1c0e5f600000004", "Invalid import id"},
      {"valtorra_dns_record.r", "example.com/a1c0e5f600000004/x", "Record not found"},
      {"valtorra_dns_record.r", "example.com/\t", "Invalid import id"},
      {"valtorra_domain.d", "  ", "Invalid import id"},
      {"valtorra_domain.d", "example.com/dns", "Invalid import id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " " + c.id.substr(0, 40));
    auto r = ws_.Tofu({"import", "-input=false", "-no-color", c.address, c.id});
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(NoCrash(r));
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(StoredResources(), json::array());
  }
  EXPECT_EQ(e2e::Writes(emu_.Requests()), json::array());
}

TEST_F(BadInputTest, GarbledAnswersGiveClearErrorsAndLoseNothing) {
  // A purchase answered with a gateway's page: the same key again buys once.
  emu_.AddFault({{"method", "POST"}, {"path", "/v1/services/purchase"}, {"status", 200},
                 {"body", "<html><body>502 Bad Gateway</body></html>"}, {"times", 1}});
  Configure(R"(resource "valtorra_vps" "web" {
  product_id    = 1
  billing_cycle = "monthly"
}
)");
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  json posts = RequestsTo(emu_.Requests(), "POST", "/v1/services/purchase");
  ASSERT_EQ(posts.size(), 2u) << posts.dump(2);
  EXPECT_EQ(e2e::RequestHeader(posts[0], "Idempotency-Key"),
            e2e::RequestHeader(posts[1], "Idempotency-Key"));
  EXPECT_EQ(emu_.EmulatorState()["purchases"].size(), 1u);
  const json bought = Values(ws_.State(), "valtorra_vps.web");
  ASSERT_TRUE(bought.is_object());

  // Every read of the server cut short: the refresh fails and keeps the server.
  const std::string path = "/v1/servers/" + bought["id"].get<std::string>();
  emu_.AddFault({{"method", "GET"}, {"path", path}, {"status", 200},
                 {"body", R"({"data":{"id":)" + bought["id"].get<std::string>() + R"(,"name":"we)"},
                 {"times", 0}});
  r = Plan();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(NoCrash(r));
  EXPECT_EQ(Summaries(r, "error"), std::vector<std::string>{"Could not read the server"}) << r.out;
  bool said = false;
  for (const json& d : r.Diagnostics())
    said = said || d.value("detail", "").find("response is not JSON (HTTP 200)") != std::string::npos;
  EXPECT_TRUE(said) << Errors(r);

  // Ten thousand levels deep, for a data source.
  emu_.AdminDelete("/_emulator/faults");
  emu_.AddFault({{"method", "GET"}, {"path", "/v1/servers"}, {"status", 200},
                 {"body", R"({"data":)" + std::string(10000, '[') + std::string(10000, ']') + "}"},
                 {"times", 0}});
  Configure(R"(resource "valtorra_vps" "web" {
  product_id    = 1
  billing_cycle = "monthly"
}

data "valtorra_servers" "all" {}
)");
  r = Plan();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(NoCrash(r));
  EXPECT_EQ(Summaries(r, "error"), std::vector<std::string>{"Could not list the servers"})
      << r.out;

  // The server is still in the state, and once the API answers well nothing changes.
  emu_.AdminDelete("/_emulator/faults");
  Configure(R"(resource "valtorra_vps" "web" {
  product_id    = 1
  billing_cycle = "monthly"
}
)");
  EXPECT_EQ(Values(ws_.State(), "valtorra_vps.web")["id"], bought["id"]);
  EXPECT_TRUE(ws_.PlansNoChanges());
  EXPECT_EQ(emu_.EmulatorState()["purchases"].size(), 1u);
}

// Each level of the log, through the same runs: an apply that buys, reads and
// retries, a saved plan and its JSON. The scan of the test output
// (tests/secret_scan) reads the logs, outputs, plans and state this leaves.
TEST_F(BadInputTest, NoLevelOfTheLogHoldsTheKey) {
  const std::string key = e2e::DefaultKey();
  Configure(R"(resource "valtorra_vps" "web" {
  product_id    = 1
  billing_cycle = "monthly"
  power_state   = "stopped"
}

data "valtorra_servers" "all" {}
)");
  for (const std::string level : {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"}) {
    SCOPED_TRACE(level);
    ws_.SetEnv("TF_LOG", level);
    ws_.SetEnv("TF_LOG_PATH", (ws_.Dir() / ("tf-" + level + ".log")).string());
    // A refused first read, so that each level has a retry to tell.
    emu_.AddFault({{"method", "GET"}, {"path", "/v1/servers"}, {"status", 503},
                   {"code", "unavailable"}, {"message", "Try later."}, {"times", 1}});
    std::vector<e2e::RunResult> runs;
    runs.push_back(level == "TRACE" ? Apply() : Plan());
    runs.push_back(ws_.Tofu({"plan", "-input=false", "-no-color", "-out=saved.plan"}));
    runs.push_back(ws_.Tofu({"show", "-json", "-no-color", "saved.plan"}));
    runs.push_back(ws_.Tofu({"show", "-no-color", "saved.plan"}));
    runs.push_back(ws_.Tofu({"show", "-json", "-no-color"}));
    for (auto& r : runs) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      // A JSON plan repeats the configuration the user wrote, key and all.
      json plan = json::parse(r.out, nullptr, false);
      if (plan.is_object() && plan.contains("configuration")) {
        plan.erase("configuration");
        r.out = plan.dump();
      }
      EXPECT_EQ(r.out.find(key), std::string::npos);
      EXPECT_EQ(r.err.find(key), std::string::npos);
    }
    // The hosts write WARN and ERROR logs only when there is something to warn of.
    const std::string log = ws_.Read("tf-" + level + ".log");
    if (level == "TRACE" || level == "DEBUG" || level == "INFO") {
      EXPECT_FALSE(log.empty()) << "TF_LOG_PATH was not written";
    }
    EXPECT_EQ(log.find(key), std::string::npos);
    EXPECT_EQ(log.find("Bearer"), std::string::npos);
  }
  EXPECT_EQ(ws_.Read("terraform.tfstate").find(key), std::string::npos);
  EXPECT_TRUE(ws_.PlansNoChanges());
}

}  // namespace
