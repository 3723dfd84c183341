// ServeTransport with its inputs made explicit, so tests can run the server with
// an environment of their own and read what it prints.
#pragma once

#include <functional>
#include <string_view>

#include "tfplugin/handshake.h"
#include "tfplugin/transport.h"

namespace tfplugin::transport {

// Receives everything meant for stdout (the handshake line or the attach text).
using StdoutWriter = std::function<void(std::string_view)>;

[[nodiscard]] common::Error Serve(grpc::Service* provider_service, const TransportOptions& opts,
                    const HostEnv& env, const StdoutWriter& write_stdout);

}  // namespace tfplugin::transport
