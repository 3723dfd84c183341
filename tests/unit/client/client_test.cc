// The client core against a scripted loopback server: wire format, answer
// handling, the retry policy on a fake clock, errors, paging and polling.
#include "internal/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "internal/client/decode.h"
#include "internal/client/http.h"
#include "tests/unit/client/test_server.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using common::Context;
using nlohmann::json;
using testing::Data;
using testing::Fail;
using testing::Reply;
using testing::TestServer;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = New(server.URL() + "//", "vt_test_abc", "terraform-provider-valtorra/1.0.1");
    c->clock = &clock;
  }

  std::vector<common::Duration> Waits() const { return clock.Sleeps(); }

  // Do with a raw-JSON place for data.
  Expected<Result> Call(std::string_view method, std::string_view key = "",
                        const json* body = nullptr, const Query& query = {}) {
    return c->Do(ctx, method, "/v1/things", query, body, key, [this](const RawJSON& d) {
      got = *d.value;
      gotText = d.text;
      return Error();
    });
  }

  TestServer server;
  common::FakeClock clock;
  Context ctx = Context::Background();
  std::shared_ptr<Client> c;
  json got;
  std::string gotText;
};

// Wire format of a request.

TEST_F(ClientTest, SendsTheWireFormat) {
  server.Script({Data({{"ok", true}})});
  const json body = {{"b", 1}, {"a", "x y"}};
  ASSERT_TRUE(Call("PUT", "key-1", &body, {{"z", "1"}, {"a", "b c&d"}, {"m", "ü/"}}));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, "/v1/things");  // the base's trailing slashes are gone
  EXPECT_EQ(r.query, "a=b+c%26d&m=%C3%BC%2F&z=1");
  EXPECT_EQ(json::parse(r.body), body);
  const std::pair<const char*, const char*> want[] = {
      {"Authorization", "Bearer vt_test_abc"},
      {"Accept", "application/json"},
      {"Accept-Language", "en"},
      {"User-Agent", "terraform-provider-valtorra/1.0.1"},
      {"Content-Type", "application/json"},
      {"Idempotency-Key", "key-1"},
  };
  for (auto [name, value] : want) {
    EXPECT_EQ(r.Count(name), 1u) << name;
    EXPECT_EQ(r.Header(name), value) << name;
  }
  EXPECT_EQ(r.Count("Expect"), 0u);
}

TEST_F(ClientTest, NoBodyMeansNoContentTypeAndNoKeyMeansNoKeyHeader) {
  server.Script({Data(nullptr)});
  for (const char* method : {"GET", "POST", "DELETE"}) {
    ASSERT_TRUE(Call(method)) << method;
  }
  for (const auto& r : server.Requests()) {
    EXPECT_EQ(r.Count("Content-Type"), 0u) << r.method;
    EXPECT_EQ(r.Count("Idempotency-Key"), 0u) << r.method;
    EXPECT_EQ(r.Count("Accept"), 1u) << r.method;
    EXPECT_TRUE(r.body.empty()) << r.method;
    EXPECT_TRUE(r.query.empty()) << r.method;
  }
}

// A value that no header can carry fails every attempt alike: refused at
// once, without a request and without waiting through the back-off.
TEST_F(ClientTest, RefusesHeaderValuesWithLineBreaksAtOnce) {
  struct Case {
    std::string apiKey, userAgent, key, want;
  };
  const std::string tail =
      " holds a line break or a NUL byte, which a request header cannot carry, so nothing was "
      "sent";
  const Case cases[] = {
      {"vt_live_abc\n", "ua", "",
       "Valtorra API: the API key" + tail +
           " (a key read from a file keeps the file's last line break)"},
      {"key\r\nX-Evil: 1", "ua", "k", ""},
      {"key", "ua\r\nX-Evil: 1", "", "Valtorra API: the user agent" + tail},
      {"key", "ua", std::string("k\0x", 3), "Valtorra API: the idempotency key" + tail},
  };
  for (const auto& tc : cases) {
    common::FakeClock fake;
    c->clock = &fake;
    c->APIKey = tc.apiKey;
    c->UserAgent = tc.userAgent;
    auto res = Call("GET", tc.key);
    ASSERT_FALSE(res) << tc.apiKey;
    if (!tc.want.empty()) {
      EXPECT_EQ(res.error()->Text(), tc.want);
    }
    EXPECT_TRUE(fake.Sleeps().empty()) << res.error()->Text();
  }
  EXPECT_TRUE(server.Requests().empty());
}

