// The tfplugin6.Provider service, called directly with protobuf messages, and
// once through an in-process gRPC channel for cancellation.
#include "tfplugin/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.h"
#include "tests/unit/tfplugin/grpc_calls.h"
#include "tfplugin/codec.h"
#include "tfplugin/grpc_service.h"
#include "tfplugin/tfplugin.h"
#include "tfplugin6.grpc.pb.h"

using namespace tfplugin;
using namespace std::chrono_literals;

namespace {

// ---- a small provider to serve ----

struct thingModel {
  String ID;
  String Name;
  Int64 ServerID;
  Int64 Wait;
  String Kind;
  String Facts;
  List<String> IPs;
  Map<String> Tags;
  static constexpr auto Fields() {
    return std::tuple{Field("id", &thingModel::ID),     Field("name", &thingModel::Name),
                      Field("server_id", &thingModel::ServerID), Field("wait", &thingModel::Wait),
                      Field("kind", &thingModel::Kind), Field("facts", &thingModel::Facts),
                      Field("ips", &thingModel::IPs),   Field("tags", &thingModel::Tags)};
  }
};

// Records the order modifiers run in.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
};
Recorder* g_rec = nullptr;

class recordModifier : public PlanModifier {
 public:
  explicit recordModifier(std::string tag) : tag_(std::move(tag)) {}
  std::string Description() const override { return "records"; }
  std::string MarkdownDescription() const override { return "records"; }
  void PlanModify(const PlanModifyRequest& req, PlanModifyResponse&) const override {
    if (g_rec) g_rec->Add(req.Path.String() + ":" + tag_);
  }

 private:
  std::string tag_;
};

class oneOf : public StringValidator {
 public:
  std::string Description() const override { return "value must be one of: a, b"; }
  std::string MarkdownDescription() const override { return Description(); }
  void ValidateString(const ValidateStringRequest& req, ValidateStringResponse& resp) const override {
    if (!req.ConfigValue.IsKnown()) return;
    if (req.ConfigValue.ValueString() == "a" || req.ConfigValue.ValueString() == "b") return;
    resp.Diagnostics.AddAttributeError(req.Path, "Invalid value", "\"" + req.ConfigValue.ValueString() + "\" is not valid");
  }
};

struct Shared {
  std::atomic<int> creates{0};
  std::any last_provider_data;
  bool leave_unknown = false;  // create, read and update leave "facts" unknown
  bool ops_fail = false;       // create, read and update report an error (after writing their state)
  std::optional<std::string> read_private;  // what Read writes as private state, if anything
  std::vector<std::string> privates_seen;   // "op:private" for each operation's request
  bool read_removes = false;
  bool delete_fails = false;
  bool block_create = false;
  bool modify_plan = false;  // ModifyPlan plans "facts" as what it was called for
  std::atomic<int> modify_plans{0};
  std::atomic<bool> create_cancelled{false};
  std::mutex mu;
};
Shared* g_shared = nullptr;

class thingResource : public Resource {
 public:
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override { resp.TypeName = req.ProviderTypeName + "_thing"; }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    resp.Schema.markdown_description = "A thing.";
    resp.Schema.attributes = {
        StringAttribute("id").Computed().MarkdownDescription("Id.").PlanModifiers({UseStateForUnknown()}),
        StringAttribute("name").Required().PlanModifiers({std::make_shared<recordModifier>("1"), RequiresReplace(),
                                                          std::make_shared<recordModifier>("2")}),
        Int64Attribute("server_id").Optional().Computed().MarkdownDescription("Server.").PlanModifiers(
            {UseStateForUnknown(), RequiresReplace()}),
        Int64Attribute("wait").Optional().Computed().Default(Int64Default(30)),
        StringAttribute("kind").Optional().Validators({std::make_shared<oneOf>()}).PlanModifiers(
            {std::make_shared<recordModifier>("k")}),
        StringAttribute("facts").Computed(),
        ListAttribute("ips", Type::String()).Computed().PlanModifiers({UseStateForUnknown()}),
        MapAttribute("tags", Type::String()).Optional().Sensitive(),
    };
  }
  void Configure(const ConfigureRequest& req, ConfigureResponse&) override {
    data_ = req.ProviderData;
    std::lock_guard l(g_shared->mu);
    g_shared->last_provider_data = req.ProviderData;
  }
  void ValidateConfig(const ValidateConfigRequest& req, ValidateConfigResponse& resp) override {
    thingModel m;
    resp.Diagnostics.Append(req.Config.Get(m));
    if (resp.Diagnostics.HasError()) return;
    if (data_.has_value()) resp.Diagnostics.AddError("unexpected provider data", "");
    if (m.Name.IsKnown() && m.Name.ValueString() == "bad") resp.Diagnostics.AddAttributeError("name", "Bad name", "no");
  }
  void Create(const CreateRequest& req, CreateResponse& resp) override {
    ++g_shared->creates;
    if (g_shared->block_create) {
      bool ended = req.ctx.WaitFor(10s);
      g_shared->create_cancelled = ended;
      resp.Diagnostics.AddError("cancelled", "");
      return;
    }
    thingModel m;
    resp.Diagnostics.Append(req.Plan.Get(m));
    m.ID = String::Of("id-1");
    if (m.ServerID.IsUnknown()) m.ServerID = Int64::Of(5);
    m.Facts = Fact("f");
    m.IPs = List<String>::From(std::vector<std::string>{"10.0.0.1"});
    resp.Diagnostics.Append(resp.State.Set(m));
    resp.Private += "created";  // shows what it started as
    Fail(resp.Diagnostics, "create");
  }
  void Read(const ReadRequest& req, ReadResponse& resp) override {
    if (g_shared->read_removes) {
      resp.State.RemoveResource();
      return;
    }
    Saw("read", req.Private);
    thingModel m;
    resp.Diagnostics.Append(req.State.Get(m));
    m.Facts = Fact("refreshed");
    resp.Diagnostics.Append(resp.State.Set(m));
    if (g_shared->read_private) resp.Private = *g_shared->read_private;
    Fail(resp.Diagnostics, "read");
  }
  void Update(const UpdateRequest& req, UpdateResponse& resp) override {
    Saw("update", req.Private);
    thingModel m;
    resp.Diagnostics.Append(req.Plan.Get(m));
    m.Facts = Fact("updated");
    resp.Diagnostics.Append(resp.State.Set(m));
    resp.Private += "+updated";
    Fail(resp.Diagnostics, "update");
  }
  void Delete(const DeleteRequest&, DeleteResponse& resp) override {
    if (g_shared->delete_fails) resp.Diagnostics.AddError("Could not delete", "boom");
    else resp.Diagnostics.AddWarning("Kept", "only forgotten");
  }
  void ModifyPlan(const ModifyPlanRequest& req, ModifyPlanResponse& resp) override {
    ++g_shared->modify_plans;
    if (!g_shared->modify_plan) return;
    String name;
    resp.Diagnostics.Append(req.Config.GetAttribute(Path("name"), name));
    const std::string op = req.State.IsNull() ? "create" : "update";
    resp.Diagnostics.Append(resp.Plan.SetAttribute(Path("facts"), String::Of(op + " of " + name.ValueString())));
    resp.Diagnostics.AddWarning("Planned by the resource", op);
  }
  void ImportState(const ImportStateRequest& req, ImportStateResponse& resp) override {
    resp.Diagnostics.Append(resp.State.SetAttribute("id", String::Of(req.ID)));
    resp.Private += "imported:" + req.ID;
  }

 private:
  static String Fact(const char* v) { return g_shared->leave_unknown ? String::Unknown() : String::Of(v); }
  static void Fail(Diagnostics& diags, const std::string& op) {
    if (g_shared->ops_fail) diags.AddError("Could not " + op + " the thing", "boom");
  }
  static void Saw(const std::string& op, const std::string& priv) {
    std::lock_guard l(g_shared->mu);
    g_shared->privates_seen.push_back(op + ":" + priv);
  }
  std::any data_;
};

