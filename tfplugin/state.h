// State, Plan and Config: a whole resource value with its schema type, read
// into and written from model structs.
#pragma once

#include <utility>

#include "tfplugin/diag.h"
#include "tfplugin/types.h"
#include "tfplugin/value.h"

namespace tfplugin {

class State {
 public:
  State() = default;
  State(Type type, Value raw) : type_(std::move(type)), raw_(std::move(raw)) {}

  // Reads the whole value into a model. A null value is an error diagnostic.
  template <Model M>
  [[nodiscard]] Diagnostics Get(M& out) const {
    Diagnostics diags;
    if (raw_.IsNull()) {
      diags.AddError("Value Conversion Error", "There is no value to read (it is null). This is a bug in the provider.");
      return diags;
    }
    ValueConverter<M>::FromValue(raw_, Path(), out, diags);
    return diags;
  }

  // Reads one attribute (or element) into a typed value.
  template <class T>
  [[nodiscard]] Diagnostics GetAttribute(const Path& path, T& out) const {
    Diagnostics diags;
    const Value* v = raw_.At(path);
    if (v == nullptr) {
      diags.AddAttributeError(path, "Value Conversion Error", "The attribute does not exist. This is a bug in the provider.");
      return diags;
    }
    ValueConverter<T>::FromValue(*v, path, out, diags);
    return diags;
  }

  // Writes the whole value from a model; checked against the schema type.
  template <Model M>
  [[nodiscard]] Diagnostics Set(const M& in) {
    return SetRaw(ValueConverter<M>::ToValue(in));
  }

  // Writes one attribute (by name or path). A null state becomes an object of
  // null attributes first.
  template <class T>
  [[nodiscard]] Diagnostics SetAttribute(const Path& path, const T& v) {
    return SetRawAttribute(path, ValueConverter<T>::ToValue(v));
  }

  // Makes the value null: the resource is gone (read) or deleted.
  void RemoveResource() { raw_ = Value::Null(); }

  bool IsNull() const { return raw_.IsNull(); }
  const Value& Raw() const { return raw_; }
  const Type& ObjectType() const { return type_; }

  // Checks `v` against the type (kinds, attribute names; missing attributes
  // become null) and stores it.
  [[nodiscard]] Diagnostics SetRaw(Value v);
  [[nodiscard]] Diagnostics SetRawAttribute(const Path& path, Value v);

 private:
  Type type_ = Type::Object({});
  Value raw_;
};

using Config = State;
using Plan = State;

// Checks that `v` conforms to `type`: returns the value with missing object
// attributes filled with null and numbers of the right kind; reports attributes
// the type does not have and kind mismatches at their paths.
Value Conform(const Type& type, const Value& v, const Path& path, Diagnostics& diags);

}  // namespace tfplugin