// Requests that cannot be sent as built are not repeated; a refused
// connection, which may succeed a moment later, is.
TEST(TransportTest, UnsendableRequestsAreNotRepeated) {
  struct Case {
    const char* base;
    bool unsendable;
    size_t waits;
  };
  const Case cases[] = {
      {"http://127.0.0.1:99999", true, 0},  // no such port
      {"ftp://127.0.0.1:1", true, 0},
      {"http://127.0.0.1:1", false, 4},  // nothing listens there
  };
  for (const auto& tc : cases) {
    common::FakeClock fake;
    auto cl = New(tc.base, "k", "ua");
    cl->clock = &fake;
    auto res = cl->Do(Context::Background(), "GET", "/v1/x", {}, nullptr, "", nullptr);
    ASSERT_FALSE(res) << tc.base;
    EXPECT_EQ(common::As<UnsendableError>(res.error()) != nullptr, tc.unsendable)
        << tc.base << ": " << res.error()->Text();
    EXPECT_EQ(fake.Sleeps().size(), tc.waits) << tc.base;
  }
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The environment's proxy is used, but not for what NO_PROXY exempts; "*"
// exempts everything. 0.0.0.0 reaches this host without being a loopback
// name the client exempts by itself.
TEST(TransportTest, NoProxyFromTheEnvironment) {
  struct Case {
    const char* noProxy;
    bool direct;
  };
  const Case cases[] = {
      {nullptr, false},
      {"*", true},
      {"example.com", false},
      {"example.com,0.0.0.0", true},
  };
  for (const auto& tc : cases) {
    TestServer api, proxy;
    api.Script({Data(1)});
    proxy.Script({Data(2)});
    ScopedEnv httpProxy("http_proxy", proxy.URL().c_str());
    ScopedEnv upper("NO_PROXY", tc.noProxy);
    ScopedEnv lower("no_proxy", nullptr);
    std::string port = api.URL().substr(api.URL().rfind(':'));
    auto cl = New("http://0.0.0.0" + port, "k", "ua");
    cl->MaxRetries = 0;
    auto res = cl->Do(Context::Background(), "GET", "/v1/x", {}, nullptr, "", nullptr);
    const char* name = tc.noProxy ? tc.noProxy : "(unset)";
    EXPECT_EQ(api.Requests().size(), tc.direct ? 1u : 0u) << name;
    if (tc.direct) {
      EXPECT_TRUE(res) << name << ": " << res.error()->Text();
    }
    cl = nullptr;
  }
}

// CA certificates are looked for where Go programs look: the variables replace
// the lists of the distributions' places, a file and folders go together.
TEST(CADiscoveryTest, PlacesOfTheDistributionsAndTheVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::set<std::string> files;  // readable regular files
    std::set<std::string> dirs;   // folders with entries
    std::string file;             // expected
    std::vector<std::string> found_dirs;
    bool none = false;
  };
  const std::string debian = "/etc/ssl/certs/ca-certificates.crt";
  const std::string fedora = "/etc/pki/tls/certs/ca-bundle.crt";
  const std::string centos7 = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
  const Case cases[] = {
      {"Debian", {}, {debian}, {"/etc/ssl/certs"}, debian, {"/etc/ssl/certs"}},
      {"Fedora, first of two bundles", {}, {centos7, fedora}, {"/etc/pki/tls/certs"}, fedora,
       {"/etc/pki/tls/certs"}},
      {"openSUSE", {}, {"/etc/ssl/ca-bundle.pem"}, {}, "/etc/ssl/ca-bundle.pem", {}},
      {"OpenELEC", {}, {"/etc/pki/tls/cacert.pem"}, {}, "/etc/pki/tls/cacert.pem", {}},
      {"CentOS 7", {}, {centos7}, {}, centos7, {}},
      {"Alpine", {}, {"/etc/ssl/cert.pem"}, {"/etc/ssl/certs"}, "/etc/ssl/cert.pem",
       {"/etc/ssl/certs"}},
      {"folders only", {}, {}, {"/etc/ssl/certs", "/etc/pki/tls/certs"}, "",
       {"/etc/ssl/certs", "/etc/pki/tls/certs"}},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", "/my/ca.pem"}}, {"/my/ca.pem", debian},
       {"/etc/ssl/certs"}, "/my/ca.pem", {"/etc/ssl/certs"}},
      {"SSL_CERT_FILE absent hides the bundles", {{"SSL_CERT_FILE", "/my/ca.pem"}}, {debian},
       {"/etc/ssl/certs"}, "", {"/etc/ssl/certs"}},
      {"SSL_CERT_FILE empty is unset", {{"SSL_CERT_FILE", ""}}, {debian}, {}, debian, {}},
      {"SSL_CERT_DIR list", {{"SSL_CERT_DIR", "/a::/b:/c:/a"}}, {debian},
       {"/a", "/c", "/etc/ssl/certs"}, debian, {"/a", "/c"}},
      {"both variables, nothing there",
       {{"SSL_CERT_FILE", "/no.pem"}, {"SSL_CERT_DIR", "/no"}}, {debian}, {"/etc/ssl/certs"}, "",
       {}, true},
      {"nothing at all", {}, {}, {}, "", {}, true},
  };
  for (const Case& tc : cases) {
    CASystem sys{
        [&](const char* name) {
          auto it = tc.env.find(name);
          return it == tc.env.end() ? std::string() : it->second;
        },
        [&](const std::string& p) { return tc.files.contains(p); },
        [&](const std::string& p) { return tc.dirs.contains(p); },
    };
    auto found = FindCACertificates(sys);
    if (tc.none) {
      ASSERT_FALSE(found) << tc.name;
      EXPECT_TRUE(common::As<UnsendableError>(found.error())) << tc.name;
      EXPECT_EQ(found.error()->Text(),
                "Valtorra API: no CA certificates found; set SSL_CERT_FILE to a file of PEM "
                "certificates or SSL_CERT_DIR to a folder of them")
          << tc.name;
      continue;
    }
    ASSERT_TRUE(found) << tc.name << ": " << found.error()->Text();
    EXPECT_EQ(found->file, tc.file) << tc.name;
    EXPECT_EQ(found->dirs, tc.found_dirs) << tc.name;
  }
}

