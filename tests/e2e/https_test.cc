// The API over HTTPS, with the emulator serving a certificate of a throwaway CA: trusted when
// SSL_CERT_FILE names the CA; refused at the key check when the system's CAs are all there is,
// when the certificate names another host, or when no CA certificates are found at all. A
// refusal is one clear error, the exchange is not repeated, and no request reaches the API.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::RequestsTo;

const char* const kRecord = R"(resource "valtorra_dns_record" "tls" {
  domain = "example.com"
  name   = "tls"
  type   = "A"
  value  = "198.51.100.20"
}
)";

// Made before the scenario's emulator, which serves its certificate.
struct WithCA {
  explicit WithCA(const std::string& host) : ca_(host) {}
  e2e::TestCA ca_;
};

// The emulator at https://localhost:PORT with a certificate for `cert_host`, and the host's
// log of the provider's exchanges.
class HttpsTest : protected WithCA, public e2e::Scenario {
 protected:
  explicit HttpsTest(const std::string& cert_host = "localhost")
      : WithCA(cert_host), e2e::Scenario(ca_) {
    // The test's own environment may name the system's CAs: each case says what it wants.
    ws_.SetEnv("SSL_CERT_FILE", "");
    ws_.SetEnv("SSL_CERT_DIR", "");
    ws_.SetEnv("TF_LOG", "DEBUG");
    ws_.SetEnv("TF_LOG_PATH", (ws_.Dir() / "host.log").string());
  }

  // The configuration fails the key check once with an error holding each of `parts`, the
  // provider tried once and waited for no retry, and the API saw nothing.
  void ExpectRefusedAtOnce(const std::vector<std::string>& parts) {
    Configure(kRecord);
    auto r = Plan();
    ASSERT_NE(r.exit_code, 0) << r.out << r.err;
    const nlohmann::json* d = r.FindDiagnostic("Could not check the API key");
    ASSERT_NE(d, nullptr) << r.out << r.err;
    const std::string detail = d->value("detail", "");
    for (const std::string& part : parts) {
      EXPECT_NE(detail.find(part), std::string::npos) << "\"" << part << "\" not in: " << detail;
    }
    const auto failed = ws_.ProviderLogLines("host.log", "API exchange failed");
    ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(failed);
    EXPECT_NE(failed[0].find("attempt=1"), std::string::npos) << failed[0];
    EXPECT_TRUE(ws_.ProviderLogLines("host.log", "waiting before retrying an API request").empty())
        << ws_.Read("host.log");
    EXPECT_EQ(emu_.Requests(), nlohmann::json::array());
  }
};

TEST_F(HttpsTest, CATrustedThroughSSLCertFileAppliesAndPlansNoChanges) {
  ws_.SetEnv("SSL_CERT_FILE", ca_.CAFile().string());
  Configure(kRecord);
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(RequestsTo(emu_.Requests(), "POST", "/v1/domains/example.com/dns").size(), 1u);
  EXPECT_TRUE(ws_.PlansNoChanges());
}

// The TLS secrets, with which a capture shows the API key, are never written where
// SSLKEYLOGFILE says.
TEST_F(HttpsTest, NoTLSSecretsAreWrittenWhereSSLKeyLogFileSays) {
  ws_.SetEnv("SSL_CERT_FILE", ca_.CAFile().string());
  const auto keys = ws_.Dir() / "tls-secrets.log";
  ws_.SetEnv("SSLKEYLOGFILE", keys.string());
  Configure(kRecord);
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(std::filesystem::exists(keys)) << ws_.Read("tls-secrets.log");
  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(HttpsTest, CAUnknownToTheSystemIsRefusedAtOnce) {
  ExpectRefusedAtOnce({"certificate is not trusted", "SSL_CERT_FILE", "https://localhost:"});
}

TEST_F(HttpsTest, NoCACertificatesAnywhereIsRefusedAtOnce) {
  // Each variable replaces its list of the system's places, so nothing is left to look in.
  ws_.SetEnv("SSL_CERT_FILE", (ca_.Dir() / "absent.pem").string());
  ws_.SetEnv("SSL_CERT_DIR", (ca_.Dir() / "absent").string());
  ExpectRefusedAtOnce({"Valtorra API: no CA certificates found; set SSL_CERT_FILE to a file of PEM "
                       "certificates or SSL_CERT_DIR to a folder of them"});
}

class HttpsOtherNameTest : public HttpsTest {
 protected:
  HttpsOtherNameTest() : HttpsTest("api.other.test") {}
};

TEST_F(HttpsOtherNameTest, CertificateForAnotherNameIsRefusedAtOnce) {
  // The issuer is trusted; the name is what is wrong, and libcurl's detail says so.
  ws_.SetEnv("SSL_CERT_FILE", ca_.CAFile().string());
  ExpectRefusedAtOnce({"certificate is not trusted", "SSL_CERT_FILE", "'localhost'"});
}

}  // namespace