struct listModel {
  String Status;
  List<thingModel> Unused;  // never set: makes sure nested model lists compile
};

struct rowModel {
  String ID;
  String Kind;
  static constexpr auto Fields() { return std::tuple{Field("id", &rowModel::ID), Field("kind", &rowModel::Kind)}; }
};
struct rowsModel {
  String Status;
  List<rowModel> Rows;
  static constexpr auto Fields() { return std::tuple{Field("status", &rowsModel::Status), Field("rows", &rowsModel::Rows)}; }
};

class rowsDataSource : public DataSource {
 public:
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override { resp.TypeName = req.ProviderTypeName + "_rows"; }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    resp.Schema.markdown_description = "Rows.";
    resp.Schema.attributes = {
        StringAttribute("status").Optional().MarkdownDescription("Only this status."),
        ListNestedAttribute("rows", {StringAttribute("id").Computed().MarkdownDescription("Row id."),
                                     StringAttribute("kind").Computed()})
            .Computed()
            .MarkdownDescription("The rows."),
    };
  }
  void Configure(const ConfigureRequest& req, ConfigureResponse&) override { data_ = req.ProviderData; }
  void Read(const DataSourceReadRequest& req, DataSourceReadResponse& resp) override {
    rowsModel m;
    resp.Diagnostics.Append(req.Config.Get(m));
    if (resp.Diagnostics.HasError()) return;
    std::string who = data_.has_value() ? std::any_cast<std::string>(data_) : "none";
    if (common::Logger* log = common::LoggerAt(common::LogLevel::Debug)) {
      log->Write(common::LogLevel::Debug, "reading rows", {{"who", who}});
    }
    m.Rows = List<rowModel>::Of({rowModel{String::Of("1"), String::Of(who)}});
    resp.Diagnostics.Append(resp.State.Set(m));
  }

 private:
  std::any data_;
};

struct providerModel {
  String APIKey;
  static constexpr auto Fields() { return std::tuple{Field("api_key", &providerModel::APIKey)}; }
};

class testProvider : public Provider {
 public:
  void Metadata(const ProviderMetadataRequest&, ProviderMetadataResponse& resp) override {
    resp.TypeName = "valtorra";
    resp.Version = "1.2.3";
  }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    resp.Schema.markdown_description = "The provider.";
    resp.Schema.attributes = {StringAttribute("api_key").Optional().Sensitive().MarkdownDescription("Key.")};
  }
  void Configure(const ConfigureProviderRequest& req, ConfigureProviderResponse& resp) override {
    providerModel m;
    resp.Diagnostics.Append(req.Config.Get(m));
    if (m.APIKey.IsKnown() && m.APIKey.ValueString() == "bad") {
      resp.Diagnostics.AddAttributeError("api_key", "Invalid key", "nope");
      return;
    }
    resp.ResourceData = std::string("client:") + m.APIKey.ValueString();
    resp.DataSourceData = std::string("ds:") + m.APIKey.ValueString();
  }
  std::vector<ResourceFactory> Resources() override {
    return {[] { return std::make_unique<thingResource>(); }};
  }
  std::vector<DataSourceFactory> DataSources() override {
    return {[] { return std::make_unique<rowsDataSource>(); }};
  }
};

// ---- helpers ----

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_shared = &shared;
    g_rec = &rec;
    server = std::make_unique<ProviderServer>(std::make_unique<testProvider>(),
                                              common::Context::Background(), "example.test/t/valtorra");
    tfplugin6::GetProviderSchema::Response sr;
    server->GetProviderSchema(ctx, {}, &sr);
    ASSERT_EQ(sr.diagnostics_size(), 0);
    thing_type = ThingSchema().ObjectType();
  }
  void TearDown() override {
    g_shared = nullptr;
    g_rec = nullptr;
  }

  static tfplugin::Schema ThingSchema() {
    SchemaResponse r;
    thingResource().Schema({}, r);
    return r.Schema;
  }

  tfplugin6::DynamicValue DV(const Value& v, const Type& t) {
    tfplugin6::DynamicValue dv;
    dv.set_msgpack(*codec::EncodeMsgpack(v, t));
    return dv;
  }
  Value Thing(const tfplugin6::DynamicValue& dv) {
    auto v = codec::DecodeMsgpack(dv.msgpack(), thing_type);
    EXPECT_TRUE(v.has_value());
    return v ? *v : Value();
  }
  static Value Obj(std::initializer_list<std::pair<const std::string, Value>> attrs) {
    return Value::Object(Value::Entries(attrs));
  }
  // The configuration of a thing; unset attributes null.
  Value Config(Value::Entries set) {
    Value v = EmptyObject(thing_type);
    for (auto& [k, x] : set) v = v.With(k, x);
    return v;
  }
  Value PriorState() {
    return Obj({{"id", Value::String("id-1")},
                {"name", Value::String("n")},
                {"server_id", Value::Int64(5)},
                {"wait", Value::Int64(30)},
                {"kind", Value::Null()},
                {"facts", Value::String("f")},
                {"ips", Value::List({Value::String("10.0.0.1")})},
                {"tags", Value::Null()}});
  }
  tfplugin6::PlanResourceChange::Response Plan(const Value& prior, const Value& proposed, const Value& config,
                                               const std::string& prior_private = "priv") {
    tfplugin6::PlanResourceChange::Request req;
    req.set_type_name("valtorra_thing");
    *req.mutable_prior_state() = DV(prior, thing_type);
    *req.mutable_proposed_new_state() = DV(proposed, thing_type);
    *req.mutable_config() = DV(config, thing_type);
    req.set_prior_private(prior_private);
    tfplugin6::PlanResourceChange::Response resp;
    EXPECT_TRUE(server->PlanResourceChange(ctx, req, &resp).ok());
    return resp;
  }
  tfplugin6::ApplyResourceChange::Response Apply(const Value& prior, const Value& planned, const Value& config,
                                                 const std::string& planned_private = "") {
    tfplugin6::ApplyResourceChange::Request req;
    req.set_type_name("valtorra_thing");
    *req.mutable_prior_state() = DV(prior, thing_type);
    *req.mutable_planned_state() = DV(planned, thing_type);
    *req.mutable_config() = DV(config, thing_type);
    req.set_planned_private(planned_private);
    tfplugin6::ApplyResourceChange::Response resp;
    EXPECT_TRUE(server->ApplyResourceChange(ctx, req, &resp).ok());
    return resp;
  }
  tfplugin6::ReadResource::Response Read(const Value& state, const std::string& priv = "") {
    tfplugin6::ReadResource::Request req;
    req.set_type_name("valtorra_thing");
    *req.mutable_current_state() = DV(state, thing_type);
    req.set_private_(priv);
    tfplugin6::ReadResource::Response resp;
    EXPECT_TRUE(server->ReadResource(ctx, req, &resp).ok());
    return resp;
  }
  // Each diagnostic's summary, and " at <attribute>" for attribute diagnostics.
  static std::vector<std::string> Said(const google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) {
      std::string s = d.summary();
      if (d.attribute().steps_size() > 0) s += " at " + d.attribute().steps(0).attribute_name();
      out.push_back(s);
    }
    return out;
  }
  static std::vector<std::string> ReplacePaths(const tfplugin6::PlanResourceChange::Response& r) {
    std::vector<std::string> out;
    for (const auto& p : r.requires_replace()) {
      std::string s;
      for (const auto& st : p.steps()) s += st.attribute_name();
      out.push_back(s);
    }
    return out;
  }

  Shared shared;
  Recorder rec;
  common::Context ctx = common::Context::Background();
  std::unique_ptr<ProviderServer> server;
  Type thing_type;
  const Type rows_type = Type::Object(
      {{"status", Type::String()},
       {"rows", Type::List(Type::Object({{"id", Type::String()}, {"kind", Type::String()}}))}});

  // A read of the rows data source with nothing set.
  tfplugin6::ReadDataSource::Request RowsRequest() {
    tfplugin6::ReadDataSource::Request req;
    req.set_type_name("valtorra_rows");
    *req.mutable_config() = DV(Value::Object({{"status", Value::Null()}, {"rows", Value::Null()}}), rows_type);
    return req;
  }
};

}  // namespace

