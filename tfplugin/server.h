// The tfplugin6.Provider calls, turned into calls of the provider's objects
// (internal to the serving layer; tests call it directly with protobuf
// messages). Every method is safe to call concurrently; no lock is held while
// provider code runs.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "common/context.h"
#include "common/error.h"
#include "tfplugin/provider.h"
#include "tfplugin6.pb.h"

namespace tfplugin {

class ProviderServer {
 public:
  // Asks the provider and every resource and data source for their type names
  // and schemas once, up front; `parent` ending cancels every call. Every log
  // line of a call names `provider_addr` (when not empty) as the provider.
  explicit ProviderServer(std::unique_ptr<Provider> provider,
                          common::Context parent = common::Context::Background(),
                          std::string provider_addr = {});

  // A context for one call: ends when StopProvider is called or `parent` ends.
  common::Context NewCallContext() const;

  // What makes the schemas unservable (a validator on an attribute of a type it
  // cannot check), or null; the provider must not start with one.
  const common::Error& StartupError() const { return startup_error_; }

  using Status = grpc::Status;

  Status GetMetadata(const common::Context& ctx, const tfplugin6::GetMetadataCall::Request& req,
                     tfplugin6::GetMetadataCall::Response* resp);
  Status GetProviderSchema(const common::Context& ctx, const tfplugin6::GetProviderSchema::Request& req,
                           tfplugin6::GetProviderSchema::Response* resp);
  Status ValidateProviderConfig(const common::Context& ctx, const tfplugin6::ValidateProviderConfig::Request& req,
                                tfplugin6::ValidateProviderConfig::Response* resp);
  Status ValidateResourceConfig(const common::Context& ctx, const tfplugin6::ValidateResourceConfig::Request& req,
                                tfplugin6::ValidateResourceConfig::Response* resp);
  Status ValidateDataResourceConfig(const common::Context& ctx,
                                    const tfplugin6::ValidateDataResourceConfig::Request& req,
                                    tfplugin6::ValidateDataResourceConfig::Response* resp);
  Status UpgradeResourceState(const common::Context& ctx, const tfplugin6::UpgradeResourceState::Request& req,
                              tfplugin6::UpgradeResourceState::Response* resp);
  Status GetResourceIdentitySchemas(const common::Context& ctx,
                                    const tfplugin6::GetResourceIdentitySchemas::Request& req,
                                    tfplugin6::GetResourceIdentitySchemas::Response* resp);
  Status UpgradeResourceIdentity(const common::Context& ctx, const tfplugin6::UpgradeResourceIdentity::Request& req,
                                 tfplugin6::UpgradeResourceIdentity::Response* resp);
  Status ConfigureProvider(const common::Context& ctx, const tfplugin6::ConfigureProvider::Request& req,
                           tfplugin6::ConfigureProvider::Response* resp);
  Status ReadResource(const common::Context& ctx, const tfplugin6::ReadResource::Request& req,
                      tfplugin6::ReadResource::Response* resp);
  Status PlanResourceChange(const common::Context& ctx, const tfplugin6::PlanResourceChange::Request& req,
                            tfplugin6::PlanResourceChange::Response* resp);
  Status ApplyResourceChange(const common::Context& ctx, const tfplugin6::ApplyResourceChange::Request& req,
                             tfplugin6::ApplyResourceChange::Response* resp);
  Status ImportResourceState(const common::Context& ctx, const tfplugin6::ImportResourceState::Request& req,
                             tfplugin6::ImportResourceState::Response* resp);
  Status MoveResourceState(const common::Context& ctx, const tfplugin6::MoveResourceState::Request& req,
                           tfplugin6::MoveResourceState::Response* resp);
  Status ReadDataSource(const common::Context& ctx, const tfplugin6::ReadDataSource::Request& req,
                        tfplugin6::ReadDataSource::Response* resp);
  Status ValidateEphemeralResourceConfig(const common::Context& ctx,
                                         const tfplugin6::ValidateEphemeralResourceConfig::Request& req,
                                         tfplugin6::ValidateEphemeralResourceConfig::Response* resp);
  Status OpenEphemeralResource(const common::Context& ctx, const tfplugin6::OpenEphemeralResource::Request& req,
                               tfplugin6::OpenEphemeralResource::Response* resp);
  Status RenewEphemeralResource(const common::Context& ctx, const tfplugin6::RenewEphemeralResource::Request& req,
                                tfplugin6::RenewEphemeralResource::Response* resp);
  Status CloseEphemeralResource(const common::Context& ctx, const tfplugin6::CloseEphemeralResource::Request& req,
                                tfplugin6::CloseEphemeralResource::Response* resp);
  Status GetFunctions(const common::Context& ctx, const tfplugin6::GetFunctions::Request& req,
                      tfplugin6::GetFunctions::Response* resp);
  Status CallFunction(const common::Context& ctx, const tfplugin6::CallFunction::Request& req,
                      tfplugin6::CallFunction::Response* resp);
  // Cancels the context of every call in flight; later calls get fresh ones.
  Status StopProvider(const common::Context& ctx, const tfplugin6::StopProvider::Request& req,
                      tfplugin6::StopProvider::Response* resp);