// Without CA certificates an https:// request fails once, before any
// connection; a plain http:// one never looks for them.
TEST(CADiscoveryTest, OnlyHTTPSNeedsThemAndTheirAbsenceIsNotRetried) {
  ScopedEnv file("SSL_CERT_FILE", "/nonexistent/ca.pem");
  ScopedEnv dir("SSL_CERT_DIR", "/nonexistent");
  TestServer plain;
  plain.Script({Data(1)});
  for (const std::string& base : {std::string("https://127.0.0.1:1"), plain.URL()}) {
    common::FakeClock fake;
    auto cl = New(base, "k", "ua");
    cl->clock = &fake;
    auto res = cl->Do(Context::Background(), "GET", "/v1/x", {}, nullptr, "", nullptr);
    if (base == plain.URL()) {
      EXPECT_TRUE(res) << res.error()->Text();
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error()->Text().starts_with("Valtorra API: no CA certificates found"))
        << res.error()->Text();
    EXPECT_TRUE(fake.Sleeps().empty());
  }
}

TEST_F(ClientTest, EncodingFailureSendsNothing) {
  const json body = {{"name", std::string("\xff\xfe")}};  // not UTF-8
  auto res = Call("PUT", "", &body);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error()->Text().starts_with("Valtorra API: cannot encode the request"));
  EXPECT_TRUE(server.Requests().empty());
}

// Answers.

TEST_F(ClientTest, ReadsDataMetaAndHeaders) {
  server.Script({Reply{200,
                       R"({"data": {"b": 2, "a": [1, 2]}, "meta": {"page": 2, "per_page": 100,)"
                       R"( "total": 250, "total_pages": 3}, "other": 1})",
                       {{"X-API-Simulated", "TRUE"}, {"X-API-Mode", "sandbox"}}}});
  auto res = Call("GET");
  ASSERT_TRUE(res) << res.error()->Text();
  EXPECT_EQ(got, json({{"a", {1, 2}}, {"b", 2}}));
  EXPECT_EQ(gotText, R"({"b": 2, "a": [1, 2]})");
  EXPECT_TRUE(res->Simulated);
  EXPECT_EQ(res->Mode, "sandbox");
  EXPECT_EQ(res->Meta.Page, 2);
  EXPECT_EQ(res->Meta.PerPage, 100);
  EXPECT_EQ(res->Meta.Total, 250);
  EXPECT_EQ(res->Meta.TotalPages, 3);
}

TEST_F(ClientTest, EmptyAnswersLeaveTheResultZero) {
  const Reply cases[] = {
      {204, ""},
      {200, "{}"},
      {200, R"({"meta": {"total_pages": "three"}})"},  // a meta that does not decode is ignored
  };
  for (const auto& reply : cases) {
    server.Script({reply});
    got = "untouched";
    auto res = Call("GET");
    ASSERT_TRUE(res) << reply.body;
    EXPECT_EQ(got, "untouched") << reply.body;
    EXPECT_FALSE(res->Simulated);
    EXPECT_EQ(res->Meta.TotalPages, 0);
  }
}

TEST_F(ClientTest, SuccessThatIsNotJSON) {
  const Reply cases[] = {
      {200, "<html>hello</html>"},
      {201, "[1, 2]"},
      {200, R"({"data": 1, "error": "x"})"},
      {200, std::string(100000, '[') + std::string(100000, ']')},
      // A NUL byte, which the JSON parser would take for the end of the text.
      {200, "{\"data\":{\"id\":1}}\0{\"data\":{\"id\":2}} junk"s},
      {200, "{\"data\":{\"id\":1}} junk"},
  };
  for (const auto& reply : cases) {
    server.Script({reply});
    auto res = Call("POST");  // no key: one attempt
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error()->Text(),
              "Valtorra API: response is not JSON (HTTP " + std::to_string(reply.status) + ")");
  }
  EXPECT_EQ(server.Requests().size(), std::size(cases));
}

