// Dynamic Terraform values and types, as the host sends them: every value is
// null, unknown or known. Provider code normally works with the typed values of
// types.h; plan modifiers work on these because one modifier may serve
// attributes of several types.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tfplugin {

// A Terraform type: string, number, bool, list(T), map(T), object({...}).
class Type {
 public:
  enum class Kind { String, Number, Bool, List, Map, Object };
  using AttributeTypes = std::vector<std::pair<std::string, Type>>;

  Type() = default;  // string
  static Type String();
  static Type Number();
  static Type Bool();
  static Type List(Type elem);
  static Type Map(Type elem);
  static Type Object(AttributeTypes attrs);

  Kind kind() const { return kind_; }
  bool IsPrimitive() const { return kind_ == Kind::String || kind_ == Kind::Number || kind_ == Kind::Bool; }
  // The element type of a list or map (string for other kinds).
  const Type& Elem() const;
  // The attributes of an object, in declaration order (empty for other kinds).
  const AttributeTypes& Attributes() const;
  // The type of one object attribute, or null.
  const Type* AttributeType(std::string_view name) const;

  // The JSON type expression the protocol uses: "string", ["list","number"],
  // ["object",{"a":"bool"}].
  std::string JSON() const;

  friend bool operator==(const Type& a, const Type& b);

 private:
  Kind kind_ = Kind::String;
  std::shared_ptr<const Type> elem_;
  std::shared_ptr<const AttributeTypes> attrs_;
};

// One step of an attribute path: an attribute name, a map key or a list index.
struct PathStep {
  enum class Kind { Attribute, MapKey, ListIndex };
  Kind kind = Kind::Attribute;
  std::string name;  // attribute name or map key
  int64_t index = 0;  // list index
  friend bool operator==(const PathStep&, const PathStep&) = default;
};

// Where an attribute (or an element inside one) sits in a resource's object.
// Built like the Go framework's paths: Path::Root("servers").AtListIndex(0).AtName("id").
// A plain attribute name converts implicitly: AddAttributeError("billing_cycle", ...).
class Path {
 public:
  Path() = default;  // the whole object
  Path(const char* name) : Path(std::string(name)) {}  // NOLINT: implicit on purpose
  Path(std::string name);                              // NOLINT: implicit on purpose
  static Path Root(std::string name) { return Path(std::move(name)); }

  Path AtName(std::string name) const;
  Path AtMapKey(std::string key) const;
  Path AtListIndex(int64_t index) const;

  const std::vector<PathStep>& Steps() const { return steps_; }
  bool Empty() const { return steps_.empty(); }
  // Human form: servers[0].id, reverse_dns["1.2.3.4"].
  std::string String() const;

  friend bool operator==(const Path&, const Path&) = default;

 private:
  std::vector<PathStep> steps_;
};

// A dynamic value. Maps and objects keep their entries sorted by key, so
// equality is order-free. Numbers keep an exact int64 when they are integers.
class Value {
 public:
  enum class Kind { Null, Unknown, String, Number, Bool, List, Map, Object };
  using Elements = std::vector<Value>;
  using Entries = std::map<std::string, Value, std::less<>>;

  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Unknown();
  static Value String(std::string s);
  static Value Int64(int64_t n);
  static Value Float64(double d);
  static Value Bool(bool b);
  static Value List(Elements elems);
  static Value Map(Entries entries);
  static Value Object(Entries attrs);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsUnknown() const { return kind_ == Kind::Unknown; }
  bool IsKnown() const { return !IsNull() && !IsUnknown(); }

  // Accessors give the zero value when the kind does not match.
  const std::string& AsString() const;
  bool AsBool() const { return kind_ == Kind::Bool && b_; }
  // True for a number that is an integer within int64 range.
  bool IsInt64() const;
  int64_t AsInt64() const;
  double AsFloat64() const;
  const Elements& AsList() const;
  const Entries& AsEntries() const;  // map entries or object attributes

  // An object attribute or map entry, or null when absent (or not a map/object).
  const Value* Get(std::string_view key) const;
  // The value at `path` below this one, or null when a step does not exist.
  const Value* At(const Path& path) const;
  // A copy with the object attribute / map entry `key` set to `v`.
  Value With(std::string key, Value v) const;
  // A copy with the value at `path` replaced; false when a step does not exist.
  bool SetAt(const Path& path, Value v);

  // True when this value or anything inside it is unknown.
  bool ContainsUnknown() const;
  // Compact text for messages and tests: null, <unknown>, "s", 3, [..], {..}.
  std::string DebugString() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  bool is_int_ = false;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  std::shared_ptr<const Elements> list_;
  std::shared_ptr<const Entries> entries_;
};

// An object of `type` whose attributes are all null.
Value EmptyObject(const Type& type);

}  // namespace tfplugin
