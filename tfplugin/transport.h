// The plugin's side of go-plugin: handshake with the host, mutual TLS, the gRPC
// server on a Unix socket and the small services every host expects beside the
// provider service.
#pragma once

#include <grpcpp/impl/service_type.h>

#include <string>
#include <vector>

#include "common/error.h"

namespace tfplugin {

struct TransportOptions {
  std::vector<std::string> provider_addresses;  // e.g. "registry.terraform.io/valtorra/valtorra"
  bool debug = false;
};

// Runs the plugin's gRPC server with `provider_service` (the tfplugin6.Provider
// service, registered as is) beside health/controller/stdio until the host calls
// GRPCController.Shutdown or the process gets SIGTERM (in debug mode SIGINT as well);
// the socket and its folder are removed before it returns.
// Returns null on a clean end, an error (with a human sentence) when it cannot serve.
[[nodiscard]] common::Error ServeTransport(grpc::Service* provider_service, const TransportOptions& opts);

}  // namespace tfplugin
