/*
 * Exercises the Emulator end to end over real HTTP: each fixture test starts a fresh emulator,
 * drives it through Send with a bearer key, an optional Idempotency-Key and a JSON body, and
 * checks the status, headers and the data or error envelope. The /_emulator/ admin routes, reached
 * with no key, read and replace state, add faults and prices, and list logged requests, so tests
 * can arrange conditions and then prove that refused or simulated calls left state as it was.
 * Tests that need time to pass install a ManualClock through Options, and the in-flight hook lets
 * a test fire a second request while a first still holds its idempotency key. A last group works
 * below httplib, on raw sockets and /proc/self/fd, to check TCP_NODELAY on accepted connections
 * and the handling of Expect: 100-continue.
 */
#include "tools/emulator/emulator.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "tfplugin/tls_cert.h"

namespace valtorra::emulator {
namespace {

using nlohmann::json;

// Bearer keys used by most calls: kLive acts on the seeded account and is Call's default.
constexpr char kLive[] = "vt_live_demo";
// Writes under this key are expected to answer as if done while leaving the admin state unchanged.
constexpr char kSandbox[] = "vt_test_demo";
// Product 1 on a monthly cycle, the purchase the seeded state accepts with 202 throughout these
// tests.
const std::string kPurchase = R"({"product_id":1,"billing_cycle":"monthly"})";

// A flattened answer, so a lost connection (status 0) can be told apart from any HTTP status.
struct Res {
  int status = 0;  // 0: no answer at all
  json body;
  httplib::Headers headers;

  // First value for the header, or "" when it is absent; tests compare with "" to assert a header
  // was not sent.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  // Data and Code use json::at, which throws when the key is missing, so a success where an error
  // was expected, or the reverse, fails the test instead of reading a null.
  const json& Data() const { return body.at("data"); }
  std::string Code() const { return body.at("error").at("code").get<std::string>(); }
};

// Each call builds its own client, so no connection is shared between calls. An empty key leaves
// out Authorization and an empty idempotency_key leaves out Idempotency-Key, which lets tests
// reach the unauthenticated and non-idempotent paths.
Res Send(const std::string& base, const std::string& method, const std::string& path,
         const std::string& key, const std::string& body, const std::string& idempotency_key) {
  httplib::Client cli(base);
  httplib::Request req;
  req.method = method;
  req.path = path;
  if (!key.empty()) req.headers.emplace("Authorization", "Bearer " + key);
  if (!idempotency_key.empty()) req.headers.emplace("Idempotency-Key", idempotency_key);
  // Content-Type is set even when the body is empty, as for GET and DELETE.
  req.headers.emplace("Content-Type", "application/json");
  req.body = body;
  auto result = cli.send(req);
  Res res;
  // No response at all (transport error or dropped connection): status stays 0, body and headers
  // stay empty.
  if (!result) return res;
  res.status = result->status;
  res.headers = result->headers;
  // Parsed without exceptions: a body that is not JSON becomes a discarded value, and the later
  // is_object or at checks fail on it instead of this parse throwing.
  res.body = json::parse(result->body, nullptr, false);
  return res;
}

class EmulatorTest : public ::testing::Test {
 protected:
  // Most tests run with the emulator's delays turned off; tests that need timing call Start again
  // with their own Options, which replaces the emulator made here.
  void SetUp() override { Start({.no_delays = true}); }

  void Start(Options options) {
    emulator_ = std::make_unique<Emulator>(std::move(options));
    std::string error;
    // A fatal assertion in this void helper returns only from Start, not from the test; the error
    // text Start filled in is printed on failure.
    ASSERT_TRUE(emulator_->Start(&error)) << error;
    // BaseURL is read only after a successful Start; PortOf later parses the port out of it.
    base_ = emulator_->BaseURL();
  }

  // Defaults: the live key, no body and no idempotency key.
  Res Call(const std::string& method, const std::string& path, const std::string& key = kLive,
           const std::string& body = "", const std::string& idempotency_key = "") {
    return Send(base_, method, path, key, body, idempotency_key);
  }

  // Admin routes get no key, and a null body is sent as an empty body. Only the parsed body comes
  // back, so the status is not checked here and a failed admin call shows up in the caller's own
  // checks.
  json Admin(const std::string& method, const std::string& path, const json& body = nullptr) {
    return Call(method, "/_emulator/" + path, "", body.is_null() ? "" : body.dump()).body;
  }

  std::unique_ptr<Emulator> emulator_;
  std::string base_;
};

// The first purchase under key-1 triggers the hook while its key is held; the hook sends the same
// request, which must be refused with 409 and Retry-After 1. After the first completes, the same
// key and body replay the stored answer, and a different body under that key is refused.
TEST_F(EmulatorTest, IdempotencyKeyReplaysTheFirstAnswerAndRefusesWhileInFlight) {
  const double credit = Admin("GET", "state")["account"]["credit"];
  Res during;
  bool asked = false;
  // The hook runs while the first purchase holds its key: a repeat then must wait its turn.
  emulator_->SetInFlightHook([&] {
    // The nested Send may itself reach the hook; asked makes the hook act once so it does not
    // recurse.
    if (asked) return;
    asked = true;
    during = Send(base_, "POST", "/v1/services/purchase", kLive, kPurchase, "key-1");
  });
  const Res first = Call("POST", "/v1/services/purchase", kLive, kPurchase, "key-1");
  // Cleared so later requests do not run a lambda holding references to this test's locals.
  emulator_->SetInFlightHook(nullptr);
  ASSERT_EQ(first.status, 202);
  EXPECT_EQ(during.status, 409);
  EXPECT_EQ(during.Code(), "idempotency_conflict");
  EXPECT_EQ(during.Header("Retry-After"), "1");

  // Same key, same body, after completion: the stored answer is returned whole, byte-equal JSON.
  const Res again = Call("POST", "/v1/services/purchase", kLive, kPurchase, "key-1");
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.body, first.body);
  // Product 2 under key-1 is a different request, so the key counts as reused rather than
  // replayed.
  const std::string other = R"({"product_id":2,"billing_cycle":"monthly"})";
  EXPECT_EQ(Call("POST", "/v1/services/purchase", kLive, other, "key-1").Code(),
            "idempotency_key_reused");

