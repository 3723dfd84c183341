#include "tfplugin/grpc_service.h"

#include <atomic>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "tfplugin/reactor_handoff.h"

namespace tfplugin {

namespace {

// Owns one call: the host's cancellation reaches the call's context at once.
// It has two owners, gRPC until the call is done and the thread that answers it
// until Finish has returned; the last to let go deletes it, so Finish never
// races the deletion, whichever order gRPC runs them in.
class CallReactor : public grpc::ServerUnaryReactor {
 public:
  explicit CallReactor(common::Context ctx) : ctx_(std::move(ctx)) {}
  const common::Context& ctx() const { return ctx_; }
  // gRPC runs OnDone only after OnCancel has returned.
  void OnCancel() override {
    TakeOver(this);
    ctx_.Cancel();
    HandOff(this);
  }
  void OnDone() override {
    TakeOver(this);
    Release();
  }
  // The reactor may be gone once this returns. What the handler did with the
  // request and the response is handed off with it: gRPC frees both after OnDone.
  void FinishAndRelease(grpc::Status status) {
    HandOff(this);
    Finish(std::move(status));
    Release();
  }

 private:
  void Release() {
    if (owners_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  common::Context ctx_;
  std::atomic<int> owners_{2};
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
  HandOff(reactor);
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
    reactor->FinishAndRelease(status);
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
    reactor->FinishAndRelease(
        grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "cannot start a thread for the call"));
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