TEST(ParseJSONTest, OneValueWithOnlyWhiteSpaceAround) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"data":{"id":1}})", true},
      {" \t\r\n{\"data\":1} \t\r\n", true},
      {"null", true},
      {"{\"data\":{\"id\":1}}\0{\"data\":{\"id\":2}} junk"s, false},
      {"{\"data\":1}\0"s, false},
      {"null\0"s, false},
      {"\0{\"data\":1}"s, false},
      {"{\"data\":\"a\0b\"}"s, false},
      {"{\"data\":1} junk", false},
      {"{\"data\":1}{\"data\":2}", false},
      {"{\"data\":1},", false},
      {"1 2", false},
      {"", false},
      {" ", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(ParseJSON(text).has_value(), valid) << json(text).dump();
  }
}

TEST_F(ClientTest, DataThatDoesNotFitIsACannotReadErrorWrappingTheCause) {
  server.Script({Data({{"permissions", "all"}})});
  auto res = c->CheckKey(ctx);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error()->Text(),
            "Valtorra API: cannot read the response: permissions: want an array, got string");
  EXPECT_NE(res.error()->Unwrap(), nullptr);
  EXPECT_EQ(server.Requests().size(), 5u);  // a GET retries it like a transport failure
}

TEST_F(ClientTest, FailedAnswersBecomeAPIErrors) {
  struct Case {
    Reply reply;
    int status;
    std::string code, message, correlation;
  };
  const Case cases[] = {
      {{502, "<html>Bad Gateway</html>"}, 502, "Bad Gateway", "", ""},
      {{404, ""}, 404, "Not Found", "", ""},
      {Fail(409, {{"message", "busy"}}, {{"X-Correlation-ID", "hdr"}}), 409, "", "busy", "hdr"},
      {Fail(400, {{"code", "bad"}, {"message", "m"}, {"correlation_id", "env"}},
            {{"X-Correlation-ID", "hdr"}}),
       400, "bad", "m", "env"},
      {{422, R"({"error": {"code": 5}})"}, 422, "Unprocessable Entity", "", ""},
      {{418, R"({"error": null})"}, 418, "I'm a teapot", "", ""},
  };
  for (const auto& tc : cases) {
    server.Script({tc.reply});
    auto res = Call("POST");
    ASSERT_FALSE(res);
    auto* e = common::As<APIError>(res.error());
    ASSERT_NE(e, nullptr) << tc.reply.body;
    EXPECT_EQ(e->Status, tc.status);
    EXPECT_EQ(e->Code, tc.code) << tc.reply.body;
    EXPECT_EQ(e->Message, tc.message);
    EXPECT_EQ(e->CorrelationID, tc.correlation);
  }
}

TEST_F(ClientTest, RetryAfterAndDetails) {
  const std::pair<const char*, int64_t> cases[] = {
      {"3", 3}, {"+7", 7}, {"Wed, 21 Oct 2015 07:28:00 GMT", 0}, {"1.5", 0}, {"", 0}};
  for (auto [header, secs] : cases) {
    server.Script({Fail(400, {{"code", "x"}, {"details", {{"reason", "r"}, {"n", {1, 2}}}}},
                        {{"Retry-After", header}})});
    auto res = Call("GET");
    auto* e = common::As<APIError>(res.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->RetryAfter.count(), secs) << header;
    ASSERT_TRUE(e->Details);
    EXPECT_EQ(e->Reason(), "r");
  }
}

// The 32 MiB read cap.

TEST_F(ClientTest, ReadsOnlyTheFirst32MiB) {
  c->MaxRetries = 0;
  // A valid envelope padded to exactly the cap and followed by bytes that
  // would break it: decoded from its first 32 MiB alone.
  const std::string head = R"({"data": {"id": 7}})";
  Reply fits{200, head + std::string(kMaxBody - head.size(), ' ')};
  fits.padding = 1 << 20;
  fits.padChar = 'x';
  server.Script({fits});
  auto res = Call("GET");
  ASSERT_TRUE(res) << res.error()->Text();
  EXPECT_EQ(got, json({{"id", 7}}));

  // A JSON text longer than the cap is cut and so is not JSON.
  Reply big{200, R"({"data": ")"};
  big.padding = kMaxBody + (8 << 20);
  big.padChar = 'a';
  server.Script({big});
  res = Call("GET");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error()->Text(), "Valtorra API: response is not JSON (HTTP 200)");
}

// The retry policy.

