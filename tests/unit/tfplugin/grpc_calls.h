// What the tests that call a provider over in-process gRPC share: the provider
// served as the host reaches it, and what a call came back with.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tfplugin/grpc_service.h"
#include "tfplugin6.grpc.pb.h"

namespace tfplugin::grpctest {

// A ProviderServer behind the gRPC service and a stub to call it; `server` is
// null when it could not start. Members end in reverse: the server before the
// service it serves.
struct InProcessProvider {
  explicit InProcessProvider(std::shared_ptr<ProviderServer> core) : service(std::move(core)) {
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    if (server != nullptr) stub = tfplugin6::Provider::NewStub(server->InProcessChannel(grpc::ChannelArguments()));
  }

  ProviderService service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<tfplugin6::Provider::Stub> stub;
};

// What one call came back with: its status and its error diagnostics as "summary: detail".
struct Outcome {
  grpc::Status status;
  std::vector<std::string> errors;
};

template <class Resp>
Outcome OutcomeOf(const grpc::Status& st, const Resp& resp) {
  Outcome o{st, {}};
  for (const auto& d : resp.diagnostics())
    if (d.severity() == tfplugin6::Diagnostic::ERROR) o.errors.push_back(d.summary() + ": " + d.detail());
  return o;
}

using Stub = tfplugin6::Provider::Stub;
using Call = std::function<Outcome(Stub&, grpc::ClientContext&)>;

}  // namespace tfplugin::grpctest
