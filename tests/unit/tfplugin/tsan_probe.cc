// A data race of ours that runs under gRPC's frames, for the ThreadSanitizer run: two calls of an
// in-process gRPC service bump a counter without a lock. scripts/tsan.sh runs it and requires a
// report, so that no suppression in tests/tsan.supp hides our own races behind the library frames
// that call them (as `race:^grpc::` did: it matches a frame anywhere in either stack).
// Built only in the ThreadSanitizer build; never a test of its own.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "echo_probe.grpc.pb.h"

namespace {

class RacyEcho final : public probe::Echo::Service {
 public:
  grpc::Status Say(grpc::ServerContext*, const probe::Word* in, probe::Word* out) override {
    // The race: both calls write it, on two of gRPC's threads, with nothing between them.
    ++calls_;
    // Both calls are in the handler at once before either answers.
    both_in_.arrive_and_wait();
    out->set_text(in->text());
    return grpc::Status::OK;
  }
  int calls() const { return calls_; }

 private:
  int calls_ = 0;
  std::latch both_in_{2};
};

}  // namespace

int main() {
  RacyEcho service;
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 2;
  auto stub = probe::Echo::NewStub(server->InProcessChannel(grpc::ChannelArguments()));
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&stub] {
      grpc::ClientContext ctx;
      probe::Word in, out;
      in.set_text("x");
      (void)stub->Say(&ctx, in, &out);
    });
  }
  for (auto& t : callers) t.join();
  server->Shutdown();
  std::printf("tsan_probe: %d calls\n", service.calls());
  return 0;
}
