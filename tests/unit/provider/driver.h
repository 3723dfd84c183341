// What every provider unit test shares: a scripted API that answers per route
// and records what it was asked, and drivers that run a resource's or data
// source's operations against it the way the serving layer would, with every
// wait on a FakeClock.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "internal/client/client.h"
#include "tests/test_keys.h"
#include "tests/unit/client/test_server.h"
#include "tfplugin/tfplugin.h"

namespace provider::testing {

using client::testing::Data;
using client::testing::Fail;
using client::testing::Recorded;
using client::testing::Reply;

// Every permission a key can have, so Configure refuses nothing.
inline const std::vector<std::string>& AllPermissions() {
  static const std::vector<std::string> all = {"catalog:read", "vps:read",   "vps:write",
                                               "domains:read", "domains:write", "dns:read",
                                               "dns:write"};
  return all;
}

// An API scripted per route ("GET /v1/domains/example.com"): the replies of a
// route come in order and the last one repeats; a route without a script
// answers 400 "unscripted", naming the request.
class ScriptedAPI {
 public:
  ScriptedAPI() {
    server_.Handle([this](const Recorded& req) { return answer(req); });
  }

  void On(const std::string& route, std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    routes_[route] = {std::move(replies), 0};
  }
  // Runs before each answer, outside the script's lock (e.g. to cancel a call).
  void OnRequest(std::function<void(const Recorded&)> fn) {
    std::lock_guard lock(mu_);
    onRequest_ = std::move(fn);
  }

  // "METHOD path" of every request, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& req : server_.Requests()) out.push_back(req.method + " " + req.path);
    return out;
  }
  std::vector<Recorded> RequestsTo(const std::string& route) const {
    std::vector<Recorded> out;
    for (const auto& req : server_.Requests())
      if (req.method + " " + req.path == route) out.push_back(req);
    return out;
  }
  std::vector<Recorded> Requests() const { return server_.Requests(); }
  std::string URL() const { return server_.URL(); }

 private:
  Reply answer(const Recorded& req) {
    std::function<void(const Recorded&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = onRequest_;
    }
    if (hook) hook(req);
    std::lock_guard lock(mu_);
    auto it = routes_.find(req.method + " " + req.path);
    if (it == routes_.end() || it->second.first.empty())
      return Fail(400, {{"code", "unscripted"}, {"message", req.method + " " + req.path}});
    auto& [replies, n] = it->second;
    return replies[std::min(n++, replies.size() - 1)];
  }

  // Declared before the server, which calls back into them until it stops.
  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::vector<Reply>, size_t>> routes_;
  std::function<void(const Recorded&)> onRequest_;
  client::testing::TestServer server_;
};

// A client of a scripted API, whose waits run on a FakeClock and whose key
// holds every permission.
struct ScriptedClient {
  explicit ScriptedClient(const std::string& key = testkeys::kUnitLive)
      : c(client::New(api.URL(), key, "test")) {
    c->clock = &clock;
    c->Token = client::Token{.Type = "api_key", .Mode = "live", .Permissions = AllPermissions()};
  }

  ScriptedAPI api;
  common::FakeClock clock;
  std::shared_ptr<client::Client> c;
};

// The schema of a resource or data source.
template <class T>
tfplugin::Schema SchemaOf(T& object) {
  tfplugin::SchemaResponse resp;
  object.Schema({}, resp);
  return resp.Schema;
}

