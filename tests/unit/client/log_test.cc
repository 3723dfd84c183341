// What the client tells the log: each exchange, each retry wait with its
// reason, each action poll; never the key or the Authorization header.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "internal/client/client.h"
#include "internal/client/http.h"
#include "tests/unit/client/captured_log.h"

namespace client {
namespace {

using nlohmann::json;

// The key the client is built with; Failure also quotes it inside error messages, so the checks at
// the end of each case can tell whether the log ever shows it unmasked.
constexpr const char* kKey = "vt_live_s3cr3t-key-for-the-log-test";

// Answers from a script, one per exchange; a status of 0 is a transport failure.
class ScriptedHTTP : public HTTPClient {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The script is copied into a deque so that Send can hand the answers out in order from the
  // front.
  explicit ScriptedHTTP(std::vector<Answer> answers) : answers_(answers.begin(), answers.end()) {}

  // Each call takes the next answer under the lock: an empty script gives the error "no more
  // answers", a status of 0 gives "connection refused", and anything else becomes a response with
  // that answer's status, body and headers.
  std::expected<HTTPResponse, common::Error> Send(const common::Context&,
                                                  const HTTPRequest&) override {
    std::lock_guard lock(mu_);
    if (answers_.empty()) return std::unexpected(common::NewError("no more answers"));
    Answer a = answers_.front();
    answers_.pop_front();
    if (a.status == 0) return std::unexpected(common::NewError("connection refused"));
    return HTTPResponse{a.status, a.body, a.headers};
  }

 private:
  std::mutex mu_;
  std::deque<Answer> answers_;
};

using testing::CapturedLog;

using Answers = std::vector<ScriptedHTTP::Answer>;

// Wraps the data in a {"data":…} envelope and gives the answer a correlation id header, as a
// successful exchange carries.
ScriptedHTTP::Answer OK(std::string data, std::string correlationID) {
  return {200, R"({"data":)" + data + "}", {{"x-correlation-id", correlationID}}};
}

// Builds an error envelope whose message names kKey and whose correlation_id is in the body, not a
// header; a Retry-After header is added only when retryAfter is not empty.
ScriptedHTTP::Answer Failure(int status, std::string code, std::string correlationID,
                             std::string retryAfter = "") {
  ScriptedHTTP::Answer a{status,
                         R"({"error":{"code":")" + code + R"(","message":"Key )" + kKey +
                             R"( may not.","correlation_id":")" + correlationID + R"("}})",
                         {}};
  if (!retryAfter.empty()) a.headers.emplace_back("retry-after", retryAfter);
  return a;
}

// A client whose transport is the script and whose clock is a fake one; c keeps a raw pointer to
// clock, so the fixture must outlive every use of c.
struct Fixture {
  explicit Fixture(Answers answers) {
    c = New("https://api.example.test/", kKey, "test-agent");
    c->HTTP = std::make_shared<ScriptedHTTP>(std::move(answers));
    c->clock = &clock;
  }
  common::FakeClock clock;
  std::shared_ptr<Client> c;
};

