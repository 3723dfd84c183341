#include "tfplugin/server.h"

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "common/unicode.h"
#include "tfplugin/codec.h"
#include "tfplugin/planned.h"

namespace tfplugin {

namespace {

// ---- values on the wire ----

Value Decode(const tfplugin6::DynamicValue& dv, const Type& type, const char* what, Diagnostics& diags) {
  std::expected<Value, std::string> v;
  if (!dv.msgpack().empty()) v = codec::DecodeMsgpack(dv.msgpack(), type);
  else if (!dv.json().empty()) v = codec::DecodeJSON(dv.json(), type, {.ignore_unknown_attributes = false});
  else return Value::Null();
  if (!v) {
    diags.AddError("Invalid value from Terraform",
                   std::string("The provider could not decode the ") + what + ": " + v.error() + ".");
    return Value::Null();
  }
  return std::move(*v);
}

void Encode(const Value& v, const Type& type, const char* what, tfplugin6::DynamicValue* out, Diagnostics& diags) {
  auto bytes = codec::EncodeMsgpack(v, type);
  if (!bytes) {
    diags.AddError("Provider produced an invalid value",
                   std::string("The provider could not encode the ") + what + ": " + bytes.error() +
                       ". This is a bug in the provider.");
    out->set_msgpack("\xc0", 1);
    return;
  }
  out->set_msgpack(std::move(*bytes));
}

// Replaces every unknown inside `v` by null and records where it was.
Value NullUnknowns(const Value& v, const Path& path, std::vector<Path>& found) {
  switch (v.kind()) {
    case Value::Kind::Unknown:
      found.push_back(path);
      return Value::Null();
    case Value::Kind::List: {
      if (!v.ContainsUnknown()) return v;
      Value::Elements out;
      for (size_t i = 0; i < v.AsList().size(); ++i)
        out.push_back(NullUnknowns(v.AsList()[i], path.AtListIndex(static_cast<int64_t>(i)), found));
      return Value::List(std::move(out));
    }
    case Value::Kind::Map:
    case Value::Kind::Object: {
      if (!v.ContainsUnknown()) return v;
      Value::Entries out;
      for (const auto& [k, e] : v.AsEntries())
        out.emplace(k, NullUnknowns(e, v.kind() == Value::Kind::Map ? path.AtMapKey(k) : path.AtName(k), found));
      return v.kind() == Value::Kind::Map ? Value::Map(std::move(out)) : Value::Object(std::move(out));
    }
    default:
      return v;
  }
}

// A state the provider returns must be wholly known. After an operation that
// reported an error, unknowns are what it never got to fill: they become null
// silently, as the hosts do with a failed apply. Without an error, an unknown
// left is a provider bug, reported instead of sending the host an invalid state.
Value KnownState(const Value& v, const Diagnostics& op_diags, Diagnostics& diags) {
  std::vector<Path> found;
  Value out = NullUnknowns(v, Path(), found);
  if (op_diags.HasError()) return out;
  for (const auto& p : found)
    diags.AddAttributeError(p, "Provider returned an unknown value",
                            "The provider left " + p.String() +
                                " unknown in the state it returned; it was saved as null. This is a bug in the "
                                "provider.");
  return out;
}

// What one apply of a resource leaves: its new state and its private state.
struct Applied {
  Value state;
  std::string priv;
};

Applied ApplyDelete(Resource& r, const common::Context& ctx, const Type& type, const Value& prior,
                    const std::string& priv, Diagnostics& diags) {
  DeleteRequest dreq;
  dreq.ctx = ctx;
  dreq.State = State(type, prior);
  dreq.Private = priv;
  DeleteResponse dresp;
  dresp.State = State(type, prior);
  r.Delete(dreq, dresp);
  diags.Append(dresp.Diagnostics);
  // A delete without an error removes the resource, and its private state with it.
  if (!dresp.Diagnostics.HasError()) return {Value::Null(), ""};
  return {KnownState(dresp.State.Raw(), dresp.Diagnostics, diags), priv};
}

// The state a create or an update returned, as the host takes it: present, with no unknown
// value, and after a paid call held to its plan with no error (see planned.h). `op` is
// "create" or "update".
template <class Response>
Value Returned(const Response& resp, const Value& planned, const std::string& op,
               Diagnostics& diags) {
  Diagnostics out = resp.Diagnostics;
  if (!resp.Diagnostics.HasError() && resp.State.IsNull())
    out.AddError("Missing resource state after " + op,
                 "The provider " + op +
                     "d the resource but returned no state for it. This is a bug in the provider.");
  Value next = KnownState(resp.State.Raw(), resp.Diagnostics, out);
  if (!resp.Paid.empty() && !next.IsNull()) SettlePaid(resp.Paid, planned, next, out);
  diags.Append(out);
  return next;
}

Applied ApplyCreate(Resource& r, const common::Context& ctx, const Type& type, const Value& config,
                    const Value& planned, Diagnostics& diags) {
  CreateRequest creq;
  creq.ctx = ctx;
  creq.Config = State(type, config);
  creq.Plan = State(type, planned);
  CreateResponse cresp;
  cresp.State = State(type, Value::Null());
  r.Create(creq, cresp);
  return {Returned(cresp, planned, "create", diags), std::move(cresp.Private)};
}

Applied ApplyUpdate(Resource& r, const common::Context& ctx, const Type& type, const Value& config,
                    const Value& planned, const Value& prior, const std::string& priv,
                    Diagnostics& diags) {
  UpdateRequest ureq;
  ureq.ctx = ctx;
  ureq.Config = State(type, config);
  ureq.Plan = State(type, planned);
  ureq.State = State(type, prior);
  ureq.Private = priv;
  UpdateResponse uresp;
  uresp.State = State(type, planned);
  uresp.Private = priv;
  r.Update(ureq, uresp);
  return {Returned(uresp, planned, "update", diags), std::move(uresp.Private)};
}

const Value& AttrOf(const Value& obj, const std::string& name) {
  static const Value kNull;
  const Value* v = obj.Get(name);
  return v ? *v : kNull;
}

// True when `planned` is `prior` once each attribute of `made_unknown` that is
// still unknown takes its prior value back.
bool PlansNoChange(const Value& planned, const Value& prior, const std::vector<std::string>& made_unknown) {
  if (prior.IsNull()) return false;
  Value restored = planned;
  for (const auto& name : made_unknown)
    if (AttrOf(restored, name).IsUnknown()) restored = restored.With(name, AttrOf(prior, name));
  return restored == prior;
}

// ---- schemas and diagnostics on the wire ----

void DescribeTo(const std::string& plain, const std::string& markdown, std::string* desc,
                tfplugin6::StringKind* kind) {
  if (!markdown.empty()) {
    *desc = markdown;
    *kind = tfplugin6::MARKDOWN;
  } else {
    *desc = plain;
    *kind = tfplugin6::PLAIN;
  }
}

void AttributeToProto(const Attribute& a, tfplugin6::Schema::Attribute* out) {
  out->set_name(a.name);
  if (a.nesting == NestingMode::List) {
    auto* nt = out->mutable_nested_type();
    nt->set_nesting(tfplugin6::Schema::Object::LIST);
    for (const auto& n : a.nested_attributes) AttributeToProto(n, nt->add_attributes());
  } else {
    out->set_type(a.type.JSON());
  }
  out->set_required(a.required);
  out->set_optional(a.optional);
  out->set_computed(a.computed);
  out->set_sensitive(a.sensitive);
  std::string desc;
  tfplugin6::StringKind kind;
  DescribeTo(a.description, a.markdown_description, &desc, &kind);
  // What the plan refuses or replaces is read where the attribute is described: in the
  // host's schema, the editor's hover and the generated documentation alike.
  for (const auto& m : a.plan_modifiers) {
    const std::string rule = m->Rule();
    if (rule.empty()) continue;
    if (!desc.empty()) desc += ' ';
    desc += rule;
  }
  out->set_description(desc);
  out->set_description_kind(kind);
}

// ---- validators ----

// String validators can only check plain string attributes.
bool ValidatorsFitType(const Attribute& a) {
  return a.string_validators.empty() || (a.nesting == NestingMode::None && a.type.kind() == Type::Kind::String);
}

// "number", ["list","string"]: the type as a schema author knows it.
std::string TypeName(const Type& t) {
  std::string json = t.JSON();
  return t.IsPrimitive() ? json.substr(1, json.size() - 2) : json;
}

common::Error MisplacedValidator(const std::vector<Attribute>& attrs, const std::string& owner,
                                 const std::string& prefix) {
  for (const auto& a : attrs) {
    std::string name = prefix + a.name;
    if (!ValidatorsFitType(a))
      return common::NewError(owner + ": attribute \"" + name + "\" is of type " + TypeName(a.type) +
                              ", which a string validator cannot check");
    if (auto err = MisplacedValidator(a.nested_attributes, owner, name + ".")) return err;
  }
  return nullptr;
}

void ValidateAttributes(const common::Context& ctx, const std::vector<Attribute>& attrs, const Value& obj,
                        const Path& base, const Value& config, Diagnostics& diags) {
  for (const auto& a : attrs) {
    const Value& v = AttrOf(obj, a.name);
    Path path = base.AtName(a.name);
    if (a.nesting == NestingMode::List) {
      if (v.kind() != Value::Kind::List) continue;
      for (size_t i = 0; i < v.AsList().size(); ++i) {
        const Value& e = v.AsList()[i];
        if (e.kind() == Value::Kind::Object)
          ValidateAttributes(ctx, a.nested_attributes, e, path.AtListIndex(static_cast<int64_t>(i)), config, diags);
      }
      continue;
    }
    if (a.string_validators.empty() || a.type.kind() != Type::Kind::String) continue;
    ValidateStringRequest req;
    req.ctx = ctx;
    req.Path = path;
    req.Config = config;
    Diagnostics conv;
    ValueConverter<String>::FromValue(v, path, req.ConfigValue, conv);
    if (conv.HasError()) {
      diags.Append(conv);
      continue;
    }
    for (const auto& val : a.string_validators) {
      ValidateStringResponse resp;
      val->ValidateString(req, resp);
      diags.Append(resp.Diagnostics);
    }
  }
}

// ---- the log of a call ----

// Opens the log scope of one call in terraform-plugin-go's terms, so that
// tools written for Go providers' logs read ours: the provider's address, a
// fresh id that ties the call's lines together, the RPC and, where the call
// has one, the resource or data source type. Tells when the call is received
// and when it is served, at TRACE as the Go servers do.
class CallLog {
 public:
  CallLog(const std::string& provider_addr, std::string_view rpc, std::string_view type_key = {},
          std::string_view type_name = {})
      : scope_(Fields(provider_addr, rpc, type_key, type_name)) {
    Trace("Received request");
  }
  ~CallLog() { Trace("Served request"); }
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