// ---- schema and metadata ----

TEST_F(ServerTest, GetProviderSchemaDescribesEverything) {
  tfplugin6::GetProviderSchema::Response r;
  ASSERT_TRUE(server->GetProviderSchema(ctx, {}, &r).ok());
  EXPECT_FALSE(r.server_capabilities().get_provider_schema_optional());
  EXPECT_FALSE(r.server_capabilities().plan_destroy());
  EXPECT_EQ(r.provider().block().description(), "The provider.");
  EXPECT_EQ(r.provider().block().description_kind(), tfplugin6::MARKDOWN);
  EXPECT_TRUE(r.provider().block().attributes(0).sensitive());

  ASSERT_TRUE(r.resource_schemas().contains("valtorra_thing"));
  const auto& block = r.resource_schemas().at("valtorra_thing").block();
  ASSERT_EQ(block.attributes_size(), 8);
  EXPECT_EQ(block.attributes(0).name(), "id");
  EXPECT_EQ(block.attributes(0).type(), R"("string")");
  EXPECT_TRUE(block.attributes(0).computed());
  EXPECT_EQ(block.attributes(0).description(), "Id.");
  EXPECT_EQ(block.attributes(0).description_kind(), tfplugin6::MARKDOWN);
  EXPECT_TRUE(block.attributes(1).required());
  // The rules of plan modifiers follow the description; modifiers without one add nothing.
  EXPECT_EQ(block.attributes(1).description(), "Changing this forces a new resource to be created.");
  EXPECT_EQ(block.attributes(2).description(), "Server. Changing this forces a new resource to be created.");
  EXPECT_EQ(block.attributes(4).description(), "");
  EXPECT_EQ(block.attributes(2).type(), R"("number")");
  EXPECT_TRUE(block.attributes(2).optional() && block.attributes(2).computed());
  EXPECT_EQ(block.attributes(6).type(), R"(["list","string"])");
  EXPECT_EQ(block.attributes(7).type(), R"(["map","string"])");
  EXPECT_TRUE(block.attributes(7).sensitive());

  ASSERT_TRUE(r.data_source_schemas().contains("valtorra_rows"));
  const auto& rows = r.data_source_schemas().at("valtorra_rows").block().attributes(1);
  EXPECT_EQ(rows.name(), "rows");
  EXPECT_TRUE(rows.type().empty());
  EXPECT_EQ(rows.nested_type().nesting(), tfplugin6::Schema::Object::LIST);
  ASSERT_EQ(rows.nested_type().attributes_size(), 2);
  EXPECT_EQ(rows.nested_type().attributes(0).name(), "id");
  EXPECT_EQ(rows.nested_type().attributes(0).description(), "Row id.");
  EXPECT_TRUE(rows.computed());

  tfplugin6::GetMetadataCall::Response m;
  ASSERT_TRUE(server->GetMetadata(ctx, {}, &m).ok());
  ASSERT_EQ(m.resources_size(), 1);
  EXPECT_EQ(m.resources(0).type_name(), "valtorra_thing");
  EXPECT_EQ(m.data_sources(0).type_name(), "valtorra_rows");
}

// ---- planning ----

TEST_F(ServerTest, PlanCreateAppliesDefaultsAndMakesComputedUnknown) {
  Value config = Config({{"name", Value::String("n")}});
  auto r = Plan(Value::Null(), config, config);
  ASSERT_EQ(r.diagnostics_size(), 0) << r.diagnostics(0).summary();
  Value planned = Thing(r.planned_state());
  EXPECT_EQ(*planned.Get("wait"), Value::Int64(30));
  EXPECT_TRUE(planned.Get("id")->IsUnknown());
  EXPECT_TRUE(planned.Get("server_id")->IsUnknown());
  EXPECT_TRUE(planned.Get("facts")->IsUnknown());
  EXPECT_TRUE(planned.Get("ips")->IsUnknown());
  EXPECT_TRUE(planned.Get("kind")->IsNull());  // optional, not computed
  EXPECT_TRUE(planned.Get("tags")->IsNull());
  EXPECT_EQ(r.requires_replace_size(), 0);
  EXPECT_EQ(r.planned_private(), "priv");
}

TEST_F(ServerTest, PlanEndsWithTheResourcesOwnStepExceptForADestroy) {
  shared.modify_plan = true;
  Value config = Config({{"name", Value::String("n")}});
  auto r = Plan(Value::Null(), config, config);
  EXPECT_EQ(*Thing(r.planned_state()).Get("facts"), Value::String("create of n"));
  EXPECT_EQ(*Thing(r.planned_state()).Get("wait"), Value::Int64(30));  // after the defaults
  EXPECT_EQ(Said(r.diagnostics()), std::vector<std::string>{"Planned by the resource"});

  Value prior = PriorState();
  r = Plan(prior, prior, config);
  EXPECT_EQ(*Thing(r.planned_state()).Get("facts"), Value::String("update of n"));

  shared.modify_plans = 0;
  r = Plan(prior, Value::Null(), Value::Null());
  EXPECT_TRUE(Thing(r.planned_state()).IsNull());
  EXPECT_EQ(shared.modify_plans, 0);
}

