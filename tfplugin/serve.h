// The program's entry into the serving layer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "tfplugin/provider.h"

namespace tfplugin {

using ProviderFactory = std::function<std::unique_ptr<Provider>()>;

struct ServeOpts {
  // The provider's addresses, one per registry host it is installed under: debug mode offers
  // the host each of them, since each host resolves a short source to its own registry.
  std::vector<std::string> addresses;
  bool debug = false;
};

// Serves the provider made by `factory` over plugin protocol 6 until the host
// ends the plugin (or, in debug mode, until interrupted). `ctx` ending cancels
// every call in flight. Returns null on a clean end.
[[nodiscard]] common::Error Serve(const common::Context& ctx, ProviderFactory factory, const ServeOpts& opts);

}  // namespace tfplugin