TEST(ClientLog, TellsEachExchangeAndEachRetryWaitWithItsReason) {
  struct Case {
    std::string name;
    std::string method;
    Answers answers;
    // Per exchange: status (0: transport failure), correlation id and, for a
    // failed answer, the error code the line names.
    std::vector<std::tuple<int, std::string, std::string>> exchanges;
    // Per wait: its length and reason.
    std::vector<std::pair<std::string, std::string>> waits;
  };
  // Worked waits: a 503 leads to one 1s wait; a 429 with Retry-After 7 waits 7s and names the
  // asked wait; two transport failures wait 1s and then 2s; a 404 and an unkeyed POST after a 500
  // get no wait.
  const Case cases[] = {
      {"one answer", "GET", {OK("{}", "c-1")}, {{200, "c-1", ""}}, {}},
      {"a 503, then an answer",
       "GET",
       {Failure(503, "unavailable", "c-1"), OK("{}", "c-2")},
       {{503, "c-1", "unavailable"}, {200, "c-2", ""}},
       {{"1s", "HTTP 503 unavailable"}}},
      {"a 429 asking for 7 seconds",
       "GET",
       {Failure(429, "rate_limited", "c-1", "7"), OK("{}", "c-2")},
       {{429, "c-1", "rate_limited"}, {200, "c-2", ""}},
       {{"7s", "HTTP 429 rate_limited, the API asked to wait 7s"}}},
      {"transport failures back off",
       "GET",
       {{0, "", {}}, {0, "", {}}, OK("{}", "c-3")},
       {{0, "", ""}, {0, "", ""}, {200, "c-3", ""}},
       {{"1s", "connection refused"}, {"2s", "connection refused"}}},
      {"a refusal ends at once",
       "GET",
       {Failure(404, "not_found", "c-9")},
       {{404, "c-9", "not_found"}},
       {}},
      {"an answer without an error object names the status",
       "GET",
       {{400, "<html>bad request</html>", {{"x-correlation-id", "c-7"}}}},
       {{400, "c-7", "Bad Request"}},
       {}},
      {"an unkeyed POST is not repeated after a 500",
       "POST",
       {Failure(500, "internal", "c-5")},
       {{500, "c-5", "internal"}},
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Trace captures every level, so each case sees its sent, answered, failed and wait lines.
    CapturedLog log(common::LogLevel::Trace);
    Fixture f(tc.answers);
    // A body is passed only for POST; a GET sends none.
    json body = json::object();
    (void)f.c->Do(common::Context::Background(), tc.method, "/v1/things", {{"page", "2"}},
                  tc.method == "POST" ? &body : nullptr, "", nullptr);

    // Each attempt writes one trace line before sending, then exactly one of the two outcome
    // lines, so sent and answered plus failed must each match the scripted exchanges.
    const auto sent = log.WithMessage("sending an API request");
    const auto answered = log.WithMessage("API exchange");
    const auto failed = log.WithMessage("API exchange failed");
    ASSERT_EQ(sent.size(), tc.exchanges.size());
    ASSERT_EQ(answered.size() + failed.size(), tc.exchanges.size());
    // Separate cursors walk the answered and failed lines in order; the exchange's status picks
    // which list the i-th exchange comes from.
    size_t a = 0, fl = 0;
    for (size_t i = 0; i < tc.exchanges.size(); ++i) {
      EXPECT_EQ(sent[i]["@level"], "trace");
      EXPECT_EQ(sent[i]["attempt"], i + 1);
      const auto& [status, id, code] = tc.exchanges[i];
      const json& e = status == 0 ? failed[fl++] : answered[a++];
      EXPECT_EQ(e["@level"], "debug");
      EXPECT_EQ(e["@module"], "provider");
      EXPECT_EQ(e["method"], tc.method);
      EXPECT_EQ(e["path"], "/v1/things?page=2");
      EXPECT_EQ(e["attempt"], i + 1);
      EXPECT_EQ(e["duration"], "0s");  // the fake clock stands still during an exchange
      if (status == 0) {
        EXPECT_EQ(e["error"], "connection refused");
      } else {
        EXPECT_EQ(e["status"], status);
        EXPECT_EQ(e["correlation_id"], id);
      }
      // The code is treated as decoded when it differs from the status text: for the HTML 400 the
      // expected code is "Bad Request", the same as StatusText(400), so error_message must be
      // present but empty; for decoded codes the key in the message must read [key].
      if (status >= 300) {
        // The API's code and message, with the key it quoted masked.
        const bool decoded = code != StatusText(status);
        EXPECT_EQ(e.value("error_code", "(none)"), code);
        EXPECT_EQ(e.value("error_message", "(none)"), decoded ? "Key [key] may not." : "");
      } else {
        EXPECT_FALSE(e.contains("error_code") || e.contains("error_message")) << e.dump();
      }
    }
    // Waits come between attempts, so the first wait is logged against attempt 2.
    const auto waits = log.WithMessage("waiting before retrying an API request");
    ASSERT_EQ(waits.size(), tc.waits.size());
    for (size_t i = 0; i < waits.size(); ++i) {
      EXPECT_EQ(waits[i]["@level"], "info");
      EXPECT_EQ(waits[i]["attempt"], i + 2);
      EXPECT_EQ(waits[i]["wait"], tc.waits[i].first);
      EXPECT_EQ(waits[i]["reason"], tc.waits[i].second);
    }
    // Neither the key nor a Bearer Authorization value may appear anywhere in the captured output.
    EXPECT_EQ(log.All().find(kKey), std::string::npos) << log.All();
    EXPECT_EQ(log.All().find("Bearer"), std::string::npos) << log.All();
  }
}

// Three poll answers, running, running, done; the elapsed times 0s, 10s and 20s show that the fake
// clock moves on by 10s between polls, and the five-minute limit is written as 5m0s.
TEST(ClientLog, TellsEachPollOfAnAction) {
  CapturedLog log(common::LogLevel::Debug);
  Fixture f({OK(R"({"id":"a-1","type":"purchase","status":"running"})", "c-1"),
             OK(R"({"id":"a-1","type":"purchase","status":"running"})", "c-2"),
             OK(R"({"id":"a-1","type":"purchase","status":"done"})", "c-3")});
  auto [action, err] =
      f.c->WaitAction(common::Context::Background(), "a-1", std::chrono::minutes(5));
  ASSERT_FALSE(err) << err->Text();
  const auto polls = log.WithMessage("polled an action");
  ASSERT_EQ(polls.size(), 3u);
  const char* statuses[] = {"running", "running", "done"};
  const char* elapsed[] = {"0s", "10s", "20s"};
  for (size_t i = 0; i < polls.size(); ++i) {
    EXPECT_EQ(polls[i]["@level"], "debug");
    EXPECT_EQ(polls[i]["action_id"], "a-1");
    EXPECT_EQ(polls[i]["action_type"], "purchase");
    EXPECT_EQ(polls[i]["action_status"], statuses[i]);
    EXPECT_EQ(polls[i]["poll"], i + 1);
    EXPECT_EQ(polls[i]["elapsed"], elapsed[i]);
    EXPECT_EQ(polls[i]["limit"], "5m0s");
  }
  // Request lines are trace level, so a debug-level log holds only the polls and exchanges.
  EXPECT_TRUE(log.WithMessage("sending an API request").empty()) << "trace lines at debug";
}

// The same 503-then-200 exchange at each level: debug keeps the 2 exchange lines and the wait,
// info keeps only the wait, and warn and off keep nothing.
TEST(ClientLog, WritesNothingBelowTheLevelAsked) {
  const std::pair<common::LogLevel, size_t> cases[] = {
      {common::LogLevel::Trace, 5},  // 2 sent, 2 exchanges, 1 wait
      {common::LogLevel::Debug, 3},
      {common::LogLevel::Info, 1},
      {common::LogLevel::Warn, 0},
      {common::LogLevel::Off, 0},
  };
  for (const auto& [level, want] : cases) {
    SCOPED_TRACE(std::string(common::LogLevelName(level)));
    CapturedLog log(level);
    Fixture f({Failure(503, "unavailable", "c-1"), OK("{}", "c-2")});
    (void)f.c->Do(common::Context::Background(), "GET", "/v1/things", {}, nullptr, "", nullptr);
    EXPECT_EQ(log.Entries().size(), want) << log.All();
  }
}

}  // namespace
}  // namespace client