  // Three requests carried key-1 yet one purchase is stored and credit fell by exactly the first
  // answer's amount.
  const json state = Admin("GET", "state");
  EXPECT_EQ(state["purchases"].size(), 1u);
  EXPECT_DOUBLE_EQ(state["account"]["credit"].get<double>(),
                   credit - first.Data()["amount"].get<double>());
  // dump() of the numeric service_id gives the path segment; with delays off the server already
  // exists and runs.
  const Res server = Call("GET", "/v1/servers/" + first.Data()["service_id"].dump());
  EXPECT_EQ(server.status, 200);
  EXPECT_EQ(server.Data()["power_state"], "running");
}

// A drop fault closes the connection after the purchase was carried out, so the client sees status
// 0 while state already holds one purchase. The retry under the same key must replay, say so in
// Idempotent-Replayed, and name the same service.
TEST_F(EmulatorTest, DroppedConnectionAfterThePurchaseBuysOnce) {
  Admin("POST", "faults", {{"method", "POST"}, {"path", "/v1/services/purchase"}, {"drop", true}});
  const Res lost = Call("POST", "/v1/services/purchase", kLive, kPurchase, "key-2");
  EXPECT_EQ(lost.status, 0) << "the client should see a transport error";
  // The purchase happened although its answer never arrived.
  ASSERT_EQ(Admin("GET", "state")["purchases"].size(), 1u);

  const Res retry = Call("POST", "/v1/services/purchase", kLive, kPurchase, "key-2");
  ASSERT_EQ(retry.status, 202);
  EXPECT_EQ(retry.Header("Idempotent-Replayed"), "true");
  const json state = Admin("GET", "state");
  EXPECT_EQ(state["purchases"].size(), 1u);
  EXPECT_EQ(retry.Data()["service_id"], state["purchases"][0]["service_id"]);
  // The log holds just the two purchase requests, so the admin calls made in between are expected
  // not to appear in it.
  EXPECT_EQ(Admin("GET", "requests").size(), 2u);
}

TEST_F(EmulatorTest, FaultSkipsMatchingRequestsAndTheLogNamesIt) {
  // The third read of the server is refused; the first two, and other paths, pass by.
  const json fault = Admin("POST", "faults",
                           {{"method", "GET"},
                            {"path", "/v1/servers/1001"},
                            {"skip", 2},
                            {"status", 503},
                            {"code", "unavailable"}});
  // The fault's answer echoes its fields, skip included, and carries the id the log refers to.
  EXPECT_EQ(fault["skip"], 2);
  EXPECT_EQ(Call("GET", "/v1/servers/1001").status, 200);
  // A longer path under the same prefix does not match, so it neither counts toward skip nor meets
  // the fault.
  EXPECT_EQ(Call("GET", "/v1/servers/1001/timezone").status, 200);
  EXPECT_EQ(Call("GET", "/v1/servers/1001").status, 200);
  // Third matching read, after two skipped: the fault answers it with 503.
  EXPECT_EQ(Call("GET", "/v1/servers/1001").status, 503);
  // The fault fires once and is then removed, so the next read passes and the fault list ends
  // empty.
  EXPECT_EQ(Call("GET", "/v1/servers/1001").status, 200);
  const json log = Admin("GET", "requests");
  ASSERT_EQ(log.size(), 5u);
  // Each log entry names the fault that answered it by id, or 0. Index 3 is the fourth request
  // overall, the third GET of /v1/servers/1001.
  for (size_t i = 0; i < log.size(); ++i)
    EXPECT_EQ(log[i]["fault"], i == 3 ? fault["id"] : json(0)) << i;
  EXPECT_TRUE(Admin("GET", "faults").empty());
}

// A clock the test moves and the emulator reads on its own threads.
struct ManualClock {
  // Atomic because the test thread stores while emulator threads load; {} starts it at the zero
  // time_point.
  std::atomic<std::chrono::steady_clock::time_point> now{};
  // Only the test thread advances the clock, so the separate load and store meet no other writer.
  void Advance(std::chrono::seconds by) { now.store(now.load() + by); }
};

// With delays on, provisioning runs on clock time: right after purchase the server is 404, at 5 s
// it exists with power_state unknown, and at 8 s it is active and running and the purchase's
// action is done.
TEST_F(EmulatorTest, ProvisioningFollowsTheClock) {
  auto clock = std::make_shared<ManualClock>();
  // Replaces the SetUp emulator; the lambda holds the shared_ptr, so the clock lives as long as
  // the emulator keeps the function.
  Start({.clock = [clock] { return clock->now.load(); }});
  const Res bought = Call("POST", "/v1/services/purchase", kLive, kPurchase, "key-3");
  ASSERT_EQ(bought.status, 202);
  const std::string server = "/v1/servers/" + bought.Data()["service_id"].dump();
  // The manual clock has not moved, so nothing is provisioned yet.
  EXPECT_EQ(Call("GET", server).status, 404);
  clock->Advance(std::chrono::seconds(5));
  EXPECT_EQ(Call("GET", server).Data()["power_state"], "unknown");
  clock->Advance(std::chrono::seconds(3));
  const Res ready = Call("GET", server);
  EXPECT_EQ(ready.Data()["status"], "active");
  EXPECT_EQ(ready.Data()["power_state"], "running");
  EXPECT_EQ(Call("GET", "/v1/actions/" + bought.Data()["action_id"].get<std::string>())
                .Data()["status"],
            "done");
}

TEST_F(EmulatorTest, AvailabilityIsLimitedPerKeyAndMinute) {
  auto clock = std::make_shared<ManualClock>();
  // Delays stay off, but the rate window still reads the manual clock, so the test controls when
  // the minute ends.
  Start({.no_delays = true, .clock = [clock] { return clock->now.load(); }});
  const std::string query = "/v1/domains/availability?domain=free-name.com";
  // Thirty checks within the minute all pass; the thirty-first below is refused.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Call("GET", query).status, 200) << i;
  const Res limited = Call("GET", query);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Code(), "rate_limited");
  EXPECT_EQ(limited.Header("Retry-After"), "60");
  // A different key has its own count, so it passes while kLive is limited.
  EXPECT_EQ(Call("GET", query, "vt_live_readonly").status, 200) << "another key has its own count";
  // Sixty seconds later the window for kLive has rolled over and it is answered again.
  clock->Advance(std::chrono::seconds(60));
  const Res again = Call("GET", query);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.Data()["domain"], "free-name.com");
  EXPECT_EQ(again.Data()["available"], true);
  // example.com is taken, so it reads as registered rather than available.
  EXPECT_EQ(Call("GET", "/v1/domains/availability?domain=example.com").Data()["status"],
            "registered");
}

