// The read-only data sources. Each holds the shared client, set by Configure.
#pragma once

#include <memory>
#include <tuple>

#include "internal/client/client.h"
#include "tfplugin/tfplugin.h"

namespace provider {

// ---- valtorra_servers ----

struct serverItem {
  tfplugin::String ID;
  tfplugin::String Name;
  tfplugin::String Status;
  tfplugin::String Product;
  tfplugin::String IP;
  tfplugin::String PowerState;

  static constexpr auto Fields() {
    return std::tuple{tfplugin::Field("id", &serverItem::ID),
                      tfplugin::Field("name", &serverItem::Name),
                      tfplugin::Field("status", &serverItem::Status),
                      tfplugin::Field("product", &serverItem::Product),
                      tfplugin::Field("ip", &serverItem::IP),
                      tfplugin::Field("power_state", &serverItem::PowerState)};
  }
};

struct serversModel {
  tfplugin::String Status;
  tfplugin::List<serverItem> Servers;

  static constexpr auto Fields() {
    return std::tuple{tfplugin::Field("status", &serversModel::Status),
                      tfplugin::Field("servers", &serversModel::Servers)};
  }
};

class serversDS : public tfplugin::DataSource {
 public:
  void Metadata(const tfplugin::MetadataRequest& req, tfplugin::MetadataResponse& resp) override;
  void Schema(const tfplugin::SchemaRequest& req, tfplugin::SchemaResponse& resp) override;
  void Configure(const tfplugin::ConfigureRequest& req, tfplugin::ConfigureResponse& resp) override;
  void Read(const tfplugin::DataSourceReadRequest& req,
            tfplugin::DataSourceReadResponse& resp) override;

 private:
  std::shared_ptr<const client::Client> c;
};

std::unique_ptr<tfplugin::DataSource> NewServersDataSource();

}  // namespace provider