 private:
  struct ResourceEntry {
    ResourceFactory factory;
    tfplugin::Schema schema;
    Type type;
  };
  struct DataSourceEntry {
    DataSourceFactory factory;
    tfplugin::Schema schema;
    Type type;
  };

  // Fresh objects, configured with the provider's data (or an empty std::any).
  std::unique_ptr<Resource> NewResource(const common::Context& ctx, const ResourceEntry& e, bool with_data,
                                        Diagnostics& diags) const;
  std::unique_ptr<DataSource> NewDataSource(const common::Context& ctx, const DataSourceEntry& e,
                                            Diagnostics& diags) const;
  const ResourceEntry* FindResource(const std::string& type_name, Diagnostics& diags) const;
  const DataSourceEntry* FindDataSource(const std::string& type_name, Diagnostics& diags) const;
  // Keeps the first start-up error.
  void Refuse(common::Error err) {
    if (err && !startup_error_) startup_error_ = std::move(err);
  }

  std::unique_ptr<Provider> provider_;
  common::Context parent_;
  std::string provider_addr_;
  std::string type_name_;
  std::string version_;
  tfplugin::Schema provider_schema_;
  Type provider_type_;
  Diagnostics schema_diags_;
  common::Error startup_error_;
  std::vector<std::string> resource_order_, data_source_order_;
  std::map<std::string, ResourceEntry> resources_;
  std::map<std::string, DataSourceEntry> data_sources_;

  mutable std::mutex mu_;  // guards the two below; never held during provider code
  common::Context stop_;
  std::any resource_data_, data_source_data_;
  bool configured_ = false;
};

// ---- pieces of the logic, exposed for tests ----

struct PlanResult {
  Value planned;
  std::vector<Path> requires_replace;
  Diagnostics diagnostics;
};

// The plan of a resource change: destroy passthrough; defaults; computed
// attributes unknown when something changed; plan modifiers in schema order;
// the prior state itself when only those unknowns are left of the change.
[[nodiscard]] PlanResult PlanChange(const common::Context& ctx, const Schema& schema, const Value& prior,
                                    const Value& proposed, const Value& config);

// Runs the string validators of every attribute (nested ones too) on `config`.
[[nodiscard]] Diagnostics ValidateStrings(const common::Context& ctx, const Schema& schema, const Value& config);

// Refuses a validator on an attribute of a type it cannot check (it would never
// run); `owner` names the schema, e.g. `resource type "valtorra_vps"`.
[[nodiscard]] common::Error CheckValidatorTypes(const Schema& schema, const std::string& owner);

// Protocol forms.
void SchemaToProto(const Schema& schema, tfplugin6::Schema* out);
void DiagnosticsToProto(const Diagnostics& diags, google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic>* out);
void PathToProto(const Path& path, tfplugin6::AttributePath* out);

}  // namespace tfplugin