TEST_F(EmulatorTest, DnsRecordsComeBackInTheApiSpelling) {
  // Records come back in a normalised form: names and hostnames lowercased, relative names joined
  // to the zone with a trailing dot, @ as the apex, types uppercased, TXT quoted, CNAME and MX
  // targets made absolute, AAAA compressed (2001:0db8:…:0001 becomes 2001:db8::1), and SRV spacing
  // collapsed with no dot added.
  struct Case {
    json input;
    std::string name, type, value;
  } cases[] = {
      {{{"name", "Blog"}, {"type", "cname"}, {"value", "WWW.Example.COM"}},
       "blog.example.com.", "CNAME", "www.example.com."},
      {{{"name", "@"}, {"type", "TXT"}, {"value", "hello world"}}, "example.com.", "TXT",
       "\"hello world\""},
      {{{"name", "Mail.Example.com."}, {"type", "MX"}, {"value", "MX1.Example.net."},
        {"priority", 5}},
       "mail.example.com.", "MX", "mx1.example.net."},
      {{{"name", "v6"}, {"type", "AAAA"}, {"value", "2001:0db8:0000:0000:0000:0000:0000:0001"}},
       "v6.example.com.", "AAAA", "2001:db8::1"},
      {{{"name", "_sip._tcp"}, {"type", "SRV"}, {"value", " 10  5060 SIP.Example.com "}},
       "_sip._tcp.example.com.", "SRV", "10 5060 sip.example.com"},
  };
  for (const Case& c : cases) {
    json input = c.input;
    // Every case gets ttl 3600 so only the fields under test vary.
    input["ttl"] = 3600;
    const Res made = Call("POST", "/v1/domains/example.com/dns", kLive, input.dump());
    ASSERT_EQ(made.status, 201) << input << made.body;
    EXPECT_EQ(made.Data()["name"], c.name) << input;
    EXPECT_EQ(made.Data()["type"], c.type) << input;
    EXPECT_EQ(made.Data()["value"], c.value) << input;
  }
  // An A value with three parts is not an IPv4 address and fails validation with 422.
  EXPECT_EQ(Call("POST", "/v1/domains/example.com/dns", kLive,
                 R"({"name":"x","type":"A","value":"1.2.3","ttl":3600})")
                .status,
            422);
}

// Changing only the TTL keeps the id; changing the value issues a new id and the old one is gone,
// so deleting it is 404. Some seeded records refuse change: one is read only, and records and
// nameservers of example.net are refused with account_email_domain.
TEST_F(EmulatorTest, DnsChangesOfContentGiveNewIds) {
  const std::string zone = "/v1/domains/example.com/dns";
  // Builds an A record for "api" with the given value and ttl and priority 0.
  auto record = [](const std::string& value, int ttl) {
    return json{{"name", "api"}, {"type", "A"}, {"value", value}, {"ttl", ttl}, {"priority", 0}}
        .dump();
  };
  const Res made = Call("POST", zone, kLive, record("203.0.113.50", 3600));
  ASSERT_EQ(made.status, 201);
  const std::string id = made.Data()["id"];

  const Res ttl = Call("PUT", zone + "/" + id, kLive, record("203.0.113.50", 600));
  EXPECT_EQ(ttl.Data()["id"], id) << "a new time to live alone keeps the id";

  // The value changes from .50 to .51, so the record counts as new content.
  const Res moved = Call("PUT", zone + "/" + id, kLive, record("203.0.113.51", 600));
  ASSERT_EQ(moved.status, 200);
  const std::string new_id = moved.Data()["id"];
  EXPECT_NE(new_id, id);
  std::set<std::string> ids;
  const Res listed = Call("GET", zone);
  for (const json& r : listed.Data()) ids.insert(r["id"].get<std::string>());
  EXPECT_TRUE(ids.count(new_id) && !ids.count(id));
  // The old id no longer exists.
  EXPECT_EQ(Call("DELETE", zone + "/" + id).status, 404);

  // A seeded record in example.com that refuses deletion.
  EXPECT_EQ(Call("DELETE", zone + "/a1c0e5f600000001").Code(), "record_read_only");
  EXPECT_EQ(Call("DELETE", "/v1/domains/example.net/dns/b2d1e5f600000004").Code(),
            "account_email_domain");
  EXPECT_EQ(Call("PUT", "/v1/domains/example.net/nameservers", kLive,
                 R"({"nameservers":["ns1.other.example","ns2.other.example"]})")
                .Code(),
            "account_email_domain");
  // The current id deletes normally.
  EXPECT_EQ(Call("DELETE", zone + "/" + new_id).status, 200);
}