TEST_F(ClientTest, RetryPolicyTable) {
  struct Case {
    const char* name;
    const char* method;
    const char* key;
    Reply reply;
    size_t attempts;
    std::vector<common::Duration> waits;
  };
  const std::vector<common::Duration> exp = {1s, 2s, 4s, 8s};
  const std::vector<Case> cases = {
      {"POST no key 503", "POST", "", Fail(503, {{"code", "x"}}), 1, {}},
      {"POST no key 500 HTML", "POST", "", {500, "<html/>"}, 1, {}},
      {"POST no key 429", "POST", "", Fail(429, {{"code", "rate_limited"}}, {{"Retry-After", "3"}}),
       5, {3s, 3s, 3s, 3s}},
      {"POST key 503", "POST", "k", Fail(503, {}), 5, exp},
      {"POST key conflict", "POST", "k", Fail(409, {{"code", "idempotency_conflict"}}), 5, exp},
      {"DELETE conflict no key", "DELETE", "", Fail(409, {{"code", "idempotency_conflict"}}), 1, {}},
      {"GET 500", "GET", "", Fail(500, {}), 5, exp},
      {"DELETE 502", "DELETE", "", {502, ""}, 5, exp},
      {"GET 404", "GET", "", Fail(404, {{"code", "not_found"}}), 1, {}},
      {"GET 400", "GET", "", Fail(400, {{"code", "bad"}}), 1, {}},
      {"GET Retry-After 120", "GET", "", Fail(503, {}, {{"Retry-After", "120"}}), 5,
       {60s, 60s, 60s, 60s}},
      // Beyond what nanoseconds hold in 64 bits.
      {"GET Retry-After 9300000000", "GET", "", Fail(503, {}, {{"Retry-After", "9300000000"}}), 5,
       {60s, 60s, 60s, 60s}},
      {"GET Retry-After 18446744073", "GET", "", Fail(503, {}, {{"Retry-After", "18446744073"}}),
       5, {60s, 60s, 60s, 60s}},
      {"GET HTTP-date", "GET", "", Fail(503, {}, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}),
       5, exp},
      {"GET not JSON", "GET", "", {200, "<html/>"}, 5, exp},
      {"POST no key not JSON", "POST", "", {200, "<html/>"}, 1, {}},
  };
  for (const auto& tc : cases) {
    TestServer s;
    common::FakeClock fake;
    auto cl = New(s.URL(), "k", "ua");
    cl->clock = &fake;
    s.Script({tc.reply});
    auto res = cl->Do(ctx, tc.method, "/v1/x", {}, nullptr, tc.key, nullptr);
    ASSERT_FALSE(res) << tc.name;
    auto reqs = s.Requests();
    EXPECT_EQ(reqs.size(), tc.attempts) << tc.name;
    EXPECT_EQ(fake.Sleeps(), tc.waits) << tc.name;
    for (const auto& r : reqs) EXPECT_EQ(r.Header("Idempotency-Key"), tc.key) << tc.name;
  }
}

TEST_F(ClientTest, GetSucceedsAfterFourServerErrors) {
  server.Script({Fail(500, {}), Fail(500, {}), Fail(500, {}), Fail(500, {}), Data(42)});
  auto res = Call("GET");
  ASSERT_TRUE(res) << res.error()->Text();
  EXPECT_EQ(got, 42);
  EXPECT_EQ(Waits(), (std::vector<common::Duration>{1s, 2s, 4s, 8s}));
}

TEST_F(ClientTest, RetriedRequestsAreIdentical) {
  const json body = {{"product_id", 5}};
  server.Script({Fail(503, {}), Fail(409, {{"code", "idempotency_conflict"}}), Data(1)});
  ASSERT_TRUE(Call("POST", "abc", &body, {{"q", "1"}}));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.query, reqs[0].query);
    EXPECT_EQ(r.body, reqs[0].body);
    EXPECT_EQ(r.Header("Idempotency-Key"), "abc");
  }
}

// A clock that cancels the call's context when asked to wait.
class CancelingClock : public common::FakeClock {
 public:
  explicit CancelingClock(Context c) : ctx_(std::move(c)) {}
  bool Sleep(const Context& c, common::Duration d) override {
    ctx_.Cancel();
    return FakeClock::Sleep(c, d);
  }

 private:
  Context ctx_;
};

