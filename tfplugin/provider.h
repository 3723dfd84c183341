// The interfaces a provider implements: Provider, Resource and DataSource, with
// their request and response objects (shaped like the Go plugin framework).
//
// Every Resource/DataSource object is fresh per call: the layer constructs it,
// calls Metadata (to find it), then Configure with the provider's data (an empty
// std::any before the provider is configured), then the operation.
//
// `Private` is a resource's private state: bytes the host stores beside the
// resource's state, never shows, and hands back on the next read or update
// (e.g. what the API answered last, to tell its own rewrites from drift).
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "tfplugin/diag.h"
#include "tfplugin/schema.h"
#include "tfplugin/state.h"

namespace tfplugin {

class Resource;
class DataSource;
using ResourceFactory = std::function<std::unique_ptr<Resource>()>;
using DataSourceFactory = std::function<std::unique_ptr<DataSource>()>;

// ---- common ----

struct MetadataRequest {
  std::string ProviderTypeName;  // e.g. "valtorra"
};
struct MetadataResponse {
  std::string TypeName;  // e.g. "valtorra_vps"
};

struct SchemaRequest {
  common::Context ctx = common::Context::Background();
};
struct SchemaResponse {
  tfplugin::Schema Schema;
  tfplugin::Diagnostics Diagnostics;
};

// ---- provider ----

struct ProviderMetadataRequest {};
struct ProviderMetadataResponse {
  std::string TypeName;  // "valtorra"
  std::string Version;
};

struct ConfigureProviderRequest {
  common::Context ctx = common::Context::Background();
  std::string TerraformVersion;
  tfplugin::Config Config;
};
struct ConfigureProviderResponse {
  tfplugin::Diagnostics Diagnostics;
  std::any DataSourceData;  // given to every data source's Configure
  std::any ResourceData;    // given to every resource's Configure
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual void Metadata(const ProviderMetadataRequest& req, ProviderMetadataResponse& resp) = 0;
  virtual void Schema(const SchemaRequest& req, SchemaResponse& resp) = 0;
  virtual void Configure(const ConfigureProviderRequest& req, ConfigureProviderResponse& resp) = 0;
  // Ordered constructor lists; each call of a constructor gives a fresh object.
  virtual std::vector<ResourceFactory> Resources() = 0;
  virtual std::vector<DataSourceFactory> DataSources() = 0;
};

// ---- resources and data sources: configure ----

struct ConfigureRequest {
  common::Context ctx = common::Context::Background();
  std::any ProviderData;  // empty until the provider is configured
};
struct ConfigureResponse {
  tfplugin::Diagnostics Diagnostics;
};

// ---- resource operations ----

struct ValidateConfigRequest {
  common::Context ctx = common::Context::Background();
  tfplugin::Config Config;
};
struct ValidateConfigResponse {
  tfplugin::Diagnostics Diagnostics;
};

struct CreateRequest {
  common::Context ctx = common::Context::Background();
  tfplugin::Config Config;
  tfplugin::Plan Plan;
};
struct CreateResponse {
  tfplugin::State State;  // starts null; a create that writes no state records nothing
  std::string Private;    // the resource's private state; starts empty
  tfplugin::Diagnostics Diagnostics;
  // What the call paid for ("server"), empty when nothing. Once set, the layer answers the
  // host with no error and a state that matches every known planned value: the API's values
  // that differ are named in warnings.
  std::string Paid;
};

struct ReadRequest {
  common::Context ctx = common::Context::Background();
  tfplugin::State State;
  std::string Private;  // the private state stored with the prior state
};
struct ReadResponse {
  tfplugin::State State;  // starts as the request's state; RemoveResource() drops it
  std::string Private;    // starts as the request's
  tfplugin::Diagnostics Diagnostics;
};

struct UpdateRequest {
  common::Context ctx = common::Context::Background();
  tfplugin::Config Config;
  tfplugin::Plan Plan;
  tfplugin::State State;  // prior state
  std::string Private;    // the planned private state (the prior one, passed through planning)
};
struct UpdateResponse {
  tfplugin::State State;  // starts as the plan
  std::string Private;    // starts as the request's
  tfplugin::Diagnostics Diagnostics;
  std::string Paid;       // as CreateResponse's
};

struct DeleteRequest {
  common::Context ctx = common::Context::Background();
  tfplugin::State State;
  std::string Private;  // the private state stored with the state
};
struct DeleteResponse {
  tfplugin::State State;  // the layer nulls it when Delete reports no error
  tfplugin::Diagnostics Diagnostics;
};

// Planning a create or an update, after the schema's defaults and plan
// modifiers: the resource may complete the plan with what only the API knows.
struct ModifyPlanRequest {
  common::Context ctx = common::Context::Background();
  tfplugin::Config Config;
  tfplugin::State State;  // prior state; null when the resource is being created
  tfplugin::Plan Plan;
};
struct ModifyPlanResponse {
  tfplugin::Plan Plan;  // starts as the request's
  tfplugin::Diagnostics Diagnostics;
};

struct ImportStateRequest {
  common::Context ctx = common::Context::Background();
  std::string ID;
};
struct ImportStateResponse {
  tfplugin::State State;  // starts null; set attributes (e.g. SetAttribute("id", ...)); Read follows
  std::string Private;    // handed to the Read that follows; starts empty
  tfplugin::Diagnostics Diagnostics;
};

class Resource {
 public:
  virtual ~Resource() = default;
  virtual void Metadata(const MetadataRequest& req, MetadataResponse& resp) = 0;
  virtual void Schema(const SchemaRequest& req, SchemaResponse& resp) = 0;
  virtual void Configure(const ConfigureRequest& /*req*/, ConfigureResponse& /*resp*/) {}
  // Called at validation with empty provider data; the default accepts everything.
  virtual void ValidateConfig(const ValidateConfigRequest& /*req*/, ValidateConfigResponse& /*resp*/) {}
  virtual void Create(const CreateRequest& req, CreateResponse& resp) = 0;
  virtual void Read(const ReadRequest& req, ReadResponse& resp) = 0;
  virtual void Update(const UpdateRequest& req, UpdateResponse& resp) = 0;
  virtual void Delete(const DeleteRequest& req, DeleteResponse& resp) = 0;
  // Not called for a destroy; the default leaves the plan as it is.
  virtual void ModifyPlan(const ModifyPlanRequest& /*req*/, ModifyPlanResponse& /*resp*/) {}
  // The default refuses import with an error diagnostic.
  virtual void ImportState(const ImportStateRequest& req, ImportStateResponse& resp);
};

// ---- data sources ----

struct DataSourceReadRequest {
  common::Context ctx = common::Context::Background();
  tfplugin::Config Config;
};
struct DataSourceReadResponse {
  tfplugin::State State;  // starts as the configuration
  tfplugin::Diagnostics Diagnostics;
};

class DataSource {
 public:
  virtual ~DataSource() = default;
  virtual void Metadata(const MetadataRequest& req, MetadataResponse& resp) = 0;
  virtual void Schema(const SchemaRequest& req, SchemaResponse& resp) = 0;
  virtual void Configure(const ConfigureRequest& /*req*/, ConfigureResponse& /*resp*/) {}
  virtual void Read(const DataSourceReadRequest& req, DataSourceReadResponse& resp) = 0;
};

}  // namespace tfplugin