// Priority is part of a record's content: a priority-only update gets a new id, priority 10 is
// then free for a new record, and adding a second MX with the same name, value and priority 20 is
// a duplicate answered 409 record_exists.
TEST_F(EmulatorTest, DnsDuplicatesCountPriorityAndNotTheRecordChanged) {
  const std::string zone = "/v1/domains/example.com/dns";
  // An MX record for relay pointing at mx.example.net, differing only in priority.
  auto mx = [](int priority) {
    return json{{"name", "relay"}, {"type", "MX"}, {"value", "mx.example.net"},
                {"ttl", 3600}, {"priority", priority}}
        .dump();
  };
  const Res made = Call("POST", zone, kLive, mx(10));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.Data()["id"];

  const Res moved = Call("PUT", zone + "/" + id, kLive, mx(20));
  ASSERT_EQ(moved.status, 200) << "a priority-only update is its own record: " << moved.body;
  EXPECT_NE(moved.Data()["id"], id);
  EXPECT_EQ(moved.Data()["priority"], 20);

  EXPECT_EQ(Call("POST", zone, kLive, mx(10)).status, 201) << "another priority, another record";
  const Res twin = Call("POST", zone, kLive, mx(20));
  EXPECT_EQ(twin.status, 409);
  EXPECT_EQ(twin.Code(), "record_exists");
}

// Every write under the sandbox key answers 2xx with X-API-Simulated true and X-API-Mode test, and
// where its data carries a simulated field it is true; afterwards the admin state equals the
// snapshot taken before.
TEST_F(EmulatorTest, SandboxWritesChangeNothingAndAreMarkedSimulated) {
  const json before = Admin("GET", "state");
  struct Write {
    std::string method, path, body, idempotency_key;
  } writes[] = {
      {"POST", "/v1/services/purchase", kPurchase, "key-4"},
      {"POST", "/v1/servers/1001/stop", "", "key-5"},
      {"PUT", "/v1/servers/1001/timezone", R"({"timezone":"UTC"})", ""},
      {"PUT", "/v1/servers/1001/reverse-dns",
       R"({"records":[{"ip":"203.0.113.11","hostname":"x.example.com"}]})", ""},
      {"POST", "/v1/domains/register", R"({"domain":"new-name.com","years":1})", "key-6"},
      {"PUT", "/v1/domains/example.com/lock", R"({"locked":false})", ""},
      {"POST", "/v1/domains/example.com/dns",
       R"({"name":"a","type":"A","value":"203.0.113.7","ttl":3600,"priority":0})", ""},
      {"DELETE", "/v1/domains/example.com/dns/a1c0e5f600000004", "", ""},
  };
  // The writes cover purchase, power, timezone, reverse DNS, domain registration, lock and DNS
  // create and delete, with idempotency keys where the routes take them.
  for (const Write& w : writes) {
    const Res res = Call(w.method, w.path, kSandbox, w.body, w.idempotency_key);
    EXPECT_LT(res.status, 300) << w.path << res.body;
    EXPECT_EQ(res.Header("X-API-Simulated"), "true") << w.path;
    EXPECT_EQ(res.Header("X-API-Mode"), "test") << w.path;
    // Not every write's data has a simulated field, so it is checked only where present on a
    // successful answer.
    if (res.status < 300 && res.Data().contains("simulated")) {
      EXPECT_EQ(res.Data()["simulated"], true) << w.path;
    }
  }
  EXPECT_EQ(Admin("GET", "state"), before);
  // The token endpoint reports that writes under this key are simulated.
  EXPECT_EQ(Call("GET", "/v1/token", kSandbox).Data()["writes_simulated"], true);
  // Reads under the sandbox key carry no simulated marker.
  EXPECT_EQ(Call("GET", "/v1/servers/1001", kSandbox).Header("X-API-Simulated"), "");
}

