// Schemas: attributes with flags, Markdown descriptions, string validators,
// plan modifiers and defaults. Built with small fluent builders:
//
//   resp.Schema.markdown_description = "A Valtorra VPS. ...";
//   resp.Schema.attributes = {
//       tfplugin::StringAttribute("id").Computed().MarkdownDescription("Server id.")
//           .PlanModifiers({tfplugin::UseStateForUnknown()}),
//       tfplugin::Int64Attribute("wait_minutes").Optional().Computed().Default(tfplugin::Int64Default(30)),
//       tfplugin::MapAttribute("config_options", tfplugin::Type::Number()).Optional(),
//       tfplugin::ListNestedAttribute("servers", {tfplugin::StringAttribute("id").Computed()}).Computed(),
//   };
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "tfplugin/diag.h"
#include "tfplugin/types.h"
#include "tfplugin/value.h"

namespace tfplugin {

// ---- string validators (run at validation on known and unknown/null config values) ----

struct ValidateStringRequest {
  common::Context ctx = common::Context::Background();
  tfplugin::Path Path;            // the attribute (or nested element attribute)
  tfplugin::String ConfigValue;   // may be null or unknown
  tfplugin::Value Config;         // the whole configuration
};
struct ValidateStringResponse {
  tfplugin::Diagnostics Diagnostics;
};

class StringValidator {
 public:
  virtual ~StringValidator() = default;
  virtual std::string Description() const = 0;
  virtual std::string MarkdownDescription() const = 0;
  virtual void ValidateString(const ValidateStringRequest& req, ValidateStringResponse& resp) const = 0;
};

// ---- plan modifiers (run while planning, in schema order, attribute by attribute) ----

struct PlanModifyRequest {
  common::Context ctx = common::Context::Background();
  tfplugin::Path Path;
  tfplugin::Value ConfigValue;  // the attribute's configuration value
  tfplugin::Value StateValue;   // its prior state value (null when creating)
  tfplugin::Value PlanValue;    // its planned value so far
  tfplugin::Value Config;       // whole configuration
  tfplugin::Value State;        // whole prior state; null when the resource is being created
  tfplugin::Value Plan;         // whole plan; null when the resource is being destroyed
};
struct PlanModifyResponse {
  tfplugin::Value PlanValue;  // starts as the request's PlanValue
  bool RequiresReplace = false;
  tfplugin::Diagnostics Diagnostics;
};

class PlanModifier {
 public:
  virtual ~PlanModifier() = default;
  virtual std::string Description() const = 0;
  virtual std::string MarkdownDescription() const = 0;
  virtual void PlanModify(const PlanModifyRequest& req, PlanModifyResponse& resp) const = 0;
  // The rule a user meets at plan time, as a Markdown sentence that the schema the host
  // prints (and so the documentation) adds to the attribute's description; empty for a
  // modifier whose work a user never sees, such as keeping a spelling or a known value.
  virtual std::string Rule() const { return ""; }
};

// Standard plan behaviours shared by the schemas.
// "If the value of this attribute changes, Terraform will destroy and recreate the resource."
// Its rule: "Changing this forces a new resource to be created."
std::shared_ptr<const PlanModifier> RequiresReplace();
// "Once set, the value of this attribute in state will not change."
std::shared_ptr<const PlanModifier> UseStateForUnknown();

// ---- defaults (applied while planning when the configuration value is null) ----

class Default {
 public:
  virtual ~Default() = default;
  virtual std::string Description() const = 0;
  virtual std::string MarkdownDescription() const = 0;
  virtual Value DefaultValue() const = 0;
};

// "value defaults to 30", Markdown "value defaults to `30`".
std::shared_ptr<const Default> Int64Default(int64_t n);

// ---- attributes and schemas ----

enum class NestingMode { None, List };

struct Attribute {
  std::string name;
  Type type;  // for nested attributes: list(object(...)), set by ListNestedAttribute
  bool required = false;
  bool optional = false;
  bool computed = false;
  bool sensitive = false;
  std::string description;           // plain; by convention left empty
  std::string markdown_description;  // what the docs and the host show
  std::vector<std::shared_ptr<const StringValidator>> string_validators;
  std::vector<std::shared_ptr<const PlanModifier>> plan_modifiers;
  std::shared_ptr<const tfplugin::Default> default_value;
  NestingMode nesting = NestingMode::None;
  std::vector<Attribute> nested_attributes;  // for NestingMode::List

  // Fluent setters.
  Attribute& Required() { required = true; return *this; }
  Attribute& Optional() { optional = true; return *this; }
  Attribute& Computed() { computed = true; return *this; }
  Attribute& Sensitive() { sensitive = true; return *this; }
  Attribute& Description(std::string d) { description = std::move(d); return *this; }
  Attribute& MarkdownDescription(std::string d) { markdown_description = std::move(d); return *this; }
  Attribute& Validators(std::vector<std::shared_ptr<const StringValidator>> v) {
    string_validators = std::move(v);
    return *this;
  }
  Attribute& PlanModifiers(std::vector<std::shared_ptr<const PlanModifier>> m) {
    plan_modifiers = std::move(m);
    return *this;
  }
  Attribute& Default(std::shared_ptr<const tfplugin::Default> d) {
    default_value = std::move(d);
    return *this;
  }
};

Attribute StringAttribute(std::string name);
Attribute Int64Attribute(std::string name);
Attribute Float64Attribute(std::string name);
Attribute BoolAttribute(std::string name);
Attribute ListAttribute(std::string name, Type elem);  // e.g. Type::String()
Attribute MapAttribute(std::string name, Type elem);   // e.g. Type::Number() for Map<Int64>
// A list of nested objects (protocol-6 nested attribute, nesting LIST); the
// model field is a List<ElementModel>.
Attribute ListNestedAttribute(std::string name, std::vector<Attribute> nested);

struct Schema {
  int64_t version = 0;
  std::string description;  // plain; by convention left empty
  std::string markdown_description;
  std::vector<Attribute> attributes;

  // The object type of the whole resource/data source/provider value.
  Type ObjectType() const;
  // The attribute named `name` at the top level, or null.
  const Attribute* Find(std::string_view name) const;
};

}  // namespace tfplugin