 private:
  static common::LogScopeFields Fields(const std::string& provider_addr, std::string_view rpc,
                                       std::string_view type_key, std::string_view type_name) {
    // Without a logger no line is written, and the id is not worth making.
    if (common::LoggerAt(common::LogLevel::Error) == nullptr) return {};
    common::LogScopeFields f;
    if (!provider_addr.empty()) f.emplace_back("tf_provider_addr", provider_addr);
    f.emplace_back("tf_req_id", common::NewRequestID());
    f.emplace_back("tf_rpc", std::string(rpc));
    if (!type_key.empty()) f.emplace_back(std::string(type_key), std::string(type_name));
    return f;
  }
  static void Trace(std::string_view message) {
    if (common::Logger* log = common::LoggerAt(common::LogLevel::Trace)) {
      log->Write(common::LogLevel::Trace, message, {});
    }
  }

  common::LogScope scope_;
};

constexpr std::string_view kResourceType = "tf_resource_type";
constexpr std::string_view kDataSourceType = "tf_data_source_type";

}  // namespace

// ---- exposed pieces ----

void PathToProto(const Path& path, tfplugin6::AttributePath* out) {
  for (const auto& s : path.Steps()) {
    auto* step = out->add_steps();
    switch (s.kind) {
      case PathStep::Kind::Attribute:
        step->set_attribute_name(common::ValidUTF8(s.name));
        break;
      case PathStep::Kind::MapKey:
        step->set_element_key_string(common::ValidUTF8(s.name));
        break;
      case PathStep::Kind::ListIndex:
        step->set_element_key_int(s.index);
        break;
    }
  }
}

void DiagnosticsToProto(const Diagnostics& diags, google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic>* out) {
  for (const auto& d : diags) {
    auto* pd = out->Add();
    pd->set_severity(d.severity == Severity::Error ? tfplugin6::Diagnostic::ERROR : tfplugin6::Diagnostic::WARNING);
    // Protobuf strings must be UTF-8: the hosts refuse a whole answer holding a
    // diagnostic that is not, and the user would see a broken plugin, not the error.
    pd->set_summary(common::ValidUTF8(d.summary));
    pd->set_detail(common::ValidUTF8(d.detail));
    if (d.path && !d.path->Empty()) PathToProto(*d.path, pd->mutable_attribute());
  }
}

void SchemaToProto(const Schema& schema, tfplugin6::Schema* out) {
  out->set_version(schema.version);
  auto* block = out->mutable_block();
  block->set_version(schema.version);
  std::string desc;
  tfplugin6::StringKind kind;
  DescribeTo(schema.description, schema.markdown_description, &desc, &kind);
  block->set_description(desc);
  block->set_description_kind(kind);
  for (const auto& a : schema.attributes) AttributeToProto(a, block->add_attributes());
}

common::Error CheckValidatorTypes(const Schema& schema, const std::string& owner) {
  return MisplacedValidator(schema.attributes, owner, "");
}

Diagnostics ValidateStrings(const common::Context& ctx, const Schema& schema, const Value& config) {
  Diagnostics diags;
  if (config.kind() == Value::Kind::Object) ValidateAttributes(ctx, schema.attributes, config, Path(), config, diags);
  return diags;
}

PlanResult PlanChange(const common::Context& ctx, const Schema& schema, const Value& prior, const Value& proposed,
                      const Value& config) {
  PlanResult r;
  r.planned = proposed;
  if (proposed.IsNull()) return r;  // destroy: nothing to plan
  if (proposed.kind() != Value::Kind::Object) {
    r.diagnostics.AddError("Invalid value from Terraform", "The proposed new state is not an object.");
    return r;
  }

  // Fixed defaults where the configuration leaves the attribute out.
  for (const auto& a : schema.attributes) {
    if (!a.default_value) continue;
    if (AttrOf(config, a.name).IsNull()) r.planned = r.planned.With(a.name, a.default_value->DefaultValue());
  }

  // When something changes, computed values the configuration does not set may
  // change too: they become unknown (modifiers below may restore them).
  std::vector<std::string> made_unknown;
  if (prior.IsNull() || !(r.planned == prior)) {
    for (const auto& a : schema.attributes) {
      if (!a.computed || a.default_value) continue;
      if (!AttrOf(config, a.name).IsNull()) continue;
      r.planned = r.planned.With(a.name, Value::Unknown());
      made_unknown.push_back(a.name);
    }
  }

  // Plan modifiers, attribute by attribute in schema order, each attribute's in
  // its own order; an error stops that attribute's remaining modifiers.
  for (const auto& a : schema.attributes) {
    if (a.plan_modifiers.empty()) continue;
    Path path(a.name);
    for (const auto& m : a.plan_modifiers) {
      PlanModifyRequest req;
      req.ctx = ctx;
      req.Path = path;
      req.ConfigValue = AttrOf(config, a.name);
      req.StateValue = AttrOf(prior, a.name);
      req.PlanValue = AttrOf(r.planned, a.name);
      req.Config = config;
      req.State = prior;
      req.Plan = r.planned;
      PlanModifyResponse resp;
      resp.PlanValue = req.PlanValue;
      m->PlanModify(req, resp);
      r.diagnostics.Append(resp.Diagnostics);
      if (resp.RequiresReplace &&
          std::find(r.requires_replace.begin(), r.requires_replace.end(), path) == r.requires_replace.end())
        r.requires_replace.push_back(path);
      if (!(resp.PlanValue == req.PlanValue)) r.planned = r.planned.With(a.name, resp.PlanValue);
      if (resp.Diagnostics.HasError()) break;
    }
  }

  // Modifiers may have planned prior values for spellings they judge equivalent;
  // if that leaves only the unknowns made above, nothing changes at all.
  if (!r.diagnostics.HasError() && PlansNoChange(r.planned, prior, made_unknown)) {
    r.planned = prior;
    r.requires_replace.clear();
  }
  return r;
}

// ---- the server ----

ProviderServer::ProviderServer(std::unique_ptr<Provider> provider, common::Context parent,
                               std::string provider_addr)
    : provider_(std::move(provider)),
      parent_(parent),
      provider_addr_(std::move(provider_addr)),
      stop_(common::Context::WithCancel(parent)) {
  ProviderMetadataResponse pm;
  provider_->Metadata(ProviderMetadataRequest{}, pm);
  type_name_ = pm.TypeName;
  version_ = pm.Version;

  SchemaRequest sreq;
  sreq.ctx = parent_;
  SchemaResponse ps;
  provider_->Schema(sreq, ps);
  schema_diags_.Append(ps.Diagnostics);
  Refuse(CheckValidatorTypes(ps.Schema, "provider \"" + type_name_ + "\""));
  provider_schema_ = std::move(ps.Schema);
  provider_type_ = provider_schema_.ObjectType();

  for (auto& factory : provider_->Resources()) {
    if (!factory) continue;
    auto r = factory();
    if (!r) continue;
    MetadataResponse md;
    r->Metadata(MetadataRequest{type_name_}, md);
    SchemaResponse sr;
    r->Schema(sreq, sr);
    schema_diags_.Append(sr.Diagnostics);
    if (resources_.contains(md.TypeName)) {
      schema_diags_.AddError("Duplicate resource type", "The provider defines resource type \"" + md.TypeName +
                                                            "\" twice. This is a bug in the provider.");
      continue;
    }
    Refuse(CheckValidatorTypes(sr.Schema, "resource type \"" + md.TypeName + "\""));
    Type t = sr.Schema.ObjectType();
    resource_order_.push_back(md.TypeName);
    resources_.emplace(md.TypeName, ResourceEntry{factory, std::move(sr.Schema), std::move(t)});
  }
  for (auto& factory : provider_->DataSources()) {
    if (!factory) continue;
    auto d = factory();
    if (!d) continue;
    MetadataResponse md;
    d->Metadata(MetadataRequest{type_name_}, md);
    SchemaResponse sr;
    d->Schema(sreq, sr);
    schema_diags_.Append(sr.Diagnostics);
    if (data_sources_.contains(md.TypeName)) {
      schema_diags_.AddError("Duplicate data source type", "The provider defines data source type \"" +
                                                               md.TypeName + "\" twice. This is a bug in the provider.");
      continue;
    }
    Refuse(CheckValidatorTypes(sr.Schema, "data source type \"" + md.TypeName + "\""));
    Type t = sr.Schema.ObjectType();
    data_source_order_.push_back(md.TypeName);
    data_sources_.emplace(md.TypeName, DataSourceEntry{factory, std::move(sr.Schema), std::move(t)});
  }
}

common::Context ProviderServer::NewCallContext() const {
  std::lock_guard lock(mu_);
  return common::Context::WithCancel(stop_);
}

const ProviderServer::ResourceEntry* ProviderServer::FindResource(const std::string& type_name,
                                                                  Diagnostics& diags) const {
  auto it = resources_.find(type_name);
  if (it != resources_.end()) return &it->second;
  diags.AddError("Unknown resource type", "The provider has no resource type \"" + type_name + "\".");
  return nullptr;
}

const ProviderServer::DataSourceEntry* ProviderServer::FindDataSource(const std::string& type_name,
                                                                      Diagnostics& diags) const {
  auto it = data_sources_.find(type_name);
  if (it != data_sources_.end()) return &it->second;
  diags.AddError("Unknown data source type", "The provider has no data source type \"" + type_name + "\".");
  return nullptr;
}

std::unique_ptr<Resource> ProviderServer::NewResource(const common::Context& ctx, const ResourceEntry& e,
                                                      bool with_data, Diagnostics& diags) const {
  auto r = e.factory();
  ConfigureRequest req;
  req.ctx = ctx;
  if (with_data) {
    std::lock_guard lock(mu_);
    req.ProviderData = resource_data_;
  }
  ConfigureResponse resp;
  r->Configure(req, resp);
  diags.Append(resp.Diagnostics);
  return r;
}

std::unique_ptr<DataSource> ProviderServer::NewDataSource(const common::Context& ctx, const DataSourceEntry& e,
                                                          Diagnostics& diags) const {
  auto d = e.factory();
  ConfigureRequest req;
  req.ctx = ctx;
  {
    std::lock_guard lock(mu_);
    req.ProviderData = data_source_data_;
  }
  ConfigureResponse resp;
  d->Configure(req, resp);
  diags.Append(resp.Diagnostics);
  return d;
}

grpc::Status ProviderServer::GetMetadata(const common::Context&, const tfplugin6::GetMetadataCall::Request&,
                                         tfplugin6::GetMetadataCall::Response* resp) {
  const CallLog call(provider_addr_, "GetMetadata");
  auto* caps = resp->mutable_server_capabilities();
  caps->set_plan_destroy(false);
  caps->set_get_provider_schema_optional(false);
  for (const auto& n : resource_order_) resp->add_resources()->set_type_name(n);
  for (const auto& n : data_source_order_) resp->add_data_sources()->set_type_name(n);
  DiagnosticsToProto(schema_diags_, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

grpc::Status ProviderServer::GetProviderSchema(const common::Context&, const tfplugin6::GetProviderSchema::Request&,
                                               tfplugin6::GetProviderSchema::Response* resp) {
  const CallLog call(provider_addr_, "GetProviderSchema");
  SchemaToProto(provider_schema_, resp->mutable_provider());
  for (const auto& [n, e] : resources_) SchemaToProto(e.schema, &(*resp->mutable_resource_schemas())[n]);
  for (const auto& [n, e] : data_sources_) SchemaToProto(e.schema, &(*resp->mutable_data_source_schemas())[n]);
  auto* caps = resp->mutable_server_capabilities();
  caps->set_plan_destroy(false);
  caps->set_get_provider_schema_optional(false);
  DiagnosticsToProto(schema_diags_, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

grpc::Status ProviderServer::ValidateProviderConfig(const common::Context& ctx,
                                                    const tfplugin6::ValidateProviderConfig::Request& req,
                                                    tfplugin6::ValidateProviderConfig::Response* resp) {
  const CallLog call(provider_addr_, "ValidateProviderConfig");
  Diagnostics diags;
  Value config = Decode(req.config(), provider_type_, "provider configuration", diags);
  if (!diags.HasError()) diags.Append(ValidateStrings(ctx, provider_schema_, config));
  DiagnosticsToProto(diags, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

grpc::Status ProviderServer::ValidateResourceConfig(const common::Context& ctx,
                                                    const tfplugin6::ValidateResourceConfig::Request& req,
                                                    tfplugin6::ValidateResourceConfig::Response* resp) {
  const CallLog call(provider_addr_, "ValidateResourceConfig", kResourceType, req.type_name());
  Diagnostics diags;
  if (const auto* e = FindResource(req.type_name(), diags)) {
    Value config = Decode(req.config(), e->type, "configuration", diags);
    if (!diags.HasError()) {
      diags.Append(ValidateStrings(ctx, e->schema, config));
      Diagnostics conf;
      auto r = NewResource(ctx, *e, /*with_data=*/false, conf);
      diags.Append(conf);
      if (!conf.HasError()) {
        ValidateConfigRequest vreq;
        vreq.ctx = ctx;
        vreq.Config = State(e->type, config);
        ValidateConfigResponse vresp;
        r->ValidateConfig(vreq, vresp);
        diags.Append(vresp.Diagnostics);
      }
    }
  }
  DiagnosticsToProto(diags, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

grpc::Status ProviderServer::ValidateDataResourceConfig(const common::Context& ctx,
                                                        const tfplugin6::ValidateDataResourceConfig::Request& req,
                                                        tfplugin6::ValidateDataResourceConfig::Response* resp) {
  const CallLog call(provider_addr_, "ValidateDataResourceConfig", kDataSourceType, req.type_name());
  Diagnostics diags;
  if (const auto* e = FindDataSource(req.type_name(), diags)) {
    Value config = Decode(req.config(), e->type, "configuration", diags);
    if (!diags.HasError()) diags.Append(ValidateStrings(ctx, e->schema, config));
  }
  DiagnosticsToProto(diags, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

grpc::Status ProviderServer::UpgradeResourceState(const common::Context&,
                                                  const tfplugin6::UpgradeResourceState::Request& req,
                                                  tfplugin6::UpgradeResourceState::Response* resp) {
  const CallLog call(provider_addr_, "UpgradeResourceState", kResourceType, req.type_name());
  Diagnostics diags;
  if (const auto* e = FindResource(req.type_name(), diags)) {
    const std::string& json = req.raw_state().json();
    Value v;
    if (!json.empty()) {
      // Attributes the schema no longer has are dropped; missing ones are null.
      auto decoded = codec::DecodeJSON(json, e->type, {.ignore_unknown_attributes = true});
      if (decoded) v = std::move(*decoded);
      else
        diags.AddError("Invalid stored state",
                       "The provider could not read the stored state of this " + req.type_name() + ": " +
                           decoded.error() + ".");
    } else if (req.raw_state().flatmap_size() > 0) {
      diags.AddError("Unsupported stored state",
                     "The stored state is in the legacy flatmap format, which this provider cannot read.");
    }
    if (!diags.HasError()) Encode(v, e->type, "upgraded state", resp->mutable_upgraded_state(), diags);
  }
  DiagnosticsToProto(diags, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

grpc::Status ProviderServer::GetResourceIdentitySchemas(const common::Context&,
                                                        const tfplugin6::GetResourceIdentitySchemas::Request&,
                                                        tfplugin6::GetResourceIdentitySchemas::Response*) {
  const CallLog call(provider_addr_, "GetResourceIdentitySchemas");
  return grpc::Status::OK;  // no resource has an identity
}

grpc::Status ProviderServer::UpgradeResourceIdentity(const common::Context&,
                                                     const tfplugin6::UpgradeResourceIdentity::Request& req,
                                                     tfplugin6::UpgradeResourceIdentity::Response* resp) {
  const CallLog call(provider_addr_, "UpgradeResourceIdentity", kResourceType, req.type_name());
  Diagnostics diags;
  diags.AddError("Resource identity not supported",
                 "The provider's resource type \"" + req.type_name() + "\" has no resource identity.");
  DiagnosticsToProto(diags, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

grpc::Status ProviderServer::ConfigureProvider(const common::Context& ctx,
                                               const tfplugin6::ConfigureProvider::Request& req,
                                               tfplugin6::ConfigureProvider::Response* resp) {
  const CallLog call(provider_addr_, "ConfigureProvider");
  Diagnostics diags;
  Value config = Decode(req.config(), provider_type_, "provider configuration", diags);
  if (!diags.HasError()) {
    ConfigureProviderRequest creq;
    creq.ctx = ctx;
    creq.TerraformVersion = req.terraform_version();
    creq.Config = State(provider_type_, config);
    ConfigureProviderResponse cresp;
    provider_->Configure(creq, cresp);
    diags.Append(cresp.Diagnostics);
    if (!cresp.Diagnostics.HasError()) {
      std::lock_guard lock(mu_);
      resource_data_ = std::move(cresp.ResourceData);
      data_source_data_ = std::move(cresp.DataSourceData);
      configured_ = true;
    }
  }
  DiagnosticsToProto(diags, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

grpc::Status ProviderServer::ReadResource(const common::Context& ctx, const tfplugin6::ReadResource::Request& req,
                                          tfplugin6::ReadResource::Response* resp) {
  const CallLog call(provider_addr_, "ReadResource", kResourceType, req.type_name());
  Diagnostics diags;
  resp->set_private_(req.private_());
  if (const auto* e = FindResource(req.type_name(), diags)) {
    Value current = Decode(req.current_state(), e->type, "current state", diags);
    Value next = current;
    if (!diags.HasError() && !current.IsNull()) {
      auto r = NewResource(ctx, *e, /*with_data=*/true, diags);
      if (!diags.HasError()) {
        ReadRequest rreq;
        rreq.ctx = ctx;
        rreq.State = State(e->type, current);
        rreq.Private = req.private_();
        ReadResponse rresp;
        rresp.State = State(e->type, current);
        rresp.Private = req.private_();
        r->Read(rreq, rresp);
        diags.Append(rresp.Diagnostics);
        next = KnownState(rresp.State.Raw(), rresp.Diagnostics, diags);
        resp->set_private_(std::move(rresp.Private));
      }
    }
    Encode(next, e->type, "new state", resp->mutable_new_state(), diags);
  }
  DiagnosticsToProto(diags, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

grpc::Status ProviderServer::PlanResourceChange(const common::Context& ctx,
                                                const tfplugin6::PlanResourceChange::Request& req,
                                                tfplugin6::PlanResourceChange::Response* resp) {
  const CallLog call(provider_addr_, "PlanResourceChange", kResourceType, req.type_name());
  Diagnostics diags;
  resp->set_planned_private(req.prior_private());
  if (const auto* e = FindResource(req.type_name(), diags)) {
    Value prior = Decode(req.prior_state(), e->type, "prior state", diags);
    Value proposed = Decode(req.proposed_new_state(), e->type, "proposed new state", diags);
    Value config = Decode(req.config(), e->type, "configuration", diags);
    // Configuring the resource here is what lets it refuse, at plan time, a key
    // that lacks the permissions it needs.
    std::unique_ptr<Resource> r;
    if (!diags.HasError()) r = NewResource(ctx, *e, /*with_data=*/true, diags);
    if (!diags.HasError()) {
      PlanResult plan = PlanChange(ctx, e->schema, prior, proposed, config);
      diags.Append(plan.diagnostics);
      if (!plan.diagnostics.HasError() && !plan.planned.IsNull()) {
        ModifyPlanRequest mreq;
        mreq.ctx = ctx;
        mreq.Config = State(e->type, config);
        mreq.State = State(e->type, prior);
        mreq.Plan = State(e->type, plan.planned);
        ModifyPlanResponse mresp;
        mresp.Plan = mreq.Plan;
        r->ModifyPlan(mreq, mresp);
        diags.Append(mresp.Diagnostics);
        plan.planned = mresp.Plan.Raw();
      }
      Value planned = Conform(e->type, plan.planned, Path(), diags);
      Encode(planned, e->type, "planned state", resp->mutable_planned_state(), diags);
      for (const auto& p : plan.requires_replace) PathToProto(p, resp->add_requires_replace());
    }
  }
  DiagnosticsToProto(diags, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

grpc::Status ProviderServer::ApplyResourceChange(const common::Context& ctx,
                                                 const tfplugin6::ApplyResourceChange::Request& req,
                                                 tfplugin6::ApplyResourceChange::Response* resp) {
  const CallLog call(provider_addr_, "ApplyResourceChange", kResourceType, req.type_name());
  Diagnostics diags;
  resp->set_private_(req.planned_private());
  const auto* e = FindResource(req.type_name(), diags);
  if (e == nullptr) {
    DiagnosticsToProto(diags, resp->mutable_diagnostics());
    return grpc::Status::OK;
  }
  Value prior = Decode(req.prior_state(), e->type, "prior state", diags);
  Value planned = Decode(req.planned_state(), e->type, "planned state", diags);
  Value config = Decode(req.config(), e->type, "configuration", diags);
  Applied applied{prior, req.planned_private()};
  if (!diags.HasError()) {
    auto r = NewResource(ctx, *e, /*with_data=*/true, diags);
    if (!diags.HasError()) {
      if (planned.IsNull()) {
        applied = ApplyDelete(*r, ctx, e->type, prior, req.planned_private(), diags);
      } else if (prior.IsNull()) {
        applied = ApplyCreate(*r, ctx, e->type, config, planned, diags);
      } else {
        applied = ApplyUpdate(*r, ctx, e->type, config, planned, prior, req.planned_private(), diags);
      }
    }
  }
  resp->set_private_(std::move(applied.priv));
  Encode(applied.state, e->type, "new state", resp->mutable_new_state(), diags);
  DiagnosticsToProto(diags, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

grpc::Status ProviderServer::ImportResourceState(const common::Context& ctx,
                                                 const tfplugin6::ImportResourceState::Request& req,
                                                 tfplugin6::ImportResourceState::Response* resp) {
  const CallLog call(provider_addr_, "ImportResourceState", kResourceType, req.type_name());
  Diagnostics diags;
  if (const auto* e = FindResource(req.type_name(), diags)) {
    auto r = NewResource(ctx, *e, /*with_data=*/true, diags);
    if (!diags.HasError()) {
      ImportStateRequest ireq;
      ireq.ctx = ctx;
      ireq.ID = req.id();
      ImportStateResponse iresp;
      iresp.State = State(e->type, Value::Null());
      r->ImportState(ireq, iresp);
      diags.Append(iresp.Diagnostics);
      if (!iresp.Diagnostics.HasError()) {
        if (iresp.State.IsNull()) {
          diags.AddError("Missing resource import state",
                         "The provider imported nothing for the id \"" + req.id() + "\". This is a bug in the provider.");
        } else {
          Value state = KnownState(iresp.State.Raw(), iresp.Diagnostics, diags);
          auto* imported = resp->add_imported_resources();
          imported->set_type_name(req.type_name());
          Encode(state, e->type, "imported state", imported->mutable_state(), diags);
          imported->set_private_(std::move(iresp.Private));
        }
      }
    }
  }
  DiagnosticsToProto(diags, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

grpc::Status ProviderServer::MoveResourceState(const common::Context&,
                                               const tfplugin6::MoveResourceState::Request& req,
                                               tfplugin6::MoveResourceState::Response* resp) {
  const CallLog call(provider_addr_, "MoveResourceState", kResourceType, req.target_type_name());
  Diagnostics diags;
  diags.AddError("Move resource state not supported",
                 "The provider cannot move state from \"" + req.source_type_name() + "\" to \"" +
                     req.target_type_name() + "\".");
  DiagnosticsToProto(diags, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

grpc::Status ProviderServer::ReadDataSource(const common::Context& ctx,
                                            const tfplugin6::ReadDataSource::Request& req,
                                            tfplugin6::ReadDataSource::Response* resp) {
  const CallLog call(provider_addr_, "ReadDataSource", kDataSourceType, req.type_name());
  Diagnostics diags;
  if (const auto* e = FindDataSource(req.type_name(), diags)) {
    Value config = Decode(req.config(), e->type, "configuration", diags);
    Value state = config;
    if (!diags.HasError()) {
      auto d = NewDataSource(ctx, *e, diags);
      if (!diags.HasError()) {
        DataSourceReadRequest rreq;
        rreq.ctx = ctx;
        rreq.Config = State(e->type, config);
        DataSourceReadResponse rresp;
        rresp.State = State(e->type, config);
        d->Read(rreq, rresp);
        diags.Append(rresp.Diagnostics);
        state = KnownState(rresp.State.Raw(), rresp.Diagnostics, diags);
      }
    }
    Encode(state, e->type, "state", resp->mutable_state(), diags);
  }
  DiagnosticsToProto(diags, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

grpc::Status ProviderServer::ValidateEphemeralResourceConfig(
    const common::Context&, const tfplugin6::ValidateEphemeralResourceConfig::Request& req,
    tfplugin6::ValidateEphemeralResourceConfig::Response* resp) {
  const CallLog call(provider_addr_, "ValidateEphemeralResourceConfig");
  Diagnostics diags;
  diags.AddError("Unknown ephemeral resource type",
                 "The provider has no ephemeral resource type \"" + req.type_name() + "\".");
  DiagnosticsToProto(diags, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

grpc::Status ProviderServer::OpenEphemeralResource(const common::Context&,
                                                   const tfplugin6::OpenEphemeralResource::Request& req,
                                                   tfplugin6::OpenEphemeralResource::Response* resp) {
  const CallLog call(provider_addr_, "OpenEphemeralResource");
  Diagnostics diags;
  diags.AddError("Unknown ephemeral resource type",
                 "The provider has no ephemeral resource type \"" + req.type_name() + "\".");
  DiagnosticsToProto(diags, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

grpc::Status ProviderServer::RenewEphemeralResource(const common::Context&,
                                                    const tfplugin6::RenewEphemeralResource::Request& req,
                                                    tfplugin6::RenewEphemeralResource::Response* resp) {
  const CallLog call(provider_addr_, "RenewEphemeralResource");
  Diagnostics diags;
  diags.AddError("Unknown ephemeral resource type",
                 "The provider has no ephemeral resource type \"" + req.type_name() + "\".");
  DiagnosticsToProto(diags, resp->mutable_diagnostics());
  return grpc::Status::OK;
}

grpc::Status ProviderServer::CloseEphemeralResource(const common::Context&,
                                                    const tfplugin6::CloseEphemeralResource::Request&,
                                                    tfplugin6::CloseEphemeralResource::Response*) {
  const CallLog call(provider_addr_, "CloseEphemeralResource");
  return grpc::Status::OK;  // nothing was ever opened
}

grpc::Status ProviderServer::GetFunctions(const common::Context&, const tfplugin6::GetFunctions::Request&,
                                          tfplugin6::GetFunctions::Response*) {
  const CallLog call(provider_addr_, "GetFunctions");
  return grpc::Status::OK;  // the provider has no functions
}

grpc::Status ProviderServer::CallFunction(const common::Context&, const tfplugin6::CallFunction::Request& req,
                                          tfplugin6::CallFunction::Response* resp) {
  const CallLog call(provider_addr_, "CallFunction");
  resp->mutable_error()->set_text("The provider has no function \"" + req.name() + "\".");
  return grpc::Status::OK;
}

grpc::Status ProviderServer::StopProvider(const common::Context&, const tfplugin6::StopProvider::Request&,
                                          tfplugin6::StopProvider::Response*) {
  const CallLog call(provider_addr_, "StopProvider");
  common::Context old = common::Context::Background();
  {
    std::lock_guard lock(mu_);
    old = stop_;
    stop_ = common::Context::WithCancel(parent_);
  }
  old.Cancel();  // outside the lock: cancellation runs callbacks
  return grpc::Status::OK;
}

}  // namespace tfplugin