// Five seeded products: per_page 2 gives 3 pages (2, 2, 1), so page 3 holds one item. A page past
// the end is 200 with no items, while per_page 101 and page 0 are out of range and get 422.
TEST_F(EmulatorTest, ListsArePagedWithMeta) {
  struct Case {
    std::string path;
    int status;
    int64_t total, total_pages;
    size_t items;
  } cases[] = {
      {"/v1/catalog/products?per_page=2&page=3", 200, 5, 3, 1},
      {"/v1/catalog/products", 200, 5, 1, 5},
      {"/v1/servers?per_page=1", 200, 2, 2, 1},
      {"/v1/servers?status=active", 200, 1, 1, 1},
      {"/v1/catalog/tlds?extension=.com", 200, 1, 1, 1},
      {"/v1/catalog/tlds?extension=com", 200, 0, 0, 0},  // the leading dot is the caller's
      {"/v1/servers?page=9", 200, 2, 1, 0},
      {"/v1/servers?per_page=101", 422, 0, 0, 0},
      {"/v1/servers?page=0", 422, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const Res res = Call("GET", c.path);
    ASSERT_EQ(res.status, c.status) << c.path;
    // Error answers have no meta to check.
    if (c.status != 200) continue;
    EXPECT_EQ(res.body["meta"]["total"], c.total) << c.path;
    EXPECT_EQ(res.body["meta"]["total_pages"], c.total_pages) << c.path;
    EXPECT_EQ(res.Data().size(), c.items) << c.path;
  }
  // Servers list newest first, with 1001 at the head.
  EXPECT_EQ(Call("GET", "/v1/servers").Data()[0]["id"], 1001) << "newest first";
}

// Keys are checked before the handler: unknown and revoked keys get 401, an IP-locked key 403, a
// missing scope 403 insufficient_scope, a spending limit 403. Every answer, error or not, gets a
// distinct X-Correlation-ID, and error envelopes repeat it.
TEST_F(EmulatorTest, KeysAreCheckedBeforeAnyWork) {
  struct Case {
    std::string key, method, path;
    int status;
    std::string code;
  } cases[] = {
      {"", "GET", "/v1/token", 401, "unauthorized"},
      {"vt_live_nonsense", "GET", "/v1/servers", 401, "unauthorized"},
      {"vt_live_revoked", "GET", "/v1/servers", 401, "unauthorized"},
      {"vt_live_iplocked", "GET", "/v1/servers", 403, "ip_not_allowed"},
      {"vt_live_novpswrite", "POST", "/v1/servers/1001/stop", 403, "insufficient_scope"},
      {"vt_live_readonly", "POST", "/v1/domains/example.com/dns", 403, "insufficient_scope"},
      {"vt_live_poor", "POST", "/v1/services/purchase", 403, "spending_limit_exceeded"},
      {"vt_live_readonly", "GET", "/v1/servers", 200, ""},
  };
  std::set<std::string> correlation_ids;
  for (const Case& c : cases) {
    // Every POST sends the purchase body, the stop and DNS routes too; the expected 403s show the
    // key fails before any body is read.
    const Res res = Call(c.method, c.path, c.key, c.method == "POST" ? kPurchase : "");
    EXPECT_EQ(res.status, c.status) << c.key << " " << c.path;
    if (!c.code.empty()) {
      EXPECT_EQ(res.Code(), c.code) << c.key;
      EXPECT_EQ(res.body["error"]["correlation_id"], res.Header("X-Correlation-ID"));
    }
    // The success case's id joins the set too.
    correlation_ids.insert(res.Header("X-Correlation-ID"));
  }
  // Eight cases and eight distinct ids, so no id repeats between answers.
  EXPECT_EQ(correlation_ids.size(), std::size(cases));
  // The scope error names the scope the key lacks.
  EXPECT_NE(Call("POST", "/v1/servers/1001/stop", "vt_live_novpswrite")
                .body["error"]["message"]
                .get<std::string>()
                .find("vps:write"),
            std::string::npos);
  // The refused stop must leave the server running.
  EXPECT_EQ(Admin("GET", "state")["servers"][1]["power_state"], "running");

  // With credit set to 1.0 the purchase passes the key checks but fails for funds: 402 with a
  // non-empty add_funds_url, and the credit stays 1.0.
  json state = Admin("GET", "state");
  state["account"]["credit"] = 1.0;
  Admin("PUT", "state", state);
  const Res poor = Call("POST", "/v1/services/purchase", kLive, kPurchase);
  EXPECT_EQ(poor.status, 402);
  EXPECT_EQ(poor.Code(), "insufficient_credit");
  EXPECT_FALSE(poor.body["error"]["details"]["add_funds_url"].get<std::string>().empty());
  EXPECT_EQ(Admin("GET", "state")["account"]["credit"], 1.0);
}

// Names and paths are taken exactly as sent, as the API takes them, so that a client which forgets
// to normalise a name or builds a path badly is caught here rather than in production.
TEST_F(EmulatorTest, TakesNamesAndPathsAsSent) {
  // Case differences, spaces, doubled or trailing slashes are not cleaned up: each fails as not
  // found or invalid_domain.
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  } cases[] = {
      {"GET", "/v1/domains/example.com", "", 200, ""},
      {"GET", "/v1/domains/Example.COM", "", 404, "not_found"},
      {"GET", "/v1/domains/%20example.com", "", 404, "not_found"},
      {"GET", "/v1/domains/example.com/dns", "", 200, ""},
      {"GET", "/v1/domains/example.com//dns", "", 404, "not_found"},
      {"GET", "/v1//servers", "", 404, "not_found"},
      {"GET", "/v1/servers/", "", 404, "not_found"},
      {"GET", "/v1/domains/availability?domain=free-name.com", "", 200, ""},
      {"GET", "/v1/domains/availability?domain=Free-Name.com", "", 422, "invalid_domain"},
      {"GET", "/v1/domains/availability?domain=%20free-name.com", "", 422, "invalid_domain"},
      {"POST", "/v1/domains/register", R"({"domain":"New-Name.com","years":1})", 422,
       "invalid_domain"},
      {"POST", "/v1/domains/register", R"({"domain":"new-name.com ","years":1})", 422,
       "invalid_domain"},
  };
  for (const Case& c : cases) {
    // Register cases share key-7; none of them may create a registration.
    const Res res = Call(c.method, c.path, kLive, c.body, c.method == "POST" ? "key-7" : "");
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << c.body;
    // The code is read only when the status matched, so a wrong status is reported once instead of
    // also failing on a missing error.
    if (!c.code.empty() && res.status == c.status) {
      EXPECT_EQ(res.Code(), c.code) << c.path;
    }
  }
  // No register attempt succeeded.
  EXPECT_EQ(Admin("GET", "state")["registrations"].size(), 0u);
}

