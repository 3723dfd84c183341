// Many calls in flight through an in-process gRPC channel, each blocked in one
// of the waits provider code uses, ended all at once: by StopProvider, by the
// server shutting down, or by the serving context ending when the host is gone;
// and provider code that throws, on a call's own thread or on gRPC's.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "tests/unit/tfplugin/grpc_calls.h"
#include "tfplugin/grpc_service.h"
#include "tfplugin/tfplugin.h"
#include "tfplugin6.grpc.pb.h"

using namespace tfplugin;
using namespace std::chrono_literals;

namespace {

// Counts the calls that have entered a wait, so a test starts ending them only
// once all of them are in one, and the waits their context ended.
struct Waiting {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  int cancelled = 0;

  void Enter() {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  }
  void Cancelled() {
    std::lock_guard lock(mu);
    ++cancelled;
  }
  bool AwaitCount(int n, std::chrono::seconds guard) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, guard, [&] { return count >= n; });
  }
};
Waiting* g_waiting = nullptr;

// Blocks as `how` says until the call's context ends: "context" waits on the
// context itself, "clock" in a real-clock sleep (the waits of retries and
// polls), "none" returns at once, "throw" throws. The hour is never meant to pass.
void Wait(const common::Context& ctx, const std::string& how, Diagnostics& diags) {
  if (how == "none") return;
  if (how == "throw") throw std::runtime_error("the provider broke");
  g_waiting->Enter();
  bool ended = how == "clock" ? !common::RealClock().Sleep(ctx, 1h) : ctx.WaitFor(1h);
  if (ended) g_waiting->Cancelled();
  diags.AddError("Wait ended", ended ? ctx.Err()->Text() : "the hour passed");
}

std::string HowOf(const State& s) {
  String how;
  (void)s.GetAttribute("how", how);
  return how.IsKnown() ? how.ValueString() : "none";
}

class waiterResource : public Resource {
 public:
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override {
    resp.TypeName = req.ProviderTypeName + "_waiter";
  }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    resp.Schema.attributes = {StringAttribute("id").Computed(), StringAttribute("how").Required()};
  }
  // Validation never waits; it runs on the gRPC thread that got the call.
  void ValidateConfig(const ValidateConfigRequest& req, ValidateConfigResponse&) override {
    if (HowOf(req.Config) == "throw") throw std::runtime_error("the provider broke");
  }
  void Create(const CreateRequest& req, CreateResponse& resp) override {
    Wait(req.ctx, HowOf(req.Plan), resp.Diagnostics);
    resp.State = req.Plan;
    resp.Diagnostics.Append(resp.State.SetAttribute("id", String::Of("w")));
  }
  void Read(const ReadRequest& req, ReadResponse& resp) override {
    Wait(req.ctx, HowOf(req.State), resp.Diagnostics);
  }
  void Update(const UpdateRequest& req, UpdateResponse& resp) override {
    Wait(req.ctx, HowOf(req.Plan), resp.Diagnostics);
  }
  void Delete(const DeleteRequest& req, DeleteResponse& resp) override {
    Wait(req.ctx, HowOf(req.State), resp.Diagnostics);
  }
  void ImportState(const ImportStateRequest& req, ImportStateResponse& resp) override {
    Wait(req.ctx, req.ID, resp.Diagnostics);
    resp.Diagnostics.Append(resp.State.SetAttribute("id", String::Of(req.ID)));
  }
};

class waiterDataSource : public DataSource {
 public:
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override {
    resp.TypeName = req.ProviderTypeName + "_waiter";
  }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    resp.Schema.attributes = {StringAttribute("how").Required()};
  }
  void Read(const DataSourceReadRequest& req, DataSourceReadResponse& resp) override {
    String how;
    resp.Diagnostics.Append(req.Config.GetAttribute("how", how));
    Wait(req.ctx, how.ValueString(), resp.Diagnostics);
  }
};

