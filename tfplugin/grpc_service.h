// The tfplugin6.Provider gRPC service (internal): each call runs on a thread of
// its own so long provider waits never hold gRPC's threads, with a context that
// ends when the host cancels the call or sends StopProvider.
#pragma once

#include <condition_variable>
#include <chrono>
#include <memory>
#include <mutex>

#include "tfplugin/server.h"
#include "tfplugin6.grpc.pb.h"

// Every RPC of the service, as X(rpc name, message name); one list for the
// declarations and the definitions.
#define TFPLUGIN_RPCS(X)          \
  X(GetMetadata, GetMetadataCall) \
  X(GetProviderSchema, GetProviderSchema) \
  X(ValidateProviderConfig, ValidateProviderConfig) \
  X(ValidateResourceConfig, ValidateResourceConfig) \
  X(ValidateDataResourceConfig, ValidateDataResourceConfig) \
  X(UpgradeResourceState, UpgradeResourceState) \
  X(GetResourceIdentitySchemas, GetResourceIdentitySchemas) \
  X(UpgradeResourceIdentity, UpgradeResourceIdentity) \
  X(ConfigureProvider, ConfigureProvider) \
  X(ReadResource, ReadResource) \
  X(PlanResourceChange, PlanResourceChange) \
  X(ApplyResourceChange, ApplyResourceChange) \
  X(ImportResourceState, ImportResourceState) \
  X(MoveResourceState, MoveResourceState) \
  X(ReadDataSource, ReadDataSource) \
  X(ValidateEphemeralResourceConfig, ValidateEphemeralResourceConfig) \
  X(OpenEphemeralResource, OpenEphemeralResource) \
  X(RenewEphemeralResource, RenewEphemeralResource) \
  X(CloseEphemeralResource, CloseEphemeralResource) \
  X(GetFunctions, GetFunctions) \
  X(CallFunction, CallFunction) \
  X(StopProvider, StopProvider)

namespace tfplugin {

class ProviderService : public tfplugin6::Provider::CallbackService {
 public:
  explicit ProviderService(std::shared_ptr<ProviderServer> server);
  ~ProviderService() override;

  // Waits up to `limit` for calls in flight to finish; true when none is left.
  bool WaitIdle(std::chrono::milliseconds limit);

#define TFPLUGIN_DECLARE_RPC(Name, Msg)                                                                      \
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

  template <class Req, class Resp, class Method>
  grpc::ServerUnaryReactor* Run(const Req* req, Resp* resp, Method method);

  std::shared_ptr<ProviderServer> server_;
  std::shared_ptr<Inflight> inflight_ = std::make_shared<Inflight>();
};

}  // namespace tfplugin
