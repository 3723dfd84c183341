// The real provider served over in-process gRPC with many calls in flight, each
// in an HTTP exchange (libcurl) with an API that never answers: StopProvider
// ends every exchange and every call, and the server shuts down.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/provider/provider.h"
#include "tests/unit/provider/driver.h"
#include "tests/unit/tfplugin/grpc_calls.h"
#include "tfplugin/grpc_service.h"
#include "tfplugin6.grpc.pb.h"

namespace provider {
namespace {

using namespace std::chrono_literals;

// Answers the key check and holds every other request unanswered until it
// stops, counting the requests it holds.
class StallingAPI {
 public:
  // Binds to a free loopback port and serves on its own thread, and returns only once the server
  // reports running, so URL() is usable and requests are served as soon as construction ends.
  StallingAPI() {
    // More workers than calls, so every request reaches a handler and is counted.
    srv_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    srv_.set_tcp_nodelay(true);
    // The token body is built once and captured by value, so the handler does not touch the
    // object's state and needs no lock.
    const std::string token =
        nlohmann::json{{"data",
                        {{"type", "api_key"}, {"mode", "live"}, {"permissions", testing::AllPermissions()}}}}
            .dump();
    // This route is registered before the ".*" patterns, which also match this path, so the key
    // check gets its answer at once instead of being held.
    srv_.Get("/v1/token", [token](const httplib::Request&, httplib::Response& res) {
      res.set_content(token, "application/json");
    });
    // Counts the request and notifies under mu_, so an AwaitHeld waiter sees the new count, then
    // blocks this worker until the destructor sets stopping_; the 503 is only sent during
    // teardown.
    auto hold = [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return stopping_; });
      res.status = 503;
    };
    // One catch-all per method, so a request of any of these four kinds is held and counted,
    // whatever its path.
    srv_.Get(".*", hold);
    srv_.Post(".*", hold);
    srv_.Put(".*", hold);
    srv_.Delete(".*", hold);
    // Binding to any port lets the OS choose a free one; the returned number is what URL()
    // reports.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stopping_ is set and waiters are woken before srv_.stop(), so held handlers return and the
  // pool's workers can finish; the listen thread is joined only after stop so join cannot block
  // forever.
  ~StallingAPI() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns false if guard passes before n requests are held; the predicate form also covers a
  // count that was already reached and spurious wakeups.
  bool AwaitHeld(int n, std::chrono::seconds guard) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, guard, [&] { return held_ >= n; });
  }
  int Held() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Only ever incremented, so after the stop it still equals the number of requests that ever
  // reached a handler.
  int held_ = 0;
  bool stopping_ = false;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Sets an environment variable for its scope and, on destruction, restores the earlier value or
// unsets the name if there was none.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name passed in must outlive this object, as a string literal
  // does.
  const char* name_;
  std::optional<std::string> old_;
};

// Wraps a JSON value's text in the json field of a DynamicValue.
tfplugin6::DynamicValue JSON(const nlohmann::json& v) {
  tfplugin6::DynamicValue dv;
  dv.set_json(v.dump());
  return dv;
}

using tfplugin::grpctest::Call;
using tfplugin::grpctest::InProcessProvider;
using tfplugin::grpctest::Outcome;
using tfplugin::grpctest::OutcomeOf;
using tfplugin::grpctest::Stub;

// The closure captures type and state by value, so it stays valid when run later on a caller
// thread.
Call ReadResource(const std::string& type, const nlohmann::json& state) {
  return [=](Stub& s, grpc::ClientContext& c) {
    tfplugin6::ReadResource::Request req;
    req.set_type_name(type);
    *req.mutable_current_state() = JSON(state);
    tfplugin6::ReadResource::Response resp;
    return OutcomeOf(s.ReadResource(&c, req, &resp), resp);
  };
}

