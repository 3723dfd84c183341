// The provider object: its schema, its configuration with the key check, and
// the resource and data-source types it offers.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "tfplugin/tfplugin.h"

namespace provider {

// The decoded provider block.
struct providerModel {
  tfplugin::String APIKey;

  static constexpr auto Fields() {
    return std::tuple{tfplugin::Field("api_key", &providerModel::APIKey)};
  }
};

class apiProvider : public tfplugin::Provider {
 public:
  explicit apiProvider(std::string version) : version(std::move(version)) {}

  void Metadata(const tfplugin::ProviderMetadataRequest& req,
                tfplugin::ProviderMetadataResponse& resp) override;
  void Schema(const tfplugin::SchemaRequest& req, tfplugin::SchemaResponse& resp) override;
  void Configure(const tfplugin::ConfigureProviderRequest& req,
                 tfplugin::ConfigureProviderResponse& resp) override;
  std::vector<tfplugin::ResourceFactory> Resources() override;
  std::vector<tfplugin::DataSourceFactory> DataSources() override;

 private:
  std::string version;
};

// A constructor that makes a fresh apiProvider of `version` on each call.
tfplugin::ProviderFactory New(std::string version);

}  // namespace provider