class waiterProvider : public Provider {
 public:
  void Metadata(const ProviderMetadataRequest&, ProviderMetadataResponse& resp) override {
    resp.TypeName = "valtorra";
  }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    resp.Schema.attributes = {StringAttribute("how").Optional()};
  }
  // Configuration checks the key over the network: it waits like any call.
  void Configure(const ConfigureProviderRequest& req, ConfigureProviderResponse& resp) override {
    Wait(req.ctx, HowOf(req.Config), resp.Diagnostics);
  }
  std::vector<ResourceFactory> Resources() override {
    return {[] { return std::make_unique<waiterResource>(); }};
  }
  std::vector<DataSourceFactory> DataSources() override {
    return {[] { return std::make_unique<waiterDataSource>(); }};
  }
};

tfplugin6::DynamicValue JSON(const std::string& text) {
  tfplugin6::DynamicValue dv;
  dv.set_json(text);
  return dv;
}

using grpctest::Call;
using grpctest::InProcessProvider;
using grpctest::Outcome;
using grpctest::OutcomeOf;
using grpctest::Stub;

// One call of each kind that can wait, with the wait named by `how`.
std::vector<std::pair<std::string, Call>> Calls(const std::string& how) {
  const std::string obj = R"({"id":"w","how":")" + how + R"("})";
  return {
      {"ConfigureProvider",
       [=](Stub& s, grpc::ClientContext& c) {
         tfplugin6::ConfigureProvider::Request req;
         *req.mutable_config() = JSON(R"({"how":")" + how + R"("})");
         tfplugin6::ConfigureProvider::Response resp;
         return OutcomeOf(s.ConfigureProvider(&c, req, &resp), resp);
       }},
      {"ApplyResourceChange (create)",
       [=](Stub& s, grpc::ClientContext& c) {
         tfplugin6::ApplyResourceChange::Request req;
         req.set_type_name("valtorra_waiter");
         *req.mutable_planned_state() = JSON(obj);
         *req.mutable_config() = JSON(obj);
         tfplugin6::ApplyResourceChange::Response resp;
         return OutcomeOf(s.ApplyResourceChange(&c, req, &resp), resp);
       }},
      {"ApplyResourceChange (delete)",
       [=](Stub& s, grpc::ClientContext& c) {
         tfplugin6::ApplyResourceChange::Request req;
         req.set_type_name("valtorra_waiter");
         *req.mutable_prior_state() = JSON(obj);
         tfplugin6::ApplyResourceChange::Response resp;
         return OutcomeOf(s.ApplyResourceChange(&c, req, &resp), resp);
       }},
      {"ReadResource",
       [=](Stub& s, grpc::ClientContext& c) {
         tfplugin6::ReadResource::Request req;
         req.set_type_name("valtorra_waiter");
         *req.mutable_current_state() = JSON(obj);
         tfplugin6::ReadResource::Response resp;
         return OutcomeOf(s.ReadResource(&c, req, &resp), resp);
       }},
      {"ImportResourceState",
       [=](Stub& s, grpc::ClientContext& c) {
         tfplugin6::ImportResourceState::Request req;
         req.set_type_name("valtorra_waiter");
         req.set_id(how);
         tfplugin6::ImportResourceState::Response resp;
         return OutcomeOf(s.ImportResourceState(&c, req, &resp), resp);
       }},
      {"ReadDataSource",
       [=](Stub& s, grpc::ClientContext& c) {
         tfplugin6::ReadDataSource::Request req;
         req.set_type_name("valtorra_waiter");
         *req.mutable_config() = JSON(R"({"how":")" + how + R"("})");
         tfplugin6::ReadDataSource::Response resp;
         return OutcomeOf(s.ReadDataSource(&c, req, &resp), resp);
       }},
  };
}