TEST_F(ClientTest, CancelDuringAWaitReturnsTheContextsError) {
  Context call = Context::WithCancel(ctx);
  CancelingClock canceling(call);
  c->clock = &canceling;
  server.Script({Fail(503, {{"code", "down"}})});
  auto res = c->Do(call, "GET", "/v1/x", {}, nullptr, "", nullptr);
  ASSERT_FALSE(res);
  EXPECT_TRUE(common::IsCanceled(res.error()));
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Real time, briefly: the transport's own limit and cancellation.

TEST_F(ClientTest, CancelsAnExchangeInFlight) {
  Reply slow = Data(1);
  slow.delay = 30s;  // released when the server stops
  server.Script({slow});
  Context call = Context::WithCancel(ctx);
  std::thread canceler([&] {
    std::this_thread::sleep_for(100ms);
    call.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = c->Do(call, "GET", "/v1/x", {}, nullptr, "", nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  canceler.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(common::IsCanceled(res.error()));
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST_F(ClientTest, TheExchangeLimitEndsASlowAnswer) {
  c->HTTP = NewHTTPClient(300ms);
  c->MaxRetries = 0;
  Reply slow = Data(1);
  slow.delay = 30s;
  server.Script({slow});
  auto res = c->Do(ctx, "GET", "/v1/x", {}, nullptr, "", nullptr);
  ASSERT_FALSE(res);
  EXPECT_EQ(common::As<APIError>(res.error()), nullptr);
  EXPECT_NE(res.error()->Text().find("timed out"), std::string::npos) << res.error()->Text();
}

TEST_F(ClientTest, ConcurrentCallsShareTheClient) {
  server.Handle([](const testing::Recorded& r) { return Data(r.query); });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string want = "t=" + std::to_string(t) + "&i=" + std::to_string(i);
        json data;
        auto res = c->Do(ctx, "GET", "/v1/x", {{"t", std::to_string(t)}, {"i", std::to_string(i)}},
                         nullptr, "", [&](const RawJSON& d) {
                           data = *d.value;
                           return Error();
                         });
        if (res && data == "i=" + std::to_string(i) + "&t=" + std::to_string(t)) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 160);
}

// The texts of API errors.

TEST(APIErrorTest, Texts) {
  struct Case {
    std::string code, message, correlation;
    std::optional<json> details;
    int64_t retryAfter;
    std::string want;
  };
  const std::string p = "Valtorra API error 429 ";
  const std::vector<Case> cases = {
      {"rate_limited", "ignored", "", std::nullopt, 0,
       p + "rate_limited: too many requests, the API asked to wait"},
      {"rate_limited", "ignored", "", std::nullopt, 30,
       p + "rate_limited: too many requests, the API asked to wait 30 seconds"},
      {"unauthorized", "ignored", "c1", std::nullopt, 0,
       p + "unauthorized: the API key is missing, not valid, revoked or expired. Check the key or "
           "create another one in MyValtorra [correlation_id c1]"},
      {"insufficient_scope", "needs vps:write", "", json{{"reason", "scope"}}, 0,
       p + "insufficient_scope: the API key does not have the permission this operation needs: "
           "needs vps:write (reason: scope)"},
      {"insufficient_credit", "", "", json{{"add_funds_url", "https://my/add"}}, 0,
       p + "insufficient_credit: the account does not have enough credit, nothing was charged. "
           "Add funds at https://my/add and run again"},
      {"insufficient_credit", "", "", json{{"add_funds_url", 5}}, 0,
       p + "insufficient_credit: the account does not have enough credit, nothing was charged"},
      {"insufficient_credit", "", "", json{{"add_funds_url", ""}}, 0,
       p + "insufficient_credit: the account does not have enough credit, nothing was charged"},
      {"account_email_domain", "m", "", json{{"reason", "mx"}}, 0,
       p + "account_email_domain: this change touches the mail of the domain of the account "
           "email and must be made in MyValtorra"},
      {"spending_limit_exceeded", "m", "", std::nullopt, 0,
       p + "spending_limit_exceeded: the operation goes over the spending limit of the API key, "
           "nothing was charged"},
      {"other", "Something broke", "", json{{"reason", 7}}, 0, p + "other: Something broke"},
      {"", "plain", "", std::nullopt, 0, p + ": plain"},
  };
  for (const auto& tc : cases) {
    APIError e;
    e.Status = 429;
    e.Code = tc.code;
    e.Message = tc.message;
    e.CorrelationID = tc.correlation;
    e.Details = tc.details;
    e.RetryAfter = std::chrono::seconds(tc.retryAfter);
    EXPECT_EQ(e.Text(), tc.want);
  }
}

TEST(APIErrorTest, NotFoundWithoutBodyEndsAfterTheColon) {
  TestServer s;
  s.Script({{404, ""}});
  auto c = New(s.URL(), "k", "ua");
  auto res = c->Do(Context::Background(), "GET", "/v1/x", {}, nullptr, "", nullptr);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error()->Text(), "Valtorra API error 404 Not Found: ");
  EXPECT_TRUE(IsNotFound(res.error()));
}

// The client follows no redirect; its error names where the answer pointed, by
// host alone: the path, the query and any user name may hold anything.
TEST(APIErrorTest, RedirectsNameTheHostTheyPointTo) {
  TestServer s;
  const std::string follows = ", and the provider follows no redirect";
  struct Case {
    int status;
    std::string location;
    std::string want;  // the text after "Valtorra API error <status> <reason>: "
  } cases[] = {
      {302, "https://api2.example.net:8443/v2/things?token=t0ps3cret#frag",
       "the answer redirects to api2.example.net" + follows},
      {301, "https://user:pa55word@login.example.org/sso", "the answer redirects to login.example.org" + follows},
      {307, "/v2/things?token=t0ps3cret", "the answer redirects to 127.0.0.1" + follows},
      {308, "//cdn.example.com/x", "the answer redirects to cdn.example.com" + follows},
      {303, "https://[2001:db8::1]/x", "the answer redirects to [2001:db8::1]" + follows},
      {302, "mailto:ops", "the answer redirects elsewhere" + follows},
      {302, "http://exa mple/", "the answer redirects elsewhere" + follows},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.location);
    s.Script({{tc.status, "", {{"Location", tc.location}}}});
    auto c = New(s.URL(), "k", "ua");
    auto res = c->Do(Context::Background(), "GET", "/v1/x", {}, nullptr, "", nullptr);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error()->Text(), "Valtorra API error " + std::to_string(tc.status) + " " +
                                       std::string(StatusText(tc.status)) + ": " + tc.want);
  }
  // The API's own words, when it gives them, stay.
  s.Script({{302, R"({"error":{"code":"moved","message":"use v2"}})", {{"Location", "/v2"}}}});
  auto res = New(s.URL(), "k", "ua")->Do(Context::Background(), "GET", "/v1/x", {}, nullptr, "",
                                         nullptr);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error()->Text(), "Valtorra API error 302 moved: use v2");
}

