// Typed values for models (String, Int64, Float64, Bool, List<T>, Map<T>), each
// null, unknown or known, and the generic conversion between models and
// dynamic values.
//
// A model is a struct that names its attributes once:
//
//   struct serverItem {
//     tfplugin::String ID;
//     tfplugin::String Name;
//     static constexpr auto Fields() {
//       return std::tuple{tfplugin::Field("id", &serverItem::ID),
//                         tfplugin::Field("name", &serverItem::Name)};
//     }
//   };
//   struct serversModel {
//     tfplugin::String Status;
//     tfplugin::List<serverItem> Servers;  // list of nested objects
//     static constexpr auto Fields() { ... }
//   };
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tfplugin/diag.h"
#include "tfplugin/value.h"

namespace tfplugin {

// ValueConverter<T> moves a typed value to and from a dynamic Value:
//   static Type TypeOf();
//   static Value ToValue(const T&);
//   static void FromValue(const Value&, const Path&, T& out, Diagnostics&);
template <class T>
struct ValueConverter;

namespace detail {

enum class ValueState { Null, Unknown, Known };

// Shared shape of the primitive typed values; D is the derived class.
template <class D, class V>
class Primitive {
 public:
  Primitive() = default;  // null
  explicit Primitive(V v) : st_(ValueState::Known), v_(std::move(v)) {}

  static D Null() { return D(); }
  static D Unknown() {
    D d;
    d.st_ = ValueState::Unknown;
    return d;
  }
  static D Of(V v) { return D(std::move(v)); }

  bool IsNull() const { return st_ == ValueState::Null; }
  bool IsUnknown() const { return st_ == ValueState::Unknown; }
  bool IsKnown() const { return st_ == ValueState::Known; }
  // The known value; the zero value when null or unknown.
  const V& Get() const { return v_; }

  friend bool operator==(const Primitive& a, const Primitive& b) {
    return a.st_ == b.st_ && (a.st_ != ValueState::Known || a.v_ == b.v_);
  }

 private:
  ValueState st_ = ValueState::Null;
  V v_{};
};

void AddConversionError(Diagnostics& diags, const Path& path, const std::string& expected, const Value& got);

}  // namespace detail

class String : public detail::Primitive<String, std::string> {
 public:
  using Primitive::Primitive;
  const std::string& ValueString() const { return Get(); }
};

class Int64 : public detail::Primitive<Int64, int64_t> {
 public:
  using Primitive::Primitive;
  int64_t ValueInt64() const { return Get(); }
};

class Float64 : public detail::Primitive<Float64, double> {
 public:
  using Primitive::Primitive;
  double ValueFloat64() const { return Get(); }
};

class Bool : public detail::Primitive<Bool, bool> {
 public:
  using Primitive::Primitive;
  bool ValueBool() const { return Get(); }
};

// A list of typed values or of model structs (list of nested objects).
template <class T>
class List {
 public:
  List() = default;  // null
  explicit List(std::vector<T> elems) : st_(detail::ValueState::Known), elems_(std::move(elems)) {}

  static List Null() { return List(); }
  static List Unknown() {
    List l;
    l.st_ = detail::ValueState::Unknown;
    return l;
  }
  static List Of(std::vector<T> elems) { return List(std::move(elems)); }
  // A known list from plain values: List<String>::From(std::vector<std::string>{...}).
  template <class P>
  static List From(const std::vector<P>& plain) {
    std::vector<T> elems;
    elems.reserve(plain.size());
    for (const auto& p : plain) elems.push_back(T::Of(p));
    return List(std::move(elems));
  }

  bool IsNull() const { return st_ == detail::ValueState::Null; }
  bool IsUnknown() const { return st_ == detail::ValueState::Unknown; }
  bool IsKnown() const { return st_ == detail::ValueState::Known; }
  // The elements; empty when null or unknown.
  const std::vector<T>& Elements() const { return elems_; }
  const std::vector<T>& Get() const { return elems_; }

  // The elements as plain values (a null or unknown list gives none). A null or
  // unknown element is an error diagnostic at its index under `path`.
  template <class P>
  [[nodiscard]] Diagnostics ElementsAs(std::vector<P>& out, const Path& path = Path()) const {
    Diagnostics diags;
    out.clear();
    for (size_t i = 0; i < elems_.size(); ++i) {
      if (!elems_[i].IsKnown()) {
        diags.AddAttributeError(path.AtListIndex(static_cast<int64_t>(i)), "Value Conversion Error",
                                "The list holds a null or unknown element where a known value was expected.");
        continue;
      }
      out.push_back(static_cast<P>(elems_[i].Get()));
    }
    return diags;
  }

