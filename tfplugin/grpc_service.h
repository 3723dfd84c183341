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

namespace tfplugin {

class ProviderService : public tfplugin6::Provider::CallbackService {
 public:
  explicit ProviderService(std::shared_ptr<ProviderServer> server);
  ~ProviderService() override;

  // Waits up to `limit` for calls in flight to finish; true when none is left.
  bool WaitIdle(std::chrono::milliseconds limit);

#define TFPLUGIN_RPC2(Name, Msg)                                                                      \
  grpc::ServerUnaryReactor* Name(grpc::CallbackServerContext* context, const tfplugin6::Msg::Request* \
                                 request, tfplugin6::Msg::Response* response) override;
#define TFPLUGIN_RPC(Name) TFPLUGIN_RPC2(Name, Name)
  TFPLUGIN_RPC2(GetMetadata, GetMetadataCall)
  TFPLUGIN_RPC(GetProviderSchema)
  TFPLUGIN_RPC(ValidateProviderConfig)
  TFPLUGIN_RPC(ValidateResourceConfig)
  TFPLUGIN_RPC(ValidateDataResourceConfig)
  TFPLUGIN_RPC(UpgradeResourceState)
  TFPLUGIN_RPC(GetResourceIdentitySchemas)
  TFPLUGIN_RPC(UpgradeResourceIdentity)
  TFPLUGIN_RPC(ConfigureProvider)
  TFPLUGIN_RPC(ReadResource)
  TFPLUGIN_RPC(PlanResourceChange)
  TFPLUGIN_RPC(ApplyResourceChange)
  TFPLUGIN_RPC(ImportResourceState)
  TFPLUGIN_RPC(MoveResourceState)
  TFPLUGIN_RPC(ReadDataSource)
  TFPLUGIN_RPC(ValidateEphemeralResourceConfig)
  TFPLUGIN_RPC(OpenEphemeralResource)
  TFPLUGIN_RPC(RenewEphemeralResource)
  TFPLUGIN_RPC(CloseEphemeralResource)
  TFPLUGIN_RPC(GetFunctions)
  TFPLUGIN_RPC(CallFunction)
  TFPLUGIN_RPC(StopProvider)
#undef TFPLUGIN_RPC
#undef TFPLUGIN_RPC2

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