TEST_F(ServerTest, PlanWithoutChangeEqualsPriorStateExactly) {
  Value prior = PriorState();
  Value config = Config({{"name", Value::String("n")}});
  // Terraform's proposed new state keeps prior values of computed attributes the config leaves out.
  auto r = Plan(prior, prior, config);
  ASSERT_EQ(r.diagnostics_size(), 0);
  EXPECT_EQ(Thing(r.planned_state()), prior);
  EXPECT_EQ(r.planned_state().msgpack(), *codec::EncodeMsgpack(prior, thing_type));
  EXPECT_EQ(r.requires_replace_size(), 0);
}

TEST_F(ServerTest, PlanUpdateKeepsStateForUnknownAndReplacesOnChange) {
  Value prior = PriorState();
  Value config = Config({{"name", Value::String("other")}});
  Value proposed = prior.With("name", Value::String("other"));
  auto r = Plan(prior, proposed, config);
  ASSERT_EQ(r.diagnostics_size(), 0);
  Value planned = Thing(r.planned_state());
  EXPECT_EQ(*planned.Get("id"), Value::String("id-1"));         // kept
  EXPECT_EQ(*planned.Get("ips"), *prior.Get("ips"));            // kept
  EXPECT_EQ(*planned.Get("server_id"), Value::Int64(5));        // kept, so no replacement for it
  EXPECT_TRUE(planned.Get("facts")->IsUnknown());               // computed, no modifier
  EXPECT_EQ(*planned.Get("wait"), Value::Int64(30));
  EXPECT_EQ(ReplacePaths(r), (std::vector<std::string>{"name"}));
}

TEST_F(ServerTest, PlanServerIdRemovedFromConfigPlansNoReplacement) {
  Value prior = PriorState();
  // server_id was set and is now left out: the proposed state keeps the prior value.
  auto r = Plan(prior, prior, Config({{"name", Value::String("n")}}));
  EXPECT_EQ(r.requires_replace_size(), 0);
  EXPECT_EQ(Thing(r.planned_state()), prior);
  // Another id replaces.
  auto r2 = Plan(prior, prior.With("server_id", Value::Int64(7)),
                 Config({{"name", Value::String("n")}, {"server_id", Value::Int64(7)}}));
  EXPECT_EQ(ReplacePaths(r2), (std::vector<std::string>{"server_id"}));
}

TEST_F(ServerTest, PlanUnknownConfigStaysUnknownAndReplaces) {
  Value prior = PriorState();
  Value config = Config({{"name", Value::String("n")}, {"server_id", Value::Unknown()}});
  auto r = Plan(prior, prior.With("server_id", Value::Unknown()), config);
  Value planned = Thing(r.planned_state());
  EXPECT_TRUE(planned.Get("server_id")->IsUnknown());  // config unknown: not taken from state
  EXPECT_EQ(ReplacePaths(r), (std::vector<std::string>{"server_id"}));
}

TEST_F(ServerTest, PlanDefaultOnlyWhereConfigIsNull) {
  Value config = Config({{"name", Value::String("n")}, {"wait", Value::Int64(0)}});
  auto r = Plan(Value::Null(), config, config);
  EXPECT_EQ(*Thing(r.planned_state()).Get("wait"), Value::Int64(0));
  // An existing state with another wait and the config leaving it out plans the default.
  Value prior = PriorState().With("wait", Value::Int64(45));
  auto r2 = Plan(prior, prior, Config({{"name", Value::String("n")}}));
  Value planned = Thing(r2.planned_state());
  EXPECT_EQ(*planned.Get("wait"), Value::Int64(30));
  EXPECT_TRUE(planned.Get("facts")->IsUnknown());  // something changed
}

TEST_F(ServerTest, PlanRunsModifiersInSchemaOrder) {
  Value config = Config({{"name", Value::String("n")}, {"kind", Value::String("a")}});
  Plan(Value::Null(), config, config);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"name:1", "name:2", "kind:k"}));
}

TEST_F(ServerTest, PlanDestroyPassesThrough) {
  auto r = Plan(PriorState(), Value::Null(), Value::Null());
  ASSERT_EQ(r.diagnostics_size(), 0);
  EXPECT_TRUE(Thing(r.planned_state()).IsNull());
  EXPECT_EQ(r.requires_replace_size(), 0);
  EXPECT_EQ(r.planned_private(), "priv");
  EXPECT_TRUE(rec.calls.empty());
}

// Plans the prior spelling of a host name when the configured one differs only
// in capitals and one trailing dot.
class sameHostName : public PlanModifier {
 public:
  std::string Description() const override { return "same host name"; }
  std::string MarkdownDescription() const override { return Description(); }
  void PlanModify(const PlanModifyRequest& req, PlanModifyResponse& resp) const override {
    if (!req.ConfigValue.IsKnown() || !req.StateValue.IsKnown()) return;
    if (Fold(req.ConfigValue.AsString()) == Fold(req.StateValue.AsString())) resp.PlanValue = req.StateValue;
  }