  friend bool operator==(const List& a, const List& b) {
    return a.st_ == b.st_ && (a.st_ != detail::ValueState::Known || a.elems_ == b.elems_);
  }

 private:
  detail::ValueState st_ = detail::ValueState::Null;
  std::vector<T> elems_;
};

// A map from strings to typed values.
template <class T>
class Map {
 public:
  using Entries = std::map<std::string, T>;

  Map() = default;  // null
  explicit Map(Entries entries) : st_(detail::ValueState::Known), entries_(std::move(entries)) {}

  static Map Null() { return Map(); }
  static Map Unknown() {
    Map m;
    m.st_ = detail::ValueState::Unknown;
    return m;
  }
  static Map Of(Entries entries) { return Map(std::move(entries)); }
  // A known map from plain values: Map<Int64>::From(std::map<std::string, int64_t>{...}).
  template <class P>
  static Map From(const std::map<std::string, P>& plain) {
    Entries entries;
    for (const auto& [k, p] : plain) entries.emplace(k, T::Of(p));
    return Map(std::move(entries));
  }

  bool IsNull() const { return st_ == detail::ValueState::Null; }
  bool IsUnknown() const { return st_ == detail::ValueState::Unknown; }
  bool IsKnown() const { return st_ == detail::ValueState::Known; }
  const Entries& Elements() const { return entries_; }
  const Entries& Get() const { return entries_; }

  template <class P>
  [[nodiscard]] Diagnostics ElementsAs(std::map<std::string, P>& out, const Path& path = Path()) const {
    Diagnostics diags;
    out.clear();
    for (const auto& [k, v] : entries_) {
      if (!v.IsKnown()) {
        diags.AddAttributeError(path.AtMapKey(k), "Value Conversion Error",
                                "The map holds a null or unknown element where a known value was expected.");
        continue;
      }
      out.emplace(k, static_cast<P>(v.Get()));
    }
    return diags;
  }

  friend bool operator==(const Map& a, const Map& b) {
    return a.st_ == b.st_ && (a.st_ != detail::ValueState::Known || a.entries_ == b.entries_);
  }

