/*
 * Implements the dynamic side of the plugin: Type, Path and Value. A Type is a kind plus an
 * element type or an attribute list held behind shared const pointers. A default Type is a string,
 * which is what the fallbacks below return. A Value is a tagged union whose lists and entries sit
 * behind shared const pointers, so copies share storage and every edit (With, SetAt) builds a new
 * container instead of changing the shared one. A Path is a list of attribute, map-key and
 * list-index steps, used both to reach into nested values and to label diagnostics.
 */
#include "tfplugin/value.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

namespace tfplugin {

// ---- Type ----

Type Type::String() { return Type(); }

Type Type::Number() {
  Type t;
  t.kind_ = Kind::Number;
  return t;
}

Type Type::Bool() {
  Type t;
  t.kind_ = Kind::Bool;
  return t;
}

Type Type::List(Type elem) {
  Type t;
  t.kind_ = Kind::List;
  t.elem_ = std::make_shared<const Type>(std::move(elem));
  return t;
}

Type Type::Map(Type elem) {
  Type t;
  t.kind_ = Kind::Map;
  t.elem_ = std::make_shared<const Type>(std::move(elem));
  return t;
}

Type Type::Object(AttributeTypes attrs) {
  Type t;
  t.kind_ = Kind::Object;
  t.attrs_ = std::make_shared<const AttributeTypes>(std::move(attrs));
  return t;
}

// Non-collection types have no element, so they fall back to the string type.
const Type& Type::Elem() const {
  static const Type kString;
  return elem_ ? *elem_ : kString;
}

const Type::AttributeTypes& Type::Attributes() const {
  static const AttributeTypes kNone;
  return attrs_ ? *attrs_ : kNone;
}

// Linear search in declaration order; with duplicate names the first one wins.
const Type* Type::AttributeType(std::string_view name) const {
  for (const auto& [n, t] : Attributes())
    if (n == name) return &t;
  return nullptr;
}

namespace {
// Nests recursively, e.g. List(Map(Number)) gives ["list",["map","number"]]; object attributes go
// into a JSON object, whose default map type sorts the keys by name.
nlohmann::json TypeJSON(const Type& t) {
  switch (t.kind()) {
    case Type::Kind::String:
      return "string";
    case Type::Kind::Number:
      return "number";
    case Type::Kind::Bool:
      return "bool";
    case Type::Kind::List:
      return nlohmann::json::array({"list", TypeJSON(t.Elem())});
    case Type::Kind::Map:
      return nlohmann::json::array({"map", TypeJSON(t.Elem())});
    case Type::Kind::Object: {
      nlohmann::json attrs = nlohmann::json::object();
      for (const auto& [n, at] : t.Attributes()) attrs[n] = TypeJSON(at);
      return nlohmann::json::array({"object", attrs});
    }
  }
  return "string";
}
}  // namespace

std::string Type::JSON() const { return TypeJSON(*this).dump(); }

// Object attributes are matched by name, so order does not matter: the sizes must agree and each
// attribute of `a` must find an equal type in `b`.
bool operator==(const Type& a, const Type& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Type::Kind::List:
    case Type::Kind::Map:
      return a.Elem() == b.Elem();
    case Type::Kind::Object: {
      const auto& x = a.Attributes();
      const auto& y = b.Attributes();
      if (x.size() != y.size()) return false;
      for (const auto& [n, t] : x) {
        const Type* o = b.AttributeType(n);
        if (o == nullptr || !(*o == t)) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

// ---- Path ----

Path::Path(std::string name) { steps_.push_back(PathStep{PathStep::Kind::Attribute, std::move(name), 0}); }

// Each At* call copies the steps, so one prefix path can be extended for every sibling without
// being changed.
Path Path::AtName(std::string name) const {
  Path p = *this;
  p.steps_.push_back(PathStep{PathStep::Kind::Attribute, std::move(name), 0});
  return p;
}

Path Path::AtMapKey(std::string key) const {
  Path p = *this;
  p.steps_.push_back(PathStep{PathStep::Kind::MapKey, std::move(key), 0});
  return p;
}

Path Path::AtListIndex(int64_t index) const {
  Path p = *this;
  p.steps_.push_back(PathStep{PathStep::Kind::ListIndex, "", index});
  return p;
}

// Attributes are joined by dots and keys and indexes are bracketed, e.g. servers, [0], id gives
// servers[0].id, and a map key is JSON-quoted, as in tags["env"].
std::string Path::String() const {
  std::string out;
  for (const auto& s : steps_) {
    switch (s.kind) {
      case PathStep::Kind::Attribute:
        if (!out.empty()) out += '.';
        out += s.name;
        break;
      case PathStep::Kind::MapKey:
        out += "[" + nlohmann::json(s.name).dump() + "]";
        break;
      case PathStep::Kind::ListIndex:
        out += "[" + std::to_string(s.index) + "]";
        break;
    }
  }
  return out;
}

// ---- Value ----

Value Value::Unknown() {
  Value v;
  v.kind_ = Kind::Unknown;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}

// The exact integer is kept in i_, so readers use it rather than the double, which is only an
// approximation beyond 2^53.
Value Value::Int64(int64_t n) {
  Value v;
  v.kind_ = Kind::Number;
  v.is_int_ = true;
  v.i_ = n;
  v.d_ = static_cast<double>(n);
  return v;
}

// is_int_ stays false, so a whole double such as 2.0 is recognised later only through
// DoubleIsInt64.
Value Value::Float64(double d) {
  Value v;
  v.kind_ = Kind::Number;
  v.d_ = d;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}

Value Value::List(Elements elems) {
  Value v;
  v.kind_ = Kind::List;
  v.list_ = std::make_shared<const Elements>(std::move(elems));
  return v;
}

Value Value::Map(Entries entries) {
  Value v;
  v.kind_ = Kind::Map;
  v.entries_ = std::make_shared<const Entries>(std::move(entries));
  return v;
}

Value Value::Object(Entries attrs) {
  Value v;
  v.kind_ = Kind::Object;
  v.entries_ = std::make_shared<const Entries>(std::move(attrs));
  return v;
}

const std::string& Value::AsString() const {
  static const std::string kEmpty;
  return kind_ == Kind::String ? s_ : kEmpty;
}

namespace {
// 2^63 as a double: the first value past int64's range.
constexpr double kTwo63 = 9223372036854775808.0;
// The range is half-open: -2^63 is the exact int64 minimum, but 2^63 is one past the maximum.
// Infinities and NaN are rejected first, so the cast in AsInt64 only ever sees a value that fits.
bool DoubleIsInt64(double d) { return std::isfinite(d) && std::trunc(d) == d && d >= -kTwo63 && d < kTwo63; }
}  // namespace

bool Value::IsInt64() const {
  if (kind_ != Kind::Number) return false;
  return is_int_ || DoubleIsInt64(d_);
}

// Returns 0 both for failure and for a real zero, so callers check IsInt64 first.
int64_t Value::AsInt64() const {
  if (kind_ != Kind::Number) return 0;
  if (is_int_) return i_;
  return DoubleIsInt64(d_) ? static_cast<int64_t>(d_) : 0;
}

double Value::AsFloat64() const {
  if (kind_ != Kind::Number) return 0;
  return is_int_ ? static_cast<double>(i_) : d_;
}

const Value::Elements& Value::AsList() const {
  static const Elements kNone;
  return kind_ == Kind::List && list_ ? *list_ : kNone;
}

const Value::Entries& Value::AsEntries() const {
  static const Entries kNone;
  return (kind_ == Kind::Map || kind_ == Kind::Object) && entries_ ? *entries_ : kNone;
}

// The pointer refers to the entries this value shares and stays valid only while those entries are
// alive.
const Value* Value::Get(std::string_view key) const {
  if (kind_ != Kind::Map && kind_ != Kind::Object) return nullptr;
  const auto& e = AsEntries();
  auto it = e.find(key);
  return it == e.end() ? nullptr : &it->second;
}

// Attribute and map-key steps both go through Get, so either step kind works on both maps and
// objects; a negative or too-large index gives null.
const Value* Value::At(const Path& path) const {
  const Value* cur = this;
  for (const auto& s : path.Steps()) {
    if (s.kind == PathStep::Kind::ListIndex) {
      if (cur->kind_ != Kind::List) return nullptr;
      const auto& l = cur->AsList();
      if (s.index < 0 || static_cast<uint64_t>(s.index) >= l.size()) return nullptr;
      cur = &l[static_cast<size_t>(s.index)];
    } else {
      cur = cur->Get(s.name);
      if (cur == nullptr) return nullptr;
    }
  }
  return cur;
}

// Copies every entry. Called on a value that is neither a map nor an object (e.g. null), it starts
// from no entries and yields an object, so Null().With("a", x) gives {"a": x}.
Value Value::With(std::string key, Value v) const {
  Entries e = AsEntries();
  e[std::move(key)] = std::move(v);
  Value out;
  out.kind_ = kind_ == Kind::Map ? Kind::Map : Kind::Object;
  out.entries_ = std::make_shared<const Entries>(std::move(e));
  return out;
}

// Works recursively on the first step and the rest of the path. A missing key is created only when
// it is the last step, so setting a.b on {} fails while setting a gives {"a": v}. List indexes
// must already exist. The new container is installed only after the child succeeds, so a failed
// set leaves this value as it was.
bool Value::SetAt(const Path& path, Value v) {
  if (path.Empty()) {
    *this = std::move(v);
    return true;
  }
  const auto& steps = path.Steps();
  const PathStep& first = steps.front();
  Path rest;
  for (size_t i = 1; i < steps.size(); ++i) {
    const auto& s = steps[i];
    if (s.kind == PathStep::Kind::Attribute) rest = rest.AtName(s.name);
    else if (s.kind == PathStep::Kind::MapKey) rest = rest.AtMapKey(s.name);
    else rest = rest.AtListIndex(s.index);
  }
  if (first.kind == PathStep::Kind::ListIndex) {
    if (kind_ != Kind::List) return false;
    Elements l = AsList();
    if (first.index < 0 || static_cast<uint64_t>(first.index) >= l.size()) return false;
    if (!l[static_cast<size_t>(first.index)].SetAt(rest, std::move(v))) return false;
    list_ = std::make_shared<const Elements>(std::move(l));
    return true;
  }
  if (kind_ != Kind::Map && kind_ != Kind::Object) return false;
  const Value* cur = Get(first.name);
  if (cur == nullptr && !rest.Empty()) return false;
  Value child = cur ? *cur : Value();
  if (!child.SetAt(rest, std::move(v))) return false;
  *this = With(first.name, std::move(child));
  return true;
}

// Searches nested elements too; a null is not unknown.
bool Value::ContainsUnknown() const {
  switch (kind_) {
    case Kind::Unknown:
      return true;
    case Kind::List:
      for (const auto& e : AsList())
        if (e.ContainsUnknown()) return true;
      return false;
    case Kind::Map:
    case Kind::Object:
      for (const auto& [_, e] : AsEntries())
        if (e.ContainsUnknown()) return true;
      return false;
    default:
      return false;
  }
}

namespace {
// Quoted for messages; bytes that are not UTF-8 become U+FFFD instead of
// throwing, since a diagnostic may quote any value.
std::string Quoted(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

// Numbers stored as doubles use %.17g, which is enough to round-trip any double, e.g. 0.1 prints
// as 0.10000000000000001. Map entries print in the order the container stores them.
std::string Value::DebugString() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Unknown:
      return "<unknown>";
    case Kind::String:
      return Quoted(s_);
    case Kind::Bool:
      return b_ ? "true" : "false";
    case Kind::Number: {
      if (is_int_) return std::to_string(i_);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", d_);
      return buf;
    }
    case Kind::List: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : AsList()) {
        if (!first) out += ",";
        first = false;
        out += e.DebugString();
      }
      return out + "]";
    }
    case Kind::Map:
    case Kind::Object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : AsEntries()) {
        if (!first) out += ",";
        first = false;
        out += Quoted(k) + ":" + e.DebugString();
      }
      return out + "}";
    }
  }
  return "";
}

// Numbers compare by value across both storages, so Int64(3) equals Float64(3.0). A map and an
// object with the same entries are unequal because their kinds differ.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Null:
    case Value::Kind::Unknown:
      return true;
    case Value::Kind::String:
      return a.s_ == b.s_;
    case Value::Kind::Bool:
      return a.b_ == b.b_;
    case Value::Kind::Number:
      if (a.is_int_ && b.is_int_) return a.i_ == b.i_;
      if (a.IsInt64() && b.IsInt64()) return a.AsInt64() == b.AsInt64();
      return a.AsFloat64() == b.AsFloat64();
    case Value::Kind::List:
      return a.AsList() == b.AsList();
    case Value::Kind::Map:
    case Value::Kind::Object:
      return a.AsEntries() == b.AsEntries();
  }
  return false;
}

// Sets every attribute of the type to null; a non-object type has no attributes and gives an empty
// object.
Value EmptyObject(const Type& type) {
  Value::Entries e;
  for (const auto& [n, _] : type.Attributes()) e.emplace(n, Value::Null());
  return Value::Object(std::move(e));
}

}  // namespace tfplugin