// Each call sends a request of its own (nothing shared between calls), so the
// API holding all of them means every call is in its exchange.
std::vector<std::pair<std::string, Call>> Calls() {
  std::vector<std::pair<std::string, Call>> calls;
  // Four rounds of five calls give 20 calls, all different in their ids except the list call.
  for (int i = 1; i <= 4; ++i) {
    const std::string n = std::to_string(i);
    calls.emplace_back("read server " + n, ReadResource("valtorra_vps", {{"id", n}}));
    calls.emplace_back("read domain " + n, ReadResource("valtorra_domain", {{"id", "d" + n + ".example"}}));
    calls.emplace_back("read record in zone " + n,
                       ReadResource("valtorra_dns_record", {{"id", "r1"},
                                                            {"domain", "z" + n + ".example"},
                                                            {"name", "www"},
                                                            {"type", "A"},
                                                            {"value", "192.0.2.1"}}));
    calls.emplace_back("import record of zone " + n, [n](Stub& s, grpc::ClientContext& c) {
      tfplugin6::ImportResourceState::Request req;
      req.set_type_name("valtorra_dns_record");
      req.set_id("y" + n + ".example/r1");
      tfplugin6::ImportResourceState::Response resp;
      return OutcomeOf(s.ImportResourceState(&c, req, &resp), resp);
    });
    calls.emplace_back("list servers " + n, [](Stub& s, grpc::ClientContext& c) {
      tfplugin6::ReadDataSource::Request req;
      req.set_type_name("valtorra_servers");
      *req.mutable_config() = JSON(nlohmann::json::object());
      tfplugin6::ReadDataSource::Response resp;
      return OutcomeOf(s.ReadDataSource(&c, req, &resp), resp);
    });
  }
  return calls;
}

// Configures the provider against the stalling API, starts one thread per call and waits until the
// API holds every request. It then sends StopProvider and checks that each call ended with exactly
// one interrupted diagnostic and that no request was sent again. The gRPC server must then shut
// down and the service must go idle.
TEST(StopProvider, EndsEveryHTTPExchangeInFlight) {
  constexpr auto kGuard = 120s;  // only against a hang
  StallingAPI api;
  // Set before the provider is created, so the provider points at the stalling API.
  ScopedEnv url("VALTORRA_API_URL", api.URL());

  auto core = std::make_shared<tfplugin::ProviderServer>(New("1.2.3")());
  ASSERT_FALSE(core->StartupError());
  InProcessProvider p(core);
  ASSERT_NE(p.server, nullptr);
  auto& [service, server, stub] = p;
  {
    grpc::ClientContext c;
    tfplugin6::ConfigureProvider::Request req;
    *req.mutable_config() = JSON({{"api_key", "vt_live_k"}});
    tfplugin6::ConfigureProvider::Response resp;
    Outcome o = OutcomeOf(stub->ConfigureProvider(&c, req, &resp), resp);
    ASSERT_TRUE(o.status.ok());
    // The message after << is evaluated only when the assertion fails, that is when errors is
    // non-empty, so errors[0] exists then.
    ASSERT_TRUE(o.errors.empty()) << o.errors[0];
  }

  const auto calls = Calls();
  const int n = static_cast<int>(calls.size());
  // Sized up front so each thread writes only its own slot without a lock; the slots are read only
  // after every join.
  std::vector<Outcome> outcomes(n);
  std::vector<std::thread> callers;
  for (int i = 0; i < n; ++i) {
    // i is captured by value because the loop variable changes before the thread reads it.
    callers.emplace_back([&, i] {
      grpc::ClientContext c;
      // The deadline lets a call that is never stopped end on its own instead of hanging the test.
      c.set_deadline(std::chrono::system_clock::now() + kGuard);
      outcomes[i] = calls[i].second(*stub, c);
    });
  }
  // EXPECT rather than ASSERT: returning here would destroy still-joinable threads and terminate
  // the process, so the test goes on to stop and join them.
  EXPECT_TRUE(api.AwaitHeld(n, kGuard)) << api.Held() << " of " << n << " requests reached the API";

  grpc::ClientContext c;
  tfplugin6::StopProvider::Response stop;
  ASSERT_TRUE(stub->StopProvider(&c, {}, &stop).ok());
  for (auto& t : callers) t.join();
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(calls[i].first);
    // A stopped call still succeeds at the gRPC level; the stop shows up only as a diagnostic.
    ASSERT_TRUE(outcomes[i].status.ok()) << outcomes[i].status.error_message();
    ASSERT_EQ(outcomes[i].errors.size(), 1u);
    EXPECT_TRUE(outcomes[i].errors[0].ends_with(": the run was interrupted")) << outcomes[i].errors[0];
  }
  // Nothing was sent again after the stop.
  EXPECT_EQ(api.Held(), n);

  // Shutdown then Wait stops the in-process server; WaitIdle then checks that the service has
  // nothing left running.
  server->Shutdown();
  server->Wait();
  EXPECT_TRUE(service.WaitIdle(kGuard));
}

}  // namespace
}  // namespace provider