// Each bad purchase body gets an error envelope: broken syntax, a non-object and a number too
// large for a double are 400 invalid_json; a wrong type or missing field is 422 validation_failed;
// then option, cycle and product checks each have their own code. The last body is 2 << 20 =
// 2,097,152 spaces, answered 413.
TEST_F(EmulatorTest, MalformedRequestsGetAnErrorEnvelope) {
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {"{bad", 400, "invalid_json"},
      {"[1,2]", 400, "invalid_json"},
      {"\"\xff\xfe\"", 400, "invalid_json"},
      {R"({"product_id":"1","billing_cycle":"monthly"})", 422, "validation_failed"},
      {R"({"product_id":1})", 422, "validation_failed"},
      {R"({"product_id":1e400,"billing_cycle":"monthly"})", 400, "invalid_json"},
      {R"({"product_id":1,"billing_cycle":"monthly","config_options":[1]})", 422,
       "validation_failed"},
      {R"({"product_id":1,"billing_cycle":"monthly","config_options":{"10":"x"}})", 422,
       "invalid_config_option"},
      {R"({"product_id":1,"billing_cycle":"weekly"})", 422, "invalid_billing_cycle"},
      {R"({"product_id":5,"billing_cycle":"monthly"})", 422, "not_purchasable"},
      {R"({"product_id":4,"billing_cycle":"monthly"})", 422, "not_a_vps"},
      {std::string(2 << 20, ' '), 413, "payload_too_large"},
  };
  for (const Case& c : cases) {
    const Res res = Call("POST", "/v1/services/purchase", kLive, c.body);
    EXPECT_EQ(res.status, c.status) << c.body.substr(0, 80);
    // Every refusal must still be a JSON object so Code can read it.
    ASSERT_TRUE(res.body.is_object()) << c.body.substr(0, 80);
    EXPECT_EQ(res.Code(), c.code) << c.body.substr(0, 80);
  }
  // An address the emulator does not accept for server 1001 is refused as invalid_ip.
  EXPECT_EQ(Call("PUT", "/v1/servers/1001/reverse-dns", kLive,
                 R"({"records":[{"ip":"192.0.2.1","hostname":"x.example.com"}]})")
                .Code(),
            "invalid_ip");
  // This one-entry nameserver list is refused with invalid_nameservers.
  EXPECT_EQ(Call("PUT", "/v1/domains/example.com/nameservers", kLive, R"({"nameservers":["a.b"]})")
                .Code(),
            "invalid_nameservers");
  // None of the bad bodies created a purchase.
  EXPECT_EQ(Admin("GET", "state")["purchases"].size(), 0u);
}

// What the emulator and its seed say of a name: the extension is the longest suffix on sale, a
// name under a registered one is taken, and only one label under the extension can be free.
TEST_F(EmulatorTest, AvailabilityReadsTheLongestExtensionOnSaleAndNamesUnderOthers) {
  // Adds .uk and .co.uk so the longest-suffix rule can be seen: shop.co.uk takes .co.uk at 5.0,
  // not .uk at 6.0.
  json state = Admin("GET", "state");
  state["tlds"].push_back({{"extension", ".uk"}, {"register_prices", {{"1", 6.0}}}});
  state["tlds"].push_back({{"extension", ".co.uk"}, {"register_prices", {{"1", 5.0}}}});
  Admin("PUT", "state", state);
  struct Case {
    std::string domain;
    int status;
    std::string want;  // the answer's status, or the error code
    std::string extension;
  } cases[] = {
      {"shop.co.uk", 200, "available", ".co.uk"},
      {"shop.uk", 200, "available", ".uk"},
      {"a.shop.co.uk", 200, "unknown", ".co.uk"},
      {"free-name.com", 200, "available", ".com"},
      {"www.example.com", 200, "registered", ".com"},  // the account's own domain
      {"a.www.example.com", 200, "registered", ".com"},
      {"www.taken.dev", 200, "registered", ".dev"},  // registered elsewhere
      {"a.b.c.dev", 200, "unknown", ".dev"},
      {"name.zz", 200, "unknown", ".zz"},
      {"-lead.com", 422, "invalid_domain", ""},
      {"lead-.com", 422, "invalid_domain", ""},
      {"a.-b.com", 422, "invalid_domain", ""},
      {"mid-dle.com", 200, "available", ".com"},
  };
  // Successful answers are checked for status, the available flag and the extension; refusals for
  // their code.
  for (const Case& c : cases) {
    const Res res = Call("GET", "/v1/domains/availability?domain=" + c.domain);
    ASSERT_EQ(res.status, c.status) << c.domain;
    if (c.status != 200) {
      EXPECT_EQ(res.Code(), c.want) << c.domain;
      continue;
    }
    EXPECT_EQ(res.Data()["status"], c.want) << c.domain;
    EXPECT_EQ(res.Data()["available"], c.want == "available") << c.domain;
    EXPECT_EQ(res.Data()["extension"], c.extension) << c.domain;
  }
  // The price follows the longer extension, 5.0.
  EXPECT_EQ(Call("GET", "/v1/domains/availability?domain=shop.co.uk").Data()["one_year_price"]
                                                                          ["register"],
            5.0);

  // Registration reads names the same way.
  EXPECT_EQ(Call("POST", "/v1/domains/register", kLive, R"({"domain":"www.example.com"})", "r1")
                .Code(),
            "invalid_domain");
  // A label starting with a hyphen is refused at registration too.
  EXPECT_EQ(Call("POST", "/v1/domains/register", kLive, R"({"domain":"-lead.com"})", "r2").Code(),
            "invalid_domain");
  // Registration also picks .co.uk and charges its 5.0, after which availability reads registered.
  const Res couk = Call("POST", "/v1/domains/register", kLive, R"({"domain":"shop.co.uk"})", "r3");
  ASSERT_EQ(couk.status, 202) << couk.body;
  EXPECT_EQ(couk.Data()["amount"], 5.0);
  EXPECT_EQ(Call("GET", "/v1/domains/availability?domain=shop.co.uk").Data()["status"],
            "registered");
}