TEST(APIErrorTest, HasCodeAndIsNotFoundLookThroughWrapping) {
  auto e = std::make_shared<APIError>();
  e->Status = 404;
  e->Code = "power_failed";
  e->Details = json{{"reason", "already_running"}};
  Error wrapped = common::Wrap("outer: " + e->Text(), common::Wrap("mid", e));
  EXPECT_TRUE(HasCode(wrapped, "power_failed"));
  EXPECT_TRUE(HasCode(wrapped, "already_running"));
  EXPECT_FALSE(HasCode(wrapped, "Already_Running"));
  EXPECT_TRUE(IsNotFound(wrapped));
  EXPECT_FALSE(HasCode(common::NewError("power_failed"), "power_failed"));
  EXPECT_FALSE(HasCode(nullptr, "x"));
  EXPECT_FALSE(IsNotFound(nullptr));
  EXPECT_FALSE(IsNotFound(common::NewError("404")));
}

// Key check and permissions.

TEST_F(ClientTest, CheckKeyStoresTheTokenOnlyOnSuccess) {
  EXPECT_TRUE(c->Missing({"vps:read"}).empty());  // no key check: nothing is missing
  server.Script({Data({{"type", "api_key"},
                       {"mode", "test"},
                       {"permissions", {"catalog:read", "vps:read"}},
                       {"writes_simulated", true}})});
  auto tok = c->CheckKey(ctx);
  ASSERT_TRUE(tok) << tok.error()->Text();
  EXPECT_EQ(server.Requests().at(0).path, "/v1/token");
  ASSERT_TRUE(c->Token);
  EXPECT_TRUE(c->Token->WritesSimulated);
  EXPECT_EQ(c->Missing({"vps:write", "vps:read", "VPS:READ", "vps:write"}),
            (std::vector<std::string>{"vps:write", "VPS:READ", "vps:write"}));

  server.Script({Fail(401, {{"code", "unauthorized"}})});
  auto bad = c->CheckKey(ctx);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasCode(bad.error(), "unauthorized"));
  ASSERT_TRUE(c->Token);
  EXPECT_EQ(c->Token->Permissions.size(), 2u);
}