// The model's fields equal the schema's attributes in name, type and order,
// nested rows included.
template <class M>
::testing::AssertionResult ModelMatchesSchema(const tfplugin::Schema& schema) {
  const tfplugin::Type model = tfplugin::ValueConverter<M>::TypeOf();
  const tfplugin::Type declared = schema.ObjectType();
  // Type equality matches object attributes by name; the JSON form keeps their order.
  if (model == declared && model.JSON() == declared.JSON()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "model type " << model.JSON()
                                       << "\n  schema type " << declared.JSON();
}

// Runs one resource's operations as the serving layer would: a fresh request
// per call, the response starting as the layer starts it.
template <class R, class M>
class ResourceDriver : public ScriptedClient {
 public:
  explicit ResourceDriver(const std::string& key = testkeys::kUnitLive) : ScriptedClient(key) {
    tfplugin::ConfigureRequest creq;
    creq.ProviderData = c;
    tfplugin::ConfigureResponse cresp;
    r.Configure(creq, cresp);
    EXPECT_TRUE(cresp.Diagnostics.empty());
    schema = SchemaOf(r);
    type = schema.ObjectType();
  }

  tfplugin::State StateOf(const M& m) const {
    tfplugin::State s(type, tfplugin::Value::Null());
    EXPECT_TRUE(s.Set(m).empty());
    return s;
  }
  static M ModelOf(const tfplugin::State& s) {
    M m;
    EXPECT_FALSE(s.Get(m).HasError());
    return m;
  }

  // `config` may hold unknown values, as at plan time.
  tfplugin::ValidateConfigResponse Validate(const M& config) {
    tfplugin::ValidateConfigRequest req;
    req.Config = tfplugin::Config(type, tfplugin::ToValue(config));
    tfplugin::ValidateConfigResponse resp;
    r.ValidateConfig(req, resp);
    return resp;
  }
  tfplugin::CreateResponse Create(const M& plan) {
    tfplugin::CreateRequest req;
    req.Plan = StateOf(plan);
    req.Config = req.Plan;
    tfplugin::CreateResponse resp;
    resp.State = tfplugin::State(type, tfplugin::Value::Null());
    r.Create(req, resp);
    settle(req.Plan, resp);
    return resp;
  }
  // `priv` is the private state stored with `state` (empty when none).
  tfplugin::ReadResponse Read(const M& state, const std::string& priv = "") {
    tfplugin::ReadRequest req;
    req.State = StateOf(state);
    req.Private = priv;
    tfplugin::ReadResponse resp;
    resp.State = req.State;
    resp.Private = priv;
    r.Read(req, resp);
    return resp;
  }
  // `priv` is the private state stored with `prior` (empty when none).
  tfplugin::UpdateResponse Update(const M& plan, const M& prior, const std::string& priv = "") {
    tfplugin::UpdateRequest req;
    req.Plan = StateOf(plan);
    req.Config = req.Plan;
    req.State = StateOf(prior);
    req.Private = priv;
    tfplugin::UpdateResponse resp;
    resp.State = req.Plan;
    resp.Private = priv;
    r.Update(req, resp);
    settle(req.Plan, resp);
    return resp;
  }
  tfplugin::DeleteResponse Delete(const M& state, const std::string& priv = "") {
    tfplugin::DeleteRequest req;
    req.State = StateOf(state);
    req.Private = priv;
    tfplugin::DeleteResponse resp;
    resp.State = req.State;
    r.Delete(req, resp);
    return resp;
  }
  // Completes the plan of a create (`prior` null) or an update.
  tfplugin::ModifyPlanResponse ModifyPlan(const M& plan, const M* prior = nullptr) {
    tfplugin::ModifyPlanRequest req;
    req.Plan = StateOf(plan);
    req.Config = req.Plan;
    req.State = prior ? StateOf(*prior) : tfplugin::State(type, tfplugin::Value::Null());
    tfplugin::ModifyPlanResponse resp;
    resp.Plan = req.Plan;
    r.ModifyPlan(req, resp);
    return resp;
  }
  tfplugin::ImportStateResponse Import(const std::string& id) {
    tfplugin::ImportStateRequest req;
    req.ID = id;
    tfplugin::ImportStateResponse resp;
    resp.State = tfplugin::State(type, tfplugin::Value::Null());
    r.ImportState(req, resp);
    return resp;
  }

  R r;
  tfplugin::Schema schema;
  tfplugin::Type type;

 private:
  // What the layer does after a call that paid for something.
  template <class Resp>
  void settle(const tfplugin::State& plan, Resp& resp) const {
    if (resp.Paid.empty() || resp.State.IsNull()) return;
    tfplugin::Value next = resp.State.Raw();
    tfplugin::SettlePaid(resp.Paid, plan.Raw(), next, resp.Diagnostics);
    resp.State = tfplugin::State(type, std::move(next));
  }
};

// Runs one data source's Read as the serving layer would.
template <class D, class M>
class DataSourceDriver : public ScriptedClient {
 public:
  explicit DataSourceDriver(const std::string& key = testkeys::kUnitLive) : ScriptedClient(key) {
    tfplugin::ConfigureRequest creq;
    creq.ProviderData = c;
    tfplugin::ConfigureResponse cresp;
    ds.Configure(creq, cresp);
    EXPECT_TRUE(cresp.Diagnostics.empty());
    schema = SchemaOf(ds);
    type = schema.ObjectType();
  }

  tfplugin::DataSourceReadResponse Read(const M& config) {
    tfplugin::DataSourceReadRequest req;
    req.Config = tfplugin::Config(type, tfplugin::ToValue(config));
    tfplugin::DataSourceReadResponse resp;
    resp.State = req.Config;
    ds.Read(req, resp);
    return resp;
  }
  static M ModelOf(const tfplugin::State& s) {
    M m;
    EXPECT_FALSE(s.Get(m).HasError());
    return m;
  }

  D ds;
  tfplugin::Schema schema;
  tfplugin::Type type;
};

}  // namespace provider::testing