TEST(CallsInFlight, AllEndTogetherAndTheServerShutsDown) {
  constexpr int kCalls = 24;  // every kind of call, in both kinds of wait, twice
  // Only against a hang; nothing here should take more than moments.
  constexpr auto kGuard = 120s;

  struct Ending {
    std::string name;
    bool answered;  // the host gets the calls' answers (else gRPC drops them)
  };
  for (const Ending& ending : {Ending{"StopProvider", true}, Ending{"serving context ends", true},
                               Ending{"server shuts down", false}}) {
    SCOPED_TRACE(ending.name);
    Waiting waiting;
    g_waiting = &waiting;
    auto serving = common::Context::WithCancel(common::Context::Background());
    auto core = std::make_shared<ProviderServer>(std::make_unique<waiterProvider>(), serving);
    ASSERT_FALSE(core->StartupError());
    InProcessProvider p(core);
    ASSERT_NE(p.server, nullptr);
    auto& [service, server, stub] = p;

    std::vector<std::pair<std::string, Call>> calls;
    for (const char* how : {"context", "clock"})
      for (auto& c : Calls(how)) calls.emplace_back(c.first + " waiting on the " + how, c.second);
    std::vector<Outcome> outcomes(kCalls);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back([&, i] {
        grpc::ClientContext c;
        c.set_deadline(std::chrono::system_clock::now() + kGuard);
        outcomes[i] = calls[i % calls.size()].second(*stub, c);
      });
    }
    bool all_waiting = waiting.AwaitCount(kCalls, kGuard);
    EXPECT_TRUE(all_waiting) << waiting.count << " of " << kCalls << " calls reached their wait";

    if (ending.name == "StopProvider") {
      grpc::ClientContext c;
      tfplugin6::StopProvider::Response stop;
      ASSERT_TRUE(stub->StopProvider(&c, {}, &stop).ok());
      EXPECT_EQ(stop.error(), "");
    } else if (ending.name == "serving context ends") {
      serving.Cancel();
    } else {
      server->Shutdown(std::chrono::system_clock::now());
    }
    for (auto& t : callers) t.join();
    for (int i = 0; i < kCalls; ++i) {
      SCOPED_TRACE(calls[i % calls.size()].first);
      const Outcome& o = outcomes[i];
      if (ending.answered) {
        ASSERT_TRUE(o.status.ok()) << o.status.error_message();
        EXPECT_EQ(o.errors, std::vector<std::string>{"Wait ended: the run was interrupted"});
      } else {
        EXPECT_FALSE(o.status.ok());
      }
    }

    // After StopProvider the provider serves on: a call that does not wait ends well.
    if (ending.name == "StopProvider") {
      grpc::ClientContext c;
      c.set_deadline(std::chrono::system_clock::now() + kGuard);
      Outcome later = Calls("none")[1].second(*stub, c);
      EXPECT_TRUE(later.status.ok()) << later.status.error_message();
      EXPECT_TRUE(later.errors.empty()) << later.errors[0];
    }
    server->Shutdown();
    server->Wait();
    EXPECT_TRUE(service.WaitIdle(kGuard));
    // Each wait ended because its call's context did, not by running out.
    EXPECT_EQ(waiting.cancelled, kCalls);
    g_waiting = nullptr;
  }
}

// Whether the call ran on a thread of its own or on gRPC's, what provider code
// throws becomes the call's INTERNAL status, and the service serves on and ends
// idle.
TEST(CallsThatThrow, BecomeInternalErrorsAndTheServiceServesOn) {
  constexpr auto kGuard = 120s;  // only against a hang
  Waiting waiting;
  g_waiting = &waiting;
  auto core = std::make_shared<ProviderServer>(std::make_unique<waiterProvider>());
  ASSERT_FALSE(core->StartupError());
  InProcessProvider p(core);
  ASSERT_NE(p.server, nullptr);
  auto& [service, server, stub] = p;

  auto calls = Calls("throw");
  calls.emplace_back("ValidateResourceConfig", [](Stub& s, grpc::ClientContext& c) {
    tfplugin6::ValidateResourceConfig::Request req;
    req.set_type_name("valtorra_waiter");
    *req.mutable_config() = JSON(R"({"id":null,"how":"throw"})");
    tfplugin6::ValidateResourceConfig::Response resp;
    return OutcomeOf(s.ValidateResourceConfig(&c, req, &resp), resp);
  });
  for (auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + kGuard);
    Outcome o = call(*stub, c);
    EXPECT_EQ(o.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(o.status.error_message(), "provider failed: the provider broke");
  }
  grpc::ClientContext c;
  tfplugin6::GetProviderSchema::Response schema;
  EXPECT_TRUE(stub->GetProviderSchema(&c, {}, &schema).ok());
  EXPECT_TRUE(service.WaitIdle(kGuard));
  EXPECT_EQ(waiting.count, 0);  // no call got as far as a wait
  server->Shutdown();
  g_waiting = nullptr;
}

}  // namespace