// Currency codes are compared as sent, as a strict API compares them.
TEST_F(EmulatorTest, CurrencyCodesAreComparedExactly) {
  // An empty currency falls back to EUR; only exact uppercase codes the emulator knows pass, so
  // lowercase or mixed case and unknown codes get 422.
  struct Case {
    std::string currency;
    int status;
    std::string answered;  // the currency of the prices, or the error code
  } cases[] = {
      {"", 200, "EUR"},    {"EUR", 200, "EUR"},   {"USD", 200, "USD"},
      {"GBP", 200, "GBP"}, {"usd", 422, "invalid_currency"}, {"Gbp", 422, "invalid_currency"},
      {"eur", 422, "invalid_currency"}, {"XYZ", 422, "invalid_currency"},
  };
  for (const Case& c : cases) {
    // Three routes that take currency: one product, the extension list and an availability check.
    for (const std::string path : {"/v1/catalog/products/1", "/v1/catalog/tlds",
                                   "/v1/domains/availability?domain=free-name.com"}) {
      // The availability path already has a query, so currency is joined with & there and with ?
      // elsewhere.
      const std::string sep = path.find('?') == std::string::npos ? "?" : "&";
      const Res res = Call("GET", c.currency.empty() ? path : path + sep + "currency=" + c.currency);
      ASSERT_EQ(res.status, c.status) << path << " " << c.currency;
      if (c.status != 200) {
        EXPECT_EQ(res.Code(), c.answered) << path << " " << c.currency;
        continue;
      }
      const json& data = res.Data();
      // Lists are checked on their first item.
      EXPECT_EQ((data.is_array() ? data[0] : data)["currency"], c.answered) << path;
    }
  }
}

// Prices kept to more decimals than cents: the catalogue shows each rounded, a purchase charges
// its rounded total (5.994 + 1.004 = 6.998, 7.00, where the shown prices add up to 6.99); a
// registration charges its extension's unlisted fee on top of the listed price.
TEST_F(EmulatorTest, PricesWithMoreDecimalsShowRoundedAndChargeTheRoundedTotal) {
  // Override prices: product 1 monthly at 5.994, choice 122 monthly at 1.004, and a 0.18 register
  // fee on .dev.
  const json skew = json::array({{{"product_id", 1}, {"billing_cycle", "monthly"}, {"price", 5.994}},
                                 {{"product_id", 1}, {"choice_id", 122}, {"monthly_price", 1.004}},
                                 {{"extension", ".dev"}, {"register_fee", 0.18}}});
  // Sent directly instead of through Admin so the status can be checked.
  ASSERT_EQ(Call("PUT", "/_emulator/prices", "", skew.dump()).status, 200);

  const json product = Call("GET", "/v1/catalog/products/1").Data();
  EXPECT_EQ(product["billing_cycles"][0]["billing_cycle"], "monthly");
  EXPECT_EQ(product["billing_cycles"][0]["price"], 5.99);
  // Option index 2, choice index 1 is the choice 122 priced above; 1.004 shows as 1.00.
  const json& backups = product["config_options"][2]["choices"][1];
  ASSERT_EQ(backups["id"], 122);
  EXPECT_EQ(backups["prices"][0]["price"], 1.00);
  const json dev = Call("GET", "/v1/catalog/tlds?extension=.dev").Data()[0];
  // The listed one-year .dev price, which leaves out the fee.
  const double listed = dev["register"]["1"];

  const double credit = Admin("GET", "state")["account"]["credit"];
  // Option 12 set to choice 122: 5.994 + 1.004 = 6.998, charged as 7.00, not the 6.99 the shown
  // prices add to.
  const Res bought = Call("POST", "/v1/services/purchase", kLive,
                          R"({"product_id":1,"billing_cycle":"monthly","config_options":{"12":122}})");
  ASSERT_EQ(bought.status, 202);
  EXPECT_EQ(bought.Data()["amount"], 7.00);
  const Res registered =
      Call("POST", "/v1/domains/register", kLive, R"({"domain":"skewed-price.dev"})");
  ASSERT_EQ(registered.status, 202);
  const double fee_charged = registered.Data()["amount"];
  // The charge is the listed price plus the 0.18 fee.
  EXPECT_NEAR(fee_charged, listed + 0.18, 1e-9);
  const json state = Admin("GET", "state");
  EXPECT_EQ(state["purchases"][0]["amount"], 7.00);
  EXPECT_EQ(state["registrations"][0]["amount"], fee_charged);
  EXPECT_NEAR(state["account"]["credit"].get<double>(), credit - 7.00 - fee_charged, 1e-9);

  // All or nothing: an entry naming nothing refuses the list, the entry before it included.
  const json bad = json::array({{{"product_id", 1}, {"billing_cycle", "monthly"}, {"price", 1}},
                                {{"product_id", 1}, {"choice_id", 999}, {"monthly_price", 1}}});
  // Choice 999 does not exist, so the whole list is refused, the valid first entry too, and the
  // earlier 5.99 stays.
  EXPECT_EQ(Call("PUT", "/_emulator/prices", "", bad.dump()).status, 400);
  EXPECT_EQ(Call("GET", "/v1/catalog/products/1").Data()["billing_cycles"][0]["price"], 5.99);
  // Each is refused with 400: an extension not on sale, an unknown cycle, a negative fee, and an
  // object instead of an array.
  for (const json& wrong : {json::array({{{"extension", ".zz"}, {"register_fee", 1}}}),
                            json::array({{{"product_id", 1}, {"billing_cycle", "weekly"}}}),
                            json::array({{{"extension", ".dev"}, {"register_fee", -1}}}),
                            json{{"product_id", 1}}}) {
    EXPECT_EQ(Call("PUT", "/_emulator/prices", "", wrong.dump()).status, 400) << wrong;
  }
}

// The port of an address such as "http://127.0.0.1:40123".
int PortOf(const std::string& base) { return std::stoi(base.substr(base.rfind(':') + 1)); }

