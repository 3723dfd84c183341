#include "tfplugin/schema.h"

#include "tfplugin/provider.h"

namespace tfplugin {

namespace {

class requiresReplace : public PlanModifier {
 public:
  std::string Description() const override {
    return "If the value of this attribute changes, Terraform will destroy and recreate the resource.";
  }
  std::string MarkdownDescription() const override { return Description(); }
  std::string Rule() const override { return "Changing this forces a new resource to be created."; }
  void PlanModify(const PlanModifyRequest& req, PlanModifyResponse& resp) const override {
    if (req.State.IsNull() || req.Plan.IsNull()) return;  // creating or destroying
    if (req.PlanValue == req.StateValue) return;           // an unknown plan value counts as different
    resp.RequiresReplace = true;
  }
};

class useStateForUnknown : public PlanModifier {
 public:
  std::string Description() const override { return "Once set, the value of this attribute in state will not change."; }
  std::string MarkdownDescription() const override { return Description(); }
  void PlanModify(const PlanModifyRequest& req, PlanModifyResponse& resp) const override {
    if (!req.PlanValue.IsUnknown()) return;
    if (req.StateValue.IsNull()) return;
    if (req.ConfigValue.IsUnknown()) return;
    resp.PlanValue = req.StateValue;
  }
};

class int64Default : public Default {
 public:
  explicit int64Default(int64_t n) : n_(n) {}
  std::string Description() const override { return "value defaults to " + std::to_string(n_); }
  std::string MarkdownDescription() const override { return "value defaults to `" + std::to_string(n_) + "`"; }
  Value DefaultValue() const override { return Value::Int64(n_); }

 private:
  int64_t n_;
};

Attribute Make(std::string name, Type type) {
  Attribute a;
  a.name = std::move(name);
  a.type = std::move(type);
  return a;
}

Type AttributeObjectType(const std::vector<Attribute>& attrs) {
  Type::AttributeTypes types;
  types.reserve(attrs.size());
  for (const auto& a : attrs) types.emplace_back(a.name, a.type);
  return Type::Object(std::move(types));
}

}  // namespace

std::shared_ptr<const PlanModifier> RequiresReplace() {
  static const auto kOne = std::make_shared<const requiresReplace>();
  return kOne;
}

std::shared_ptr<const PlanModifier> UseStateForUnknown() {
  static const auto kOne = std::make_shared<const useStateForUnknown>();
  return kOne;
}

std::shared_ptr<const Default> Int64Default(int64_t n) { return std::make_shared<const int64Default>(n); }

Attribute StringAttribute(std::string name) { return Make(std::move(name), Type::String()); }
Attribute Int64Attribute(std::string name) { return Make(std::move(name), Type::Number()); }
Attribute Float64Attribute(std::string name) { return Make(std::move(name), Type::Number()); }
Attribute BoolAttribute(std::string name) { return Make(std::move(name), Type::Bool()); }
Attribute ListAttribute(std::string name, Type elem) { return Make(std::move(name), Type::List(std::move(elem))); }
Attribute MapAttribute(std::string name, Type elem) { return Make(std::move(name), Type::Map(std::move(elem))); }

Attribute ListNestedAttribute(std::string name, std::vector<Attribute> nested) {
  Attribute a = Make(std::move(name), Type::List(AttributeObjectType(nested)));
  a.nesting = NestingMode::List;
  a.nested_attributes = std::move(nested);
  return a;
}

Type Schema::ObjectType() const { return AttributeObjectType(attributes); }

const Attribute* Schema::Find(std::string_view name) const {
  for (const auto& a : attributes)
    if (a.name == name) return &a;
  return nullptr;
}

void Resource::ImportState(const ImportStateRequest&, ImportStateResponse& resp) {
  resp.Diagnostics.AddError("Resource Import Not Implemented",
                            "This resource does not support import. Please contact the provider developer for "
                            "additional information.");
}

}  // namespace tfplugin
