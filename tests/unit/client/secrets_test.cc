// The API key never reaches a text a user can read, even when an answer quotes
// it: not the error of the call, not the diagnostics the provider makes of that
// error, not the log lines of the exchange.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/clock.h"
#include "internal/client/client.h"
#include "internal/client/decode.h"
#include "internal/provider/helpers.h"
#include "tests/test_keys.h"
#include "tests/unit/client/captured_log.h"
#include "tests/unit/client/test_server.h"

namespace client {
namespace {

using common::Context;
using nlohmann::json;
using testing::CapturedLog;
using testing::Data;
using testing::Fail;
using testing::Reply;
using testing::TestServer;

const std::string& Key() { return testkeys::kUnitLive; }

// One call of the client; returns its error.
using Call = std::function<Error(const Client&)>;

Error Get(const Client& c) {
  auto res = c.Do(Context::Background(), "GET", "/v1/things", {}, nullptr, "", nullptr);
  return res ? nullptr : res.error();
}

Error GetInto(const Client& c) {
  std::map<std::string, int64_t> out;
  auto res = c.Do(Context::Background(), "GET", "/v1/things", {}, nullptr, "", Into(out));
  return res ? nullptr : res.error();
}

Error WaitForAction(const Client& c) {
  return c.WaitAction(Context::Background(), "a-1", std::chrono::minutes(5)).second;
}

TEST(SecretsTest, AKeyQuotedByTheAPIIsMaskedInEveryTextUsersSee) {
  struct Case {
    const char* name;
    Reply reply;
    Call call;
    std::string shown;  // what the error's text shows in the key's place
  };
  const Case cases[] = {
      {"the message of a refused key",
       Fail(403, {{"code", "forbidden"}, {"message", "forbidden: key " + Key() + " is not allowed"}}),
       Get, "forbidden: key [key] is not allowed"},
      {"the error code", Fail(400, {{"code", "bad_" + Key()}, {"message", "m"}}), Get,
       "400 bad_[key]: m"},
      {"the reason in the details",
       Fail(400, {{"code", "invalid"}, {"message", "m"}, {"details", {{"reason", Key() + " revoked"}}}}),
       Get, "(reason: [key] revoked)"},
      {"an address in the details",
       Fail(402, {{"code", "insufficient_credit"},
                  {"details", {{"add_funds_url", "https://my.example/add?key=" + Key()}}}}),
       Get, "Add funds at https://my.example/add?key=[key] and run"},
      {"the correlation id of the envelope",
       Fail(400, {{"code", "x"}, {"message", "m"}, {"correlation_id", "c-" + Key()}}), Get,
       "[correlation_id c-[key]]"},
      {"the correlation id header", Reply{400, "<html></html>", {{"X-Correlation-ID", "c-" + Key()}}},
       Get, "[correlation_id c-[key]]"},
      {"the host a redirect names",
       Reply{302, "", {{"Location", "https://" + Key() + ".example.net/v1/things"}}}, Get,
       "redirects to [key].example.net,"},
      {"a member name in data that does not fit", Data({{Key(), "x"}}), GetInto,
       "cannot read the response: [key]: want"},
      {"the outcome of a failed action",
       Data({{"id", "a-1"}, {"status", "failed"}, {"result", {{"error", "key " + Key()}}}}),
       WaitForAction, R"(failed: {"error":"key [key]"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer server;
    server.Script({tc.reply});
    auto c = New(server.URL(), Key(), "test-agent");
    c->MaxRetries = 0;
    common::FakeClock clock;
    c->clock = &clock;
    CapturedLog log(common::LogLevel::Trace);

    const Error err = tc.call(*c);
    ASSERT_NE(err, nullptr);
    ASSERT_EQ(server.Requests().size(), 1u);
    ASSERT_EQ(server.Requests()[0].Header("Authorization"), "Bearer " + Key());

    // Both ways the provider turns an API error into a diagnostic.
    tfplugin::Diagnostics diags;
    provider::apiError(diags, "Could not read the things", err);
    provider::keyError(diags, err);
    std::vector<std::string> texts = {err->Text(), log.All()};
    for (const auto& d : diags) texts.insert(texts.end(), {d.summary, d.detail});

    EXPECT_NE(err->Text().find(tc.shown), std::string::npos) << err->Text();
    EXPECT_FALSE(log.Entries().empty());
    for (const std::string& text : texts) {
      EXPECT_EQ(text.find(Key()), std::string::npos) << text;
    }
  }
}

// A key the mask itself holds is still masked once per copy, and the masking ends.
TEST(SecretsTest, AKeyInsideTheMaskIsMaskedOncePerCopy) {
  TestServer server;
  server.Script({Fail(400, {{"code", "x"}, {"message", "keep the key"}})});
  auto res = New(server.URL(), "ke", "test-agent")
                 ->Do(Context::Background(), "GET", "/v1/things", {}, nullptr, "", nullptr);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error()->Text(), "Valtorra API error 400 x: [key]ep the [key]y");
}

// The refusal of the key check that the audit found quoted whole in the terminal.
TEST(SecretsTest, ARefusedKeyIsReportedWithTheAPIsWordsButNotTheKey) {
  TestServer server;
  server.Script({Fail(403, {{"code", "forbidden"},
                            {"message", "forbidden: key " + Key() + " is not allowed"},
                            {"correlation_id", "c-1"}})});
  auto c = New(server.URL(), Key(), "test-agent");
  auto res = c->CheckKey(Context::Background());
  ASSERT_FALSE(res);
  tfplugin::Diagnostics diags;
  provider::keyError(diags, res.error());
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].summary, "API key refused");
  EXPECT_EQ(diags[0].detail,
            "The key exists, but the Valtorra API refused it (forbidden: forbidden: key [key] is "
            "not allowed). Check the account and the allowed IP addresses of the key in "
            "MyValtorra. [correlation_id c-1]");
}

}  // namespace
}  // namespace client