 private:
  static std::string Fold(std::string s) {
    if (s.ends_with('.')) s.pop_back();
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
};

TEST(PlanChange, EquivalentSpellingPlansThePriorStateExactly) {
  Schema schema;
  schema.attributes = {
      StringAttribute("id").Computed().PlanModifiers({UseStateForUnknown()}),
      StringAttribute("host").Required().PlanModifiers({std::make_shared<sameHostName>()}),
      Int64Attribute("size").Optional(),
      StringAttribute("status").Computed(),
      Int64Attribute("generation").Computed().PlanModifiers({RequiresReplace()}),
  };
  const Value prior = Value::Object({{"id", Value::String("7")},
                                     {"host", Value::String("app.example.com")},
                                     {"size", Value::Int64(1)},
                                     {"status", Value::String("ok")},
                                     {"generation", Value::Int64(3)}});
  struct Case {
    const char* name;
    const char* host;
    int64_t size;
    bool no_change;            // the plan is the prior state, without replacement
    const char* planned_host;  // otherwise
  };
  for (const Case& c : std::vector<Case>{
           {"same spelling", "app.example.com", 1, true, nullptr},
           {"capitals and a trailing dot", "App.Example.com.", 1, true, nullptr},
           {"equivalent name beside a real change", "App.Example.com.", 2, false, "app.example.com"},
           {"another name", "api.example.com", 1, false, "api.example.com"},
       }) {
    SCOPED_TRACE(c.name);
    Value config = Value::Object({{"id", Value::Null()},
                                  {"host", Value::String(c.host)},
                                  {"size", Value::Int64(c.size)},
                                  {"status", Value::Null()},
                                  {"generation", Value::Null()}});
    // As the host proposes: configured values, prior values for computed ones left out.
    Value proposed = prior.With("host", Value::String(c.host)).With("size", Value::Int64(c.size));
    PlanResult r = PlanChange(common::Context::Background(), schema, prior, proposed, config);
    ASSERT_FALSE(r.diagnostics.HasError());
    if (c.no_change) {
      EXPECT_EQ(r.planned, prior) << r.planned.DebugString();
      EXPECT_TRUE(r.requires_replace.empty());
      continue;
    }
    EXPECT_EQ(*r.planned.Get("host"), Value::String(c.planned_host));
    EXPECT_EQ(*r.planned.Get("id"), Value::String("7"));
    EXPECT_TRUE(r.planned.Get("status")->IsUnknown());
    EXPECT_TRUE(r.planned.Get("generation")->IsUnknown());
    EXPECT_EQ(r.requires_replace, std::vector<Path>{"generation"});
  }
}

TEST_F(ServerTest, PlanWithMalformedValueGivesDiagnostic) {
  tfplugin6::PlanResourceChange::Request req;
  req.set_type_name("valtorra_thing");
  req.mutable_prior_state()->set_msgpack(std::string("\x88\xa2id", 4));
  req.mutable_proposed_new_state()->set_msgpack(std::string("\xdf\xff\xff\xff\xff", 5));
  tfplugin6::PlanResourceChange::Response resp;
  ASSERT_TRUE(server->PlanResourceChange(ctx, req, &resp).ok());
  ASSERT_GE(resp.diagnostics_size(), 1);
  EXPECT_EQ(resp.diagnostics(0).severity(), tfplugin6::Diagnostic::ERROR);
  EXPECT_EQ(resp.diagnostics(0).summary(), "Invalid value from Terraform");

  tfplugin6::PlanResourceChange::Request unknown_type;
  unknown_type.set_type_name("valtorra_nope");
  tfplugin6::PlanResourceChange::Response r2;
  ASSERT_TRUE(server->PlanResourceChange(ctx, unknown_type, &r2).ok());
  EXPECT_EQ(r2.diagnostics(0).summary(), "Unknown resource type");
}

TEST(PlanChange, RequiresReplaceBehaviour) {
  PlanModifyRequest req;
  req.State = Value::Object({});
  req.Plan = Value::Object({});
  req.StateValue = Value::String("a");
  req.PlanValue = Value::String("a");
  PlanModifyResponse resp;
  RequiresReplace()->PlanModify(req, resp);
  EXPECT_FALSE(resp.RequiresReplace);
  req.PlanValue = Value::Unknown();
  RequiresReplace()->PlanModify(req, resp);
  EXPECT_TRUE(resp.RequiresReplace);
  PlanModifyResponse create;
  req.State = Value::Null();
  RequiresReplace()->PlanModify(req, create);
  EXPECT_FALSE(create.RequiresReplace);
  // Maps compare by key, order-free.
  PlanModifyRequest m;
  m.State = Value::Object({});
  m.Plan = Value::Object({});
  Value::Entries e1{{"a", Value::Int64(1)}, {"b", Value::Int64(2)}};
  m.StateValue = Value::Map(e1);
  m.PlanValue = Value::Map(Value::Entries{{"b", Value::Int64(2)}, {"a", Value::Int64(1)}});
  PlanModifyResponse mr;
  RequiresReplace()->PlanModify(m, mr);
  EXPECT_FALSE(mr.RequiresReplace);
}

TEST(PlanChange, UseStateForUnknownBehaviour) {
  PlanModifyRequest req;
  req.State = Value::Object({});
  req.Plan = Value::Object({});
  req.StateValue = Value::String("s");
  req.PlanValue = Value::Unknown();
  PlanModifyResponse resp;
  resp.PlanValue = req.PlanValue;
  UseStateForUnknown()->PlanModify(req, resp);
  EXPECT_EQ(resp.PlanValue, Value::String("s"));
  // Null prior state value: stays unknown.
  req.StateValue = Value::Null();
  PlanModifyResponse r2;
  r2.PlanValue = req.PlanValue;
  UseStateForUnknown()->PlanModify(req, r2);
  EXPECT_TRUE(r2.PlanValue.IsUnknown());
  // Known plan: untouched.
  req.StateValue = Value::String("s");
  req.PlanValue = Value::String("p");
  PlanModifyResponse r3;
  r3.PlanValue = req.PlanValue;
  UseStateForUnknown()->PlanModify(req, r3);
  EXPECT_EQ(r3.PlanValue, Value::String("p"));
}

// ---- validation and configuration ----

TEST_F(ServerTest, ValidateRunsValidatorsThenValidateConfigWithoutProviderData) {
  // Configure first: validation must still see no provider data.
  tfplugin6::ConfigureProvider::Request creq;
  *creq.mutable_config() = DV(Value::Object({{"api_key", Value::String("k")}}), Type::Object({{"api_key", Type::String()}}));
  tfplugin6::ConfigureProvider::Response cresp;
  server->ConfigureProvider(ctx, creq, &cresp);
  ASSERT_EQ(cresp.diagnostics_size(), 0);

  tfplugin6::ValidateResourceConfig::Request req;
  req.set_type_name("valtorra_thing");
  *req.mutable_config() = DV(Config({{"name", Value::String("bad")}, {"kind", Value::String("c")}}), thing_type);
  tfplugin6::ValidateResourceConfig::Response resp;
  ASSERT_TRUE(server->ValidateResourceConfig(ctx, req, &resp).ok());
  ASSERT_EQ(resp.diagnostics_size(), 2);
  EXPECT_EQ(resp.diagnostics(0).summary(), "Invalid value");
  EXPECT_EQ(resp.diagnostics(0).attribute().steps(0).attribute_name(), "kind");
  EXPECT_EQ(resp.diagnostics(1).summary(), "Bad name");

  // Unknown values pass the validator.
  *req.mutable_config() = DV(Config({{"name", Value::String("ok")}, {"kind", Value::Unknown()}}), thing_type);
  tfplugin6::ValidateResourceConfig::Response ok;
  server->ValidateResourceConfig(ctx, req, &ok);
  EXPECT_EQ(ok.diagnostics_size(), 0);
}

TEST_F(ServerTest, ConfigureProviderHandsDataToResourcesAndDataSources) {
  // Before configuration: data sources see no data.
  const tfplugin6::ReadDataSource::Request dreq = RowsRequest();
  tfplugin6::ReadDataSource::Response d0;
  server->ReadDataSource(ctx, dreq, &d0);
  ASSERT_EQ(d0.diagnostics_size(), 0);
  auto s0 = codec::DecodeMsgpack(d0.state().msgpack(), rows_type);
  ASSERT_TRUE(s0.has_value());
  EXPECT_EQ(*s0->At(Path::Root("rows").AtListIndex(0).AtName("kind")), Value::String("none"));

  tfplugin6::ConfigureProvider::Request creq;
  Type ptype = Type::Object({{"api_key", Type::String()}});
  *creq.mutable_config() = DV(Value::Object({{"api_key", Value::String("bad")}}), ptype);
  tfplugin6::ConfigureProvider::Response bad;
  server->ConfigureProvider(ctx, creq, &bad);
  ASSERT_EQ(bad.diagnostics_size(), 1);
  EXPECT_EQ(bad.diagnostics(0).attribute().steps(0).attribute_name(), "api_key");

  *creq.mutable_config() = DV(Value::Object({{"api_key", Value::String("k")}}), ptype);
  tfplugin6::ConfigureProvider::Response good;
  server->ConfigureProvider(ctx, creq, &good);
  ASSERT_EQ(good.diagnostics_size(), 0);

  tfplugin6::ReadDataSource::Response d1;
  server->ReadDataSource(ctx, dreq, &d1);
  auto s1 = codec::DecodeMsgpack(d1.state().msgpack(), rows_type);
  EXPECT_EQ(*s1->At(Path::Root("rows").AtListIndex(0).AtName("kind")), Value::String("ds:k"));

  tfplugin6::ReadResource::Request rreq;
  rreq.set_type_name("valtorra_thing");
  *rreq.mutable_current_state() = DV(PriorState(), thing_type);
  tfplugin6::ReadResource::Response rresp;
  server->ReadResource(ctx, rreq, &rresp);
  {
    std::lock_guard l(shared.mu);
    EXPECT_EQ(std::any_cast<std::string>(shared.last_provider_data), "client:k");
    shared.last_provider_data.reset();
  }

  // Planning configures the resource too, so it can refuse a key at plan time.
  Value config = Config({{"name", Value::String("n")}});
  Plan(Value::Null(), config, config);
  std::lock_guard l(shared.mu);
  ASSERT_TRUE(shared.last_provider_data.has_value());
  EXPECT_EQ(std::any_cast<std::string>(shared.last_provider_data), "client:k");
}

// ---- the log of each call ----

TEST_F(ServerTest, EachCallsLinesNameTheCallAndItsType) {
  std::vector<nlohmann::json> lines;
  common::HCLogJSONWriter writer(common::LogLevel::Trace, [&](std::string_view l) {
    lines.push_back(nlohmann::json::parse(l));
  });
  common::SetLogger(&writer);
  const tfplugin6::ReadDataSource::Request dreq = RowsRequest();
  tfplugin6::ReadDataSource::Response dresp;
  server->ReadDataSource(ctx, dreq, &dresp);
  Read(PriorState());
  tfplugin6::GetProviderSchema::Response sresp;
  server->GetProviderSchema(ctx, {}, &sresp);
  common::SetLogger(nullptr);

  struct Want {
    std::string message, rpc, type_key, type;
  };
  const Want want[] = {
      {"Received request", "ReadDataSource", "tf_data_source_type", "valtorra_rows"},
      {"reading rows", "ReadDataSource", "tf_data_source_type", "valtorra_rows"},
      {"Served request", "ReadDataSource", "tf_data_source_type", "valtorra_rows"},
      {"Received request", "ReadResource", "tf_resource_type", "valtorra_thing"},
      {"Served request", "ReadResource", "tf_resource_type", "valtorra_thing"},
      {"Received request", "GetProviderSchema", "", ""},
      {"Served request", "GetProviderSchema", "", ""},
  };
  ASSERT_EQ(lines.size(), std::size(want));
  for (size_t i = 0; i < lines.size(); ++i) {
    const nlohmann::json& l = lines[i];
    SCOPED_TRACE(l.dump());
    EXPECT_EQ(l["@message"], want[i].message);
    EXPECT_EQ(l["@level"], want[i].message == "reading rows" ? "debug" : "trace");
    EXPECT_EQ(l["tf_rpc"], want[i].rpc);
    EXPECT_EQ(l["tf_provider_addr"], "example.test/t/valtorra");
    for (const char* key : {"tf_resource_type", "tf_data_source_type"}) {
      if (key == want[i].type_key) {
        EXPECT_EQ(l[key], want[i].type);
      } else {
        EXPECT_FALSE(l.contains(key));
      }
    }
    // One id per call: the same for its lines, another for the next call.
    const bool sameCall = i > 0 && lines[i - 1]["tf_rpc"] == l["tf_rpc"];
    if (i > 0) {
      EXPECT_EQ(l["tf_req_id"] == lines[i - 1]["tf_req_id"], sameCall);
    }
  }
}

// ---- apply, read, import, upgrade ----

TEST_F(ServerTest, ApplyCreateUpdateDelete) {
  Value config = Config({{"name", Value::String("n")}});
  Value planned = Thing(Plan(Value::Null(), config, config).planned_state());
  tfplugin6::ApplyResourceChange::Request req;
  req.set_type_name("valtorra_thing");
  *req.mutable_prior_state() = DV(Value::Null(), thing_type);
  *req.mutable_planned_state() = DV(planned, thing_type);
  *req.mutable_config() = DV(config, thing_type);
  req.set_planned_private("p1");
  tfplugin6::ApplyResourceChange::Response created;
  ASSERT_TRUE(server->ApplyResourceChange(ctx, req, &created).ok());
  ASSERT_EQ(created.diagnostics_size(), 0);
  Value state = Thing(created.new_state());
  EXPECT_EQ(*state.Get("id"), Value::String("id-1"));
  EXPECT_EQ(*state.Get("server_id"), Value::Int64(5));
  EXPECT_EQ(*state.Get("wait"), Value::Int64(30));
  EXPECT_FALSE(state.ContainsUnknown());

  // Update starts from the plan.
  *req.mutable_prior_state() = DV(state, thing_type);
  *req.mutable_planned_state() = DV(state.With("facts", Value::Unknown()), thing_type);
  tfplugin6::ApplyResourceChange::Response updated;
  server->ApplyResourceChange(ctx, req, &updated);
  ASSERT_EQ(updated.diagnostics_size(), 0);
  EXPECT_EQ(*Thing(updated.new_state()).Get("facts"), Value::String("updated"));

  // Delete: null state, the resource's warning kept.
  *req.mutable_planned_state() = DV(Value::Null(), thing_type);
  *req.mutable_config() = DV(Value::Null(), thing_type);
  tfplugin6::ApplyResourceChange::Response deleted;
  server->ApplyResourceChange(ctx, req, &deleted);
  ASSERT_EQ(deleted.diagnostics_size(), 1);
  EXPECT_EQ(deleted.diagnostics(0).severity(), tfplugin6::Diagnostic::WARNING);
  EXPECT_TRUE(Thing(deleted.new_state()).IsNull());

  // A failed delete keeps the resource.
  shared.delete_fails = true;
  tfplugin6::ApplyResourceChange::Response failed;
  server->ApplyResourceChange(ctx, req, &failed);
  EXPECT_EQ(failed.diagnostics(0).severity(), tfplugin6::Diagnostic::ERROR);
  EXPECT_EQ(Thing(failed.new_state()), state);
}

// An operation that reported an error never got to fill what it left unknown:
// that becomes null silently. Without an error, an unknown is a provider bug.
TEST_F(ServerTest, UnknownsLeftByAnOperation) {
  shared.leave_unknown = true;
  const Value prior = PriorState();
  const Value config = Config({{"name", Value::String("n")}});
  const Value create_plan = Thing(Plan(Value::Null(), config, config).planned_state());
  const Value update_plan = prior.With("facts", Value::Unknown());
  struct Case {
    std::string op;
    bool fails;
    std::vector<std::string> said;
  };
  for (const Case& c : std::vector<Case>{
           {"create", true, {"Could not create the thing"}},
           {"create", false, {"Provider returned an unknown value at facts"}},
           {"update", true, {"Could not update the thing"}},
           {"update", false, {"Provider returned an unknown value at facts"}},
           {"read", true, {"Could not read the thing"}},
           {"read", false, {"Provider returned an unknown value at facts"}},
       }) {
    SCOPED_TRACE(c.op + (c.fails ? " failing" : " succeeding"));
    shared.ops_fail = c.fails;
    std::vector<std::string> said;
    Value state;
    if (c.op == "read") {
      auto r = Read(prior);
      said = Said(r.diagnostics());
      state = Thing(r.new_state());
    } else {
      auto r = c.op == "create" ? Apply(Value::Null(), create_plan, config) : Apply(prior, update_plan, config);
      said = Said(r.diagnostics());
      state = Thing(r.new_state());
    }
    EXPECT_EQ(said, c.said);
    EXPECT_TRUE(state.Get("facts")->IsNull());
    EXPECT_EQ(*state.Get("id"), Value::String("id-1"));  // the rest is still saved
  }
}

// Private state as a host hands it on: import, read, plan, update, delete.
TEST_F(ServerTest, PrivateStateTravelsThroughTheCalls) {
  tfplugin6::ImportResourceState::Request ireq;
  ireq.set_type_name("valtorra_thing");
  ireq.set_id("123");
  tfplugin6::ImportResourceState::Response imported;
  server->ImportResourceState(ctx, ireq, &imported);
  ASSERT_EQ(imported.imported_resources_size(), 1);
  EXPECT_EQ(imported.imported_resources(0).private_(), "imported:123");  // started empty

  const Value prior = PriorState();
  auto untouched = Read(prior, imported.imported_resources(0).private_());
  EXPECT_EQ(untouched.private_(), "imported:123");  // started as the request's
  shared.read_private = "remembered";
  auto rewritten = Read(prior, untouched.private_());
  EXPECT_EQ(rewritten.private_(), "remembered");

  const Value config = Config({{"name", Value::String("n")}, {"kind", Value::String("a")}});
  auto plan = Plan(prior, prior.With("kind", Value::String("a")), config, rewritten.private_());
  ASSERT_EQ(plan.diagnostics_size(), 0);
  EXPECT_EQ(plan.planned_private(), "remembered");
  auto updated = Apply(prior, Thing(plan.planned_state()), config, plan.planned_private());
  ASSERT_EQ(updated.diagnostics_size(), 0);
  EXPECT_EQ(updated.private_(), "remembered+updated");
  const Value state = Thing(updated.new_state());

  // A create starts from nothing, whatever the host planned.
  auto created = Apply(Value::Null(), Thing(Plan(Value::Null(), config, config).planned_state()), config, "stale");
  EXPECT_EQ(created.private_(), "created");

  auto deleted = Apply(state, Value::Null(), Value::Null(), updated.private_());
  EXPECT_TRUE(deleted.private_().empty());
  shared.delete_fails = true;
  auto kept = Apply(state, Value::Null(), Value::Null(), updated.private_());
  EXPECT_EQ(kept.private_(), "remembered+updated");

  EXPECT_EQ(shared.privates_seen,
            (std::vector<std::string>{"read:imported:123", "read:imported:123", "update:remembered"}));
}

TEST_F(ServerTest, ReadRefreshesOrRemoves) {
  tfplugin6::ReadResource::Request req;
  req.set_type_name("valtorra_thing");
  *req.mutable_current_state() = DV(PriorState(), thing_type);
  req.set_private_("pp");
  tfplugin6::ReadResource::Response resp;
  server->ReadResource(ctx, req, &resp);
  EXPECT_EQ(*Thing(resp.new_state()).Get("facts"), Value::String("refreshed"));
  EXPECT_EQ(resp.private_(), "pp");
  shared.read_removes = true;
  tfplugin6::ReadResource::Response gone;
  server->ReadResource(ctx, req, &gone);
  EXPECT_EQ(gone.diagnostics_size(), 0);
  EXPECT_TRUE(Thing(gone.new_state()).IsNull());
}

TEST_F(ServerTest, ImportReturnsTheImportedObject) {
  tfplugin6::ImportResourceState::Request req;
  req.set_type_name("valtorra_thing");
  req.set_id("123");
  tfplugin6::ImportResourceState::Response resp;
  server->ImportResourceState(ctx, req, &resp);
  ASSERT_EQ(resp.diagnostics_size(), 0);
  ASSERT_EQ(resp.imported_resources_size(), 1);
  EXPECT_EQ(resp.imported_resources(0).type_name(), "valtorra_thing");
  Value st = Thing(resp.imported_resources(0).state());
  EXPECT_EQ(*st.Get("id"), Value::String("123"));
  EXPECT_TRUE(st.Get("name")->IsNull());
}

TEST_F(ServerTest, UpgradeResourceStateIgnoresRemovedAttributes) {
  tfplugin6::UpgradeResourceState::Request req;
  req.set_type_name("valtorra_thing");
  req.mutable_raw_state()->set_json(
      R"({"id":"id-1","name":"n","server_id":5,"wait":30,"facts":"f","ips":["10.0.0.1"],"old_attr":"x","tags":null})");
  tfplugin6::UpgradeResourceState::Response resp;
  ASSERT_TRUE(server->UpgradeResourceState(ctx, req, &resp).ok());
  ASSERT_EQ(resp.diagnostics_size(), 0);
  EXPECT_EQ(Thing(resp.upgraded_state()), PriorState());

  req.mutable_raw_state()->set_json("{not json");
  tfplugin6::UpgradeResourceState::Response bad;
  server->UpgradeResourceState(ctx, req, &bad);
  ASSERT_EQ(bad.diagnostics_size(), 1);
  EXPECT_EQ(bad.diagnostics(0).severity(), tfplugin6::Diagnostic::ERROR);
}

TEST_F(ServerTest, ConfigSentAsJSONIsAccepted) {
  tfplugin6::ValidateResourceConfig::Request req;
  req.set_type_name("valtorra_thing");
  req.mutable_config()->set_json(R"({"name":"n","kind":"zz"})");
  tfplugin6::ValidateResourceConfig::Response resp;
  server->ValidateResourceConfig(ctx, req, &resp);
  ASSERT_EQ(resp.diagnostics_size(), 1);
  EXPECT_EQ(resp.diagnostics(0).summary(), "Invalid value");
}

TEST_F(ServerTest, UnservedRPCsAnswerPolitely) {
  tfplugin6::GetResourceIdentitySchemas::Response ids;
  EXPECT_TRUE(server->GetResourceIdentitySchemas(ctx, {}, &ids).ok());
  EXPECT_EQ(ids.identity_schemas_size(), 0);
  tfplugin6::GetFunctions::Response fns;
  EXPECT_TRUE(server->GetFunctions(ctx, {}, &fns).ok());
  EXPECT_EQ(fns.functions_size(), 0);
  tfplugin6::CallFunction::Request call;
  call.set_name("f");
  tfplugin6::CallFunction::Response callr;
  EXPECT_TRUE(server->CallFunction(ctx, call, &callr).ok());
  EXPECT_FALSE(callr.error().text().empty());
  tfplugin6::MoveResourceState::Response mv;
  EXPECT_TRUE(server->MoveResourceState(ctx, {}, &mv).ok());
  EXPECT_EQ(mv.diagnostics_size(), 1);
  tfplugin6::CloseEphemeralResource::Response close;
  EXPECT_TRUE(server->CloseEphemeralResource(ctx, {}, &close).ok());
}

TEST_F(ServerTest, StopProviderCancelsCallsInFlightOnly) {
  common::Context c1 = server->NewCallContext();
  EXPECT_FALSE(c1.Done());
  tfplugin6::StopProvider::Response r;
  ASSERT_TRUE(server->StopProvider(ctx, {}, &r).ok());
  EXPECT_TRUE(r.error().empty());
  EXPECT_TRUE(c1.Done());
  EXPECT_FALSE(server->NewCallContext().Done());
}

// ---- start-up ----

namespace {

class plainResource : public Resource {
 public:
  explicit plainResource(std::vector<Attribute> attrs) : attrs_(std::move(attrs)) {}
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override {
    resp.TypeName = req.ProviderTypeName + "_plain";
  }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override { resp.Schema.attributes = attrs_; }
  void Create(const CreateRequest&, CreateResponse&) override {}
  void Read(const ReadRequest&, ReadResponse&) override {}
  void Update(const UpdateRequest&, UpdateResponse&) override {}
  void Delete(const DeleteRequest&, DeleteResponse&) override {}

