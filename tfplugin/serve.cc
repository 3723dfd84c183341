#include "tfplugin/serve.h"

#include <chrono>
#include <exception>

#include "tfplugin/grpc_service.h"
#include "tfplugin/transport.h"

namespace tfplugin {

common::Error Serve(const common::Context& ctx, ProviderFactory factory, const ServeOpts& opts) {
  if (!factory) return common::NewError("tfplugin: no provider to serve");
  auto calls = common::Context::WithCancel(ctx);
  std::shared_ptr<ProviderServer> server;
  try {
    auto provider = factory();
    if (!provider) return common::NewError("tfplugin: the provider factory returned no provider");
    // The first address is the one the provider is known by in logs.
    server = std::make_shared<ProviderServer>(
        std::move(provider), calls, opts.addresses.empty() ? std::string() : opts.addresses.front());
  } catch (const std::exception& e) {
    return common::NewError(std::string("tfplugin: could not set up the provider: ") + e.what());
  }
  if (const auto& err = server->StartupError())
    return common::Wrap("tfplugin: could not set up the provider: " + err->Text(), err);
  ProviderService service(server);
  TransportOptions topts;
  topts.provider_addresses = opts.addresses;
  topts.debug = opts.debug;
  common::Error err = ServeTransport(&service, topts);
  // The host is gone: end whatever still runs, and give it a moment to return.
  calls.Cancel();
  service.WaitIdle(std::chrono::seconds(5));
  return err;
}

}  // namespace tfplugin