TEST(IdempotencyKeyTest, ThirtyTwoLowerHexDigitsAndFresh) {
  std::string a = NewIdempotencyKey(), b = NewIdempotencyKey();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(BaseURLTest, EnvironmentOverrideAndLoopbackRule) {
  struct Case {
    const char* env;
    bool ok;
  };
  const Case cases[] = {
      {nullptr, true},
      {"https://api.example.com", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.5.6.7/", true},
      {"http://localhost:9000/x", true},
      {"HTTP://LocalHost", true},
      {"http://[::1]:80", true},
      {"http://user@127.0.0.1:1", true},
      {"http://api.example.com", false},
      {"http://127.0.0.1.evil.com", false},
      {"http://128.0.0.1", false},
      {"http://localhost.evil.com", false},
      {"http://evil.com@", false},
      {"ftp://127.0.0.1", false},
  };
  for (const auto& tc : cases) {
    if (tc.env == nullptr) {
      unsetenv("VALTORRA_API_URL");
    } else {
      setenv("VALTORRA_API_URL", tc.env, 1);
    }
    auto url = BaseURLFromEnv();
    EXPECT_EQ(url.has_value(), tc.ok) << (tc.env ? tc.env : "(unset)");
    if (url) {
      EXPECT_EQ(*url, tc.env ? tc.env : "https://api.valtorra.com");
    }
  }
  unsetenv("VALTORRA_API_URL");
}

// Paging.

TEST_F(ClientTest, ListAllPages) {
  struct Case {
    const char* name;
    int64_t totalPages;  // -1: no meta
    int failOnPage;      // the handler fails on this page; 0: never
    size_t requests;
    bool ok;
  };
  const Case cases[] = {
      {"three pages", 3, 0, 3, true},
      {"no meta", -1, 0, 1, true},
      {"capped at 1000", 5000, 0, 1000, true},
      {"handler fails on page 2", 3, 2, 2, false},
  };
  for (const auto& tc : cases) {
    TestServer s;
    auto cl = New(s.URL(), "k", "ua");
    s.Handle([&](const testing::Recorded&) {
      json extra = json::object();
      if (tc.totalPages >= 0) extra["meta"] = {{"total_pages", tc.totalPages}};
      return Data(json::array({1}), extra);
    });
    int pages = 0;
    Error err = cl->ListAll(ctx, "/v1/servers", {{"per_page", "10"}, {"status", "active"}},
                            [&](const RawJSON&) -> Error {
                              ++pages;
                              return pages == tc.failOnPage ? common::NewError("stop") : nullptr;
                            });
    EXPECT_EQ(err == nullptr, tc.ok) << tc.name;
    auto reqs = s.Requests();
    ASSERT_EQ(reqs.size(), tc.requests) << tc.name;
    for (size_t i = 0; i < std::min<size_t>(reqs.size(), 3); ++i) {
      EXPECT_EQ(reqs[i].query, "page=" + std::to_string(i + 1) + "&per_page=100&status=active");
    }
  }
}

TEST_F(ClientTest, ListAllHandsOverAPageWithoutDataAsEmptyAndKeepsTheCallersQuery) {
  server.Script({Reply{200, R"({"meta": {"total_pages": 1}})"}});
  const Query q = {{"per_page", "10"}};
  bool empty = false;
  ASSERT_EQ(c->ListAll(ctx, "/v1/x", q, [&](const RawJSON& d) {
    empty = d.empty() && d.text.empty();
    return Error();
  }), nullptr);
  EXPECT_TRUE(empty);
  EXPECT_EQ(q.at("per_page"), "10");
  EXPECT_EQ(q.size(), 1u);
}

// Action polling.

TEST_F(ClientTest, WaitActionOutcomes) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    common::Duration limit;
    size_t polls;
    bool hasAction;
    std::string err;  // empty: success
  };
  auto status = [](const char* s) { return Data({{"id", "a/1"}, {"status", s}}); };
  const std::vector<Case> cases = {
      {"done at once", {status("done")}, 30min, 1, true, ""},
      {"done after two", {status("running"), status("queued"), status("done")}, 30min, 3, true,
       ""},
      {"failed",
       {Reply{200, R"({"data": {"status": "failed", "result": {"b": 1,  "a": "disk"}}})"}},
       30min, 1, true, R"(Valtorra API: action a/1 failed: {"b": 1,  "a": "disk"})"},
      {"failed without result", {status("failed")}, 30min, 1, true,
       "Valtorra API: action a/1 failed: "},
      // The JSON parser skips a byte order mark; the result's text must not be lost to it.
      {"failed, the answer led by a byte order mark",
       {Reply{200, "\xEF\xBB\xBF" R"({"data": {"status": "failed", "result": "no disk"}})"}}, 30min, 1,
       true, R"(Valtorra API: action a/1 failed: "no disk")"},
      {"times out", {status("running")}, 30min, 181, true,
       "Valtorra API: action a/1 still running after 30m0s"},
      {"zero limit: one poll", {status("running")}, 0s, 1, true,
       "Valtorra API: action a/1 still running after 0s"},
      {"not found", {Fail(404, {{"code", "not_found"}})}, 30min, 1, false,
       "Valtorra API error 404 not_found: "},
  };
  for (const auto& tc : cases) {
    TestServer s;
    common::FakeClock fake;
    auto cl = New(s.URL(), "vt_test_abc", "ua");
    cl->clock = &fake;
    s.Script(tc.replies);
    auto [action, err] = cl->WaitAction(ctx, "a/1", tc.limit);
    EXPECT_EQ(err ? err->Text() : "", tc.err) << tc.name;
    EXPECT_EQ(action.has_value(), tc.hasAction) << tc.name;
    auto reqs = s.Requests();
    EXPECT_EQ(reqs.size(), tc.polls) << tc.name;
    EXPECT_EQ(reqs.at(0).path, "/v1/actions/a%2F1") << tc.name;
    for (auto w : fake.Sleeps()) EXPECT_EQ(w, common::Duration(10s)) << tc.name;
    EXPECT_EQ(fake.Sleeps().size(), tc.polls - 1) << tc.name;
  }
}

// A retried poll starts from a fresh Action: nothing of the failed answer
// (an id, here, read before the member that did not decode) is kept.
TEST_F(ClientTest, WaitActionKeepsNothingOfAFailedAttempt) {
  server.Script({Data({{"id", "stale"}, {"type", 5}}), Data({{"status", "done"}})});
  auto [action, err] = c->WaitAction(ctx, "a1", 30min);
  ASSERT_EQ(err, nullptr) << err->Text();
  ASSERT_TRUE(action);
  EXPECT_EQ(action->ID, "");
  EXPECT_EQ(action->Status, "done");
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(ClientTest, WaitActionEndsWhenTheContextEnds) {
  Context call = Context::WithCancel(ctx);
  CancelingClock canceling(call);
  c->clock = &canceling;
  server.Script({Data({{"status", "running"}})});
  auto [action, err] = c->WaitAction(call, "x", 30min);
  EXPECT_FALSE(action);
  EXPECT_TRUE(common::IsCanceled(err));
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace client