 private:
  std::vector<Attribute> attrs_;
};

class plainDataSource : public DataSource {
 public:
  explicit plainDataSource(std::vector<Attribute> attrs) : attrs_(std::move(attrs)) {}
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override {
    resp.TypeName = req.ProviderTypeName + "_plain";
  }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override { resp.Schema.attributes = attrs_; }
  void Read(const DataSourceReadRequest&, DataSourceReadResponse&) override {}

 private:
  std::vector<Attribute> attrs_;
};

// A provider whose schema, one resource and one data source have the given attributes.
struct Schemas {
  std::vector<Attribute> provider, resource, data_source;
};
class plainProvider : public Provider {
 public:
  explicit plainProvider(Schemas s) : s_(std::move(s)) {}
  void Metadata(const ProviderMetadataRequest&, ProviderMetadataResponse& resp) override { resp.TypeName = "valtorra"; }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override { resp.Schema.attributes = s_.provider; }
  void Configure(const ConfigureProviderRequest&, ConfigureProviderResponse&) override {}
  std::vector<ResourceFactory> Resources() override {
    return {[a = s_.resource] { return std::make_unique<plainResource>(a); }};
  }
  std::vector<DataSourceFactory> DataSources() override {
    return {[a = s_.data_source] { return std::make_unique<plainDataSource>(a); }};
  }

