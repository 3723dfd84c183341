// The tfplugin6.Provider gRPC service (internal). A call that may wait on the API
// runs on a thread of its own so its waits never hold gRPC's threads; the others
// are answered on the gRPC thread that read them, since a thread started for a
// call first waits for the scheduler to run it, often for milliseconds, far
// longer than they take. Each call's context ends when the host cancels it or
// sends StopProvider.
#pragma once

#include <condition_variable>
#include <chrono>
#include <memory>
#include <mutex>

#include "tfplugin/server.h"
#include "tfplugin6.grpc.pb.h"

// Every RPC of the service, as X(rpc name, message name, where it runs: Inline
// or Thread); one list for the declarations and the definitions. Inline calls
// run only the framework's own work and the provider's validators, plan
// modifiers and resource Configure, none of which reaches the API.
#define TFPLUGIN_RPCS(X)                                                       \
  X(GetMetadata, GetMetadataCall, Inline)                                      \
  X(GetProviderSchema, GetProviderSchema, Inline)                              \
  X(ValidateProviderConfig, ValidateProviderConfig, Inline)                    \
  X(ValidateResourceConfig, ValidateResourceConfig, Inline)                    \
  X(ValidateDataResourceConfig, ValidateDataResourceConfig, Inline)            \
  X(UpgradeResourceState, UpgradeResourceState, Inline)                        \
  X(GetResourceIdentitySchemas, GetResourceIdentitySchemas, Inline)            \
  X(UpgradeResourceIdentity, UpgradeResourceIdentity, Inline)                  \
  X(ConfigureProvider, ConfigureProvider, Thread)                              \
  X(ReadResource, ReadResource, Thread)                                        \
  X(PlanResourceChange, PlanResourceChange, Inline)                            \
  X(ApplyResourceChange, ApplyResourceChange, Thread)                          \
  X(ImportResourceState, ImportResourceState, Thread)                          \
  X(MoveResourceState, MoveResourceState, Inline)                              \
  X(ReadDataSource, ReadDataSource, Thread)                                    \
  X(ValidateEphemeralResourceConfig, ValidateEphemeralResourceConfig, Inline)  \
  X(OpenEphemeralResource, OpenEphemeralResource, Inline)                      \
  X(RenewEphemeralResource, RenewEphemeralResource, Inline)                    \
  X(CloseEphemeralResource, CloseEphemeralResource, Inline)                    \
  X(GetFunctions, GetFunctions, Inline)                                        \
  X(CallFunction, CallFunction, Inline)                                        \
  X(StopProvider, StopProvider, Inline)

namespace tfplugin {

class ProviderService : public tfplugin6::Provider::CallbackService {
 public:
  explicit ProviderService(std::shared_ptr<ProviderServer> server);
  ~ProviderService() override;

  // Waits up to `limit` for calls in flight to finish; true when none is left.
  bool WaitIdle(std::chrono::milliseconds limit);

#define TFPLUGIN_DECLARE_RPC(Name, Msg, Where)                                                               \
  grpc::ServerUnaryReactor* Name(grpc::CallbackServerContext* context, const tfplugin6::Msg::Request* \
                                 request, tfplugin6::Msg::Response* response) override;
  TFPLUGIN_RPCS(TFPLUGIN_DECLARE_RPC)
#undef TFPLUGIN_DECLARE_RPC

 private:
  struct Inflight {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };

  // Where a call runs: on the gRPC thread that read it, or on one of its own.
  enum class Runs { Inline, Thread };

  template <class Req, class Resp, class Method>
  grpc::ServerUnaryReactor* Run(Runs where, const Req* req, Resp* resp, Method method);

  std::shared_ptr<ProviderServer> server_;
  std::shared_ptr<Inflight> inflight_ = std::make_shared<Inflight>();
};

}  // namespace tfplugin