// Local port of a socket in host order, IPv4 or IPv6; -1 when getsockname fails or the family is
// another.
int LocalPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// The sockets of this process that `port` accepted (bound to it and connected to a peer), each
// with its TCP_NODELAY setting.
std::vector<int> AcceptedNoDelay(int port) {
  std::vector<int> out;
  // Open descriptors are listed through /proc, which exists on Linux; the emulator's accepted
  // sockets live in this same process.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return out;
  while (const dirent* entry = readdir(dir)) {
    // "." and ".." give atoi 0, so they are skipped with stdin, stdout and stderr by fd <= 2.
    const int fd = std::atoi(entry->d_name);
    struct stat info;
    // The directory's own descriptor is skipped, along with anything that is not a socket.
    if (fd <= 2 || fd == dirfd(dir) || fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    // Port plus peer picks accepted connections: the listening socket shares the port but has no
    // peer, and client sockets have another local port.
    if (LocalPort(fd) != port ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    int on = 0;
    socklen_t len = sizeof on;
    // Nonzero means TCP_NODELAY is set on that socket.
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0) out.push_back(on);
  }
  closedir(dir);
  return out;
}

// Without TCP_NODELAY each answer waits on Nagle's algorithm and the client's delayed ACK, some
// 40 ms an exchange; it must hold for every connection the emulator accepts, over HTTPS too.
TEST(EmulatorConnectionTest, EveryAcceptedConnectionSendsWithoutDelay) {
  // A generated certificate and key, written to a per-process temp directory, let the same check
  // run over HTTPS.
  const auto identity = tfplugin::transport::GenerateTlsIdentity();
  ASSERT_TRUE(identity.has_value());
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("emulator_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cert.pem") << identity->cert_pem;
  std::ofstream(dir / "key.pem") << tfplugin::transport::PrivateKeyPem(*identity);
  // Same check over plain HTTP and then over TLS, with a fresh emulator each time.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    Options options{.no_delays = true};
    if (tls) {
      options.tls_cert = (dir / "cert.pem").string();
      options.tls_key = (dir / "key.pem").string();
    }
    Emulator emulator(options);
    std::string error;
    ASSERT_TRUE(emulator.Start(&error)) << error;
    httplib::Client cli(emulator.BaseURL());
    // Verification is off so the generated certificate is accepted.
    cli.enable_server_certificate_verification(false);
    // Two requests over one kept-alive connection, so exactly one accepted socket should be found.
    cli.set_keep_alive(true);
    for (int i = 0; i < 2; ++i) {
      const auto res = cli.Get("/v1/token", {{"Authorization", std::string("Bearer ") + kLive}});
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200);
    }
    // The server's end of the connection is still open, kept alive for the next request.
    const std::vector<int> accepted = AcceptedNoDelay(PortOf(emulator.BaseURL()));
    ASSERT_EQ(accepted.size(), 1u) << "one connection, reused";
    // 1 means TCP_NODELAY was set on the accepted socket.
    EXPECT_EQ(accepted[0], 1);
  }
  std::filesystem::remove_all(dir);
}

// One exchange over a plain socket, as a client that sends "Expect: 100-continue" makes it: the
// request's head, then its body only once the server said "100 Continue". What the server
// sent, interim answer and final answer, in order.
std::string AskThenSend(int port, const std::string& head, const std::string& body) {
  // IPv4 loopback only; the caller passes the emulator's port.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};  // a server that never answers fails the test, not hangs it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  // A failed connect returns an empty string, which fails the caller's starts_with.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return got;
  // Appends what arrives; false at end of stream, on error or at the 5 s timeout, which ends the
  // waits below.
  auto receive = [&] {
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return n > 0;
  };
  // Until an answer's head and as much body as its Content-Length says.
  auto complete = [&](size_t from) {
    // Done once the blank line is in and the body fits: a head ending at index e with
    // Content-Length 20 needs size >= e + 4 + 20. An answer without Content-Length, such as 100
    // Continue, is done at its blank line.
    const size_t end = got.find("\r\n\r\n", from);
    if (end == std::string::npos) return false;
    // A Content-Length found past the blank line belongs to a later answer, so it counts only when
    // it lies before end.
    const size_t at = got.find("Content-Length: ", from);
    const size_t length = at < end ? std::stoul(got.substr(at + 16)) : 0;
    return got.size() >= end + 4 + length;
  };
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // Read until the first answer is whole: either 100 Continue alone, or a final answer such as 413
  // sent from the head alone.
  while (!complete(0) && receive()) {
  }
  // Only after 100 Continue is the body sent; reading resumes past the interim answer until the
  // final one is whole.
  if (got.starts_with("HTTP/1.1 100 ")) {
    const size_t from = got.find("\r\n\r\n") + 4;
    send(fd, body.data(), body.size(), MSG_NOSIGNAL);
    while (!complete(from) && receive()) {
    }
  }
  close(fd);
  return got;
}

// A client may send its body only after the server agreed, as libcurl does with large bodies:
// the emulator says "100 Continue" and reads it, or refuses a body over its limit at once.
TEST_F(EmulatorTest, ExpectContinueIsAnsweredBeforeTheBody) {
  const std::string body = R"({"locked":false})";
  auto head = [](size_t length) {
    return "PUT /v1/domains/example.com/lock HTTP/1.1\r\nHost: emulator\r\n"
           "Authorization: Bearer vt_live_demo\r\nContent-Type: application/json\r\n"
           "Expect: 100-continue\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  // The head announces the real length, so the emulator answers 100 Continue, reads the body and
  // sets the lock.
  const std::string ok = AskThenSend(PortOf(base_), head(body.size()), body);
  ASSERT_TRUE(ok.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_TRUE(ok.ends_with(R"({"data":{"locked":false},"meta":{}})")) << ok;
  EXPECT_EQ(Call("GET", "/v1/domains/example.com/lock").Data()["locked"], false);

  // A 2 MiB Content-Length with no body sent: the emulator must refuse from the head alone with
  // 413 and close the connection, with no 100 Continue before it.
  const std::string large = AskThenSend(PortOf(base_), head(size_t{2} << 20), "");
  ASSERT_TRUE(large.starts_with("HTTP/1.1 413 ")) << large;
  EXPECT_NE(large.find("Connection: close\r\n"), std::string::npos) << large;
  EXPECT_NE(large.find(R"("code":"payload_too_large")"), std::string::npos) << large;
}

}  // namespace
}  // namespace valtorra::emulator