 private:
  Schemas s_;
};

}  // namespace

TEST(Startup, RefusesAValidatorOnAnAttributeItCannotCheck) {
  const auto v = std::make_shared<oneOf>();
  const std::string cannot = ", which a string validator cannot check";
  struct Case {
    const char* name;
    Schemas schemas;
    std::string refusal;  // empty: starts
  };
  for (const Case& c : std::vector<Case>{
           {"on strings, nested ones too",
            {{StringAttribute("k").Validators({v})},
             {StringAttribute("kind").Validators({v})},
             {ListNestedAttribute("rows", {StringAttribute("kind").Validators({v})})}},
            ""},
           {"on an Int64 attribute",
            {{}, {Int64Attribute("port").Optional().Validators({v})}, {}},
            R"(resource type "valtorra_plain": attribute "port" is of type number)" + cannot},
           {"on a list of strings",
            {{}, {}, {ListAttribute("names", Type::String()).Validators({v})}},
            R"(data source type "valtorra_plain": attribute "names" is of type ["list","string"])" + cannot},
           {"on a nested Bool",
            {{}, {ListNestedAttribute("rows", {BoolAttribute("on").Validators({v})})}, {}},
            R"(resource type "valtorra_plain": attribute "rows.on" is of type bool)" + cannot},
           {"in the provider's schema",
            {{Float64Attribute("ratio").Validators({v})}, {}, {}},
            R"(provider "valtorra": attribute "ratio" is of type number)" + cannot},
       }) {
    SCOPED_TRACE(c.name);
    ProviderServer server(std::make_unique<plainProvider>(c.schemas));
    const common::Error& err = server.StartupError();
    EXPECT_EQ(err ? err->Text() : "", c.refusal);
  }
}

TEST(Startup, ServeRefusesToStartWithAMisplacedValidator) {
  Schemas bad{{}, {Int64Attribute("port").Validators({std::make_shared<oneOf>()})}, {}};
  common::Error err = Serve(common::Context::Background(), [&] { return std::make_unique<plainProvider>(bad); }, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(),
            "tfplugin: could not set up the provider: resource type \"valtorra_plain\": attribute \"port\" is of "
            "type number, which a string validator cannot check");
}

// ---- through gRPC (in-process, no sockets) ----

TEST(ProviderService, HostCancellationReachesTheCallContext) {
  Shared shared;
  Recorder rec;
  g_shared = &shared;
  g_rec = &rec;
  shared.block_create = true;
  auto core = std::make_shared<ProviderServer>(std::make_unique<testProvider>());
  grpctest::InProcessProvider p(core);
  ASSERT_NE(p.server, nullptr);
  auto& [service, server, stub] = p;

  tfplugin6::GetProviderSchema::Response sr;
  grpc::ClientContext c0;
  ASSERT_TRUE(stub->GetProviderSchema(&c0, {}, &sr).ok());
  EXPECT_TRUE(sr.resource_schemas().contains("valtorra_thing"));

  Type t = [] {
    SchemaResponse r;
    thingResource().Schema({}, r);
    return r.Schema.ObjectType();
  }();
  tfplugin6::ApplyResourceChange::Request req;
  req.set_type_name("valtorra_thing");
  req.mutable_prior_state()->set_msgpack(*codec::EncodeMsgpack(Value::Null(), t));
  req.mutable_planned_state()->set_msgpack(
      *codec::EncodeMsgpack(EmptyObject(t).With("name", Value::String("n")), t));
  tfplugin6::ApplyResourceChange::Response resp;
  grpc::ClientContext c1;
  c1.set_deadline(std::chrono::system_clock::now() + 300ms);
  auto start = std::chrono::steady_clock::now();
  grpc::Status st = stub->ApplyResourceChange(&c1, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(service.WaitIdle(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(shared.create_cancelled);

  // StopProvider ends a call in flight.
  shared.create_cancelled = false;
  std::thread caller([&] {
    grpc::ClientContext c2;
    tfplugin6::ApplyResourceChange::Response r2;
    auto s2 = stub->ApplyResourceChange(&c2, req, &r2);
    EXPECT_TRUE(s2.ok());
    EXPECT_EQ(r2.diagnostics_size(), 1);
  });
  while (shared.creates < 2) std::this_thread::sleep_for(5ms);
  grpc::ClientContext c3;
  tfplugin6::StopProvider::Response stop;
  EXPECT_TRUE(stub->StopProvider(&c3, {}, &stop).ok());
  caller.join();
  EXPECT_TRUE(shared.create_cancelled);

  server->Shutdown();
  EXPECT_TRUE(service.WaitIdle(5s));
  g_shared = nullptr;
  g_rec = nullptr;
}