 private:
  detail::ValueState st_ = detail::ValueState::Null;
  Entries entries_;
};

// One model field: the attribute name and the member that holds it.
template <class M, class T>
struct FieldRef {
  const char* name;
  T M::*member;
};

template <class M, class T>
constexpr FieldRef<M, T> Field(const char* name, T M::*member) {
  return FieldRef<M, T>{name, member};
}

// A model struct: has `static constexpr auto Fields()` returning a tuple of Field(...).
template <class M>
concept Model = requires { M::Fields(); };

// ---- converters ----

template <>
struct ValueConverter<String> {
  static Type TypeOf() { return Type::String(); }
  static Value ToValue(const String& v);
  static void FromValue(const Value& v, const Path& path, String& out, Diagnostics& diags);
};
template <>
struct ValueConverter<Int64> {
  static Type TypeOf() { return Type::Number(); }
  static Value ToValue(const Int64& v);
  static void FromValue(const Value& v, const Path& path, Int64& out, Diagnostics& diags);
};
template <>
struct ValueConverter<Float64> {
  static Type TypeOf() { return Type::Number(); }
  static Value ToValue(const Float64& v);
  static void FromValue(const Value& v, const Path& path, Float64& out, Diagnostics& diags);
};
template <>
struct ValueConverter<Bool> {
  static Type TypeOf() { return Type::Bool(); }
  static Value ToValue(const Bool& v);
  static void FromValue(const Value& v, const Path& path, Bool& out, Diagnostics& diags);
};
// Dynamic values pass through unchanged (useful in models for odd attributes).
template <>
struct ValueConverter<Value> {
  static Value ToValue(const Value& v) { return v; }
  static void FromValue(const Value& v, const Path&, Value& out, Diagnostics&) { out = v; }
};

template <class T>
struct ValueConverter<List<T>> {
  static Type TypeOf() { return Type::List(ValueConverter<T>::TypeOf()); }
  static Value ToValue(const List<T>& l) {
    if (l.IsNull()) return Value::Null();
    if (l.IsUnknown()) return Value::Unknown();
    Value::Elements elems;
    elems.reserve(l.Elements().size());
    for (const auto& e : l.Elements()) elems.push_back(ValueConverter<T>::ToValue(e));
    return Value::List(std::move(elems));
  }
  static void FromValue(const Value& v, const Path& path, List<T>& out, Diagnostics& diags) {
    if (v.IsNull()) {
      out = List<T>::Null();
      return;
    }
    if (v.IsUnknown()) {
      out = List<T>::Unknown();
      return;
    }
    if (v.kind() != Value::Kind::List) {
      detail::AddConversionError(diags, path, "a list", v);
      return;
    }
    std::vector<T> elems(v.AsList().size());
    for (size_t i = 0; i < elems.size(); ++i)
      ValueConverter<T>::FromValue(v.AsList()[i], path.AtListIndex(static_cast<int64_t>(i)), elems[i], diags);
    out = List<T>::Of(std::move(elems));
  }
};

template <class T>
struct ValueConverter<Map<T>> {
  static Type TypeOf() { return Type::Map(ValueConverter<T>::TypeOf()); }
  static Value ToValue(const Map<T>& m) {
    if (m.IsNull()) return Value::Null();
    if (m.IsUnknown()) return Value::Unknown();
    Value::Entries entries;
    for (const auto& [k, e] : m.Elements()) entries.emplace(k, ValueConverter<T>::ToValue(e));
    return Value::Map(std::move(entries));
  }
  static void FromValue(const Value& v, const Path& path, Map<T>& out, Diagnostics& diags) {
    if (v.IsNull()) {
      out = Map<T>::Null();
      return;
    }
    if (v.IsUnknown()) {
      out = Map<T>::Unknown();
      return;
    }
    if (v.kind() != Value::Kind::Map && v.kind() != Value::Kind::Object) {
      detail::AddConversionError(diags, path, "a map", v);
      return;
    }
    typename Map<T>::Entries entries;
    for (const auto& [k, e] : v.AsEntries()) ValueConverter<T>::FromValue(e, path.AtMapKey(k), entries[k], diags);
    out = Map<T>::Of(std::move(entries));
  }
};

namespace detail {
void AddMissingAttributeError(Diagnostics& diags, const Path& path);
void AddExtraAttributeError(Diagnostics& diags, const Path& path);
}  // namespace detail

// Model structs convert to and from objects; every object attribute must have a
// field and every field an attribute (a mismatch is a provider bug, reported as
// an error diagnostic at the attribute).
template <Model M>
struct ValueConverter<M> {
  static Type TypeOf() {
    Type::AttributeTypes attrs;
    std::apply([&](const auto&... f) { (attrs.emplace_back(f.name, FieldType(f)), ...); }, M::Fields());
    return Type::Object(std::move(attrs));
  }
  static Value ToValue(const M& m) {
    Value::Entries entries;
    std::apply(
        [&](const auto&... f) {
          (entries.emplace(f.name, ValueConverter<std::remove_cvref_t<decltype(m.*(f.member))>>::ToValue(m.*(f.member))),
           ...);
        },
        M::Fields());
    return Value::Object(std::move(entries));
  }
  static void FromValue(const Value& v, const Path& path, M& out, Diagnostics& diags) {
    if (v.kind() != Value::Kind::Object && v.kind() != Value::Kind::Map) {
      detail::AddConversionError(diags, path, "an object", v);
      return;
    }
    size_t matched = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const Value* a = v.Get(f.name);
                if (a == nullptr) {
                  detail::AddMissingAttributeError(diags, path.AtName(f.name));
                  return;
                }
                ++matched;
                ValueConverter<std::remove_cvref_t<decltype(out.*(f.member))>>::FromValue(*a, path.AtName(f.name),
                                                                                         out.*(f.member), diags);
              }(),
              ...);
        },
        M::Fields());
    if (matched != v.AsEntries().size()) {
      for (const auto& [k, _] : v.AsEntries()) {
        bool known = false;
        std::apply([&](const auto&... f) { ((known = known || k == f.name), ...); }, M::Fields());
        if (!known) detail::AddExtraAttributeError(diags, path.AtName(k));
      }
    }
  }

 private:
  template <class F>
  static Type FieldType(const F& f) {
    return ValueConverter<std::remove_cvref_t<decltype(std::declval<M>().*(f.member))>>::TypeOf();
  }
};

// Conveniences.
template <class T>
Value ToValue(const T& v) {
  return ValueConverter<T>::ToValue(v);
}
template <class T>
[[nodiscard]] Diagnostics FromValue(const Value& v, T& out, const Path& path = Path()) {
  Diagnostics diags;
  ValueConverter<T>::FromValue(v, path, out, diags);
  return diags;
}

}  // namespace tfplugin
