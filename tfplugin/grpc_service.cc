#include "tfplugin/grpc_service.h"

#include <exception>
#include <string>
#include <system_error>
#include <thread>

namespace tfplugin {

namespace {

// Owns one call: the host's cancellation reaches the call's context at once.
class CallReactor : public grpc::ServerUnaryReactor {
 public:
  explicit CallReactor(common::Context ctx) : ctx_(std::move(ctx)) {}
  const common::Context& ctx() const { return ctx_; }
  void OnCancel() override { ctx_.Cancel(); }
  void OnDone() override { delete this; }

 private:
  common::Context ctx_;
};

}  // namespace

ProviderService::ProviderService(std::shared_ptr<ProviderServer> server) : server_(std::move(server)) {}

ProviderService::~ProviderService() = default;

bool ProviderService::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(inflight_->mu);
  return inflight_->cv.wait_for(lock, limit, [&] { return inflight_->count == 0; });
}

template <class Req, class Resp, class Method>
grpc::ServerUnaryReactor* ProviderService::Run(Runs where, const Req* req, Resp* resp, Method method) {
  auto* reactor = new CallReactor(server_->NewCallContext());
  {
    std::lock_guard lock(inflight_->mu);
    ++inflight_->count;
  }
  auto work = [server = server_, inflight = inflight_, reactor, req, resp, method] {
    grpc::Status status;
    try {
      status = ((*server).*method)(reactor->ctx(), *req, resp);
    } catch (const std::exception& e) {
      status = grpc::Status(grpc::StatusCode::INTERNAL, std::string("provider failed: ") + e.what());
    } catch (...) {
      status = grpc::Status(grpc::StatusCode::INTERNAL, "provider failed");
    }
    reactor->Finish(status);  // on a thread of its own, the reactor may be gone after this
    std::lock_guard lock(inflight->mu);
    if (--inflight->count == 0) inflight->cv.notify_all();
  };
  // Finishing before the reactor is returned is allowed: gRPC ends the call only
  // once this method has returned. Answered here, the reply goes out from the
  // thread that read the request, with no other thread to wake.
  if (where == Runs::Inline) {
    work();
    return reactor;
  }
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(inflight_->mu);
      if (--inflight_->count == 0) inflight_->cv.notify_all();
    }
    reactor->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "cannot start a thread for the call"));
  }
  return reactor;
}

#define TFPLUGIN_DEFINE_RPC(Name, Msg, Where)                                                                   \
  grpc::ServerUnaryReactor* ProviderService::Name(grpc::CallbackServerContext*,                         \
                                                  const tfplugin6::Msg::Request* request,               \
                                                  tfplugin6::Msg::Response* response) {                 \
    return Run(Runs::Where, request, response, &ProviderServer::Name);                                  \
  }
TFPLUGIN_RPCS(TFPLUGIN_DEFINE_RPC)
#undef TFPLUGIN_DEFINE_RPC

}  // namespace tfplugin
