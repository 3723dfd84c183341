/*
 * Implements the non-template part of the typed-value conversions: the messages shared by every
 * converter and the String, Int64, Float64 and Bool converters. Each converter maps null and
 * unknown to the same state on the other side before it looks at the kind, so only a known value
 * is checked against the expected kind. A mismatch adds an attribute error at the given path and
 * leaves `out` as it was, so callers gather every problem in one pass instead of stopping at the
 * first.
 */
#include "tfplugin/types.h"

namespace tfplugin {

namespace {
// Gives the noun with its article so messages read "got a list"; the final return is reached only
// for a kind outside the enumerators.
const char* KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Unknown:
      return "an unknown value";
    case Value::Kind::String:
      return "a string";
    case Value::Kind::Number:
      return "a number";
    case Value::Kind::Bool:
      return "a bool";
    case Value::Kind::List:
      return "a list";
    case Value::Kind::Map:
      return "a map";
    case Value::Kind::Object:
      return "an object";
  }
  return "a value";
}
}  // namespace

namespace detail {

// The " at path" part is dropped for an empty (root) path, giving e.g. "Expected a string, got a
// number. This is a bug in the provider."
void AddConversionError(Diagnostics& diags, const Path& path, const std::string& expected, const Value& got) {
  diags.AddAttributeError(path, "Value Conversion Error",
                          "Expected " + expected + (path.Empty() ? "" : " at " + path.String()) + ", got " +
                              KindName(got) + ". This is a bug in the provider.");
}

// The path already ends in the field name, so a missing nested field reads e.g. "servers[0].id".
void AddMissingAttributeError(Diagnostics& diags, const Path& path) {
  diags.AddAttributeError(path, "Value Conversion Error",
                          "The model has a field for " + path.String() +
                              " but the value has no such attribute. This is a bug in the provider.");
}

void AddExtraAttributeError(Diagnostics& diags, const Path& path) {
  diags.AddAttributeError(path, "Value Conversion Error",
                          "The value has an attribute " + path.String() +
                              " that the model has no field for. This is a bug in the provider.");
}

}  // namespace detail

// Null and unknown are checked first because Get() then holds only the zero value.
Value ValueConverter<String>::ToValue(const String& v) {
  if (v.IsNull()) return Value::Null();
  if (v.IsUnknown()) return Value::Unknown();
  return Value::String(v.Get());
}

void ValueConverter<String>::FromValue(const Value& v, const Path& path, String& out, Diagnostics& diags) {
  if (v.IsNull()) out = String::Null();
  else if (v.IsUnknown()) out = String::Unknown();
  else if (v.kind() == Value::Kind::String) out = String::Of(v.AsString());
  else detail::AddConversionError(diags, path, "a string", v);
}

Value ValueConverter<Int64>::ToValue(const Int64& v) {
  if (v.IsNull()) return Value::Null();
  if (v.IsUnknown()) return Value::Unknown();
  return Value::Int64(v.Get());
}

// IsInt64 also accepts a double holding a whole number, so 3.0 becomes 3, while 3.5 or 1e19 (past
// 2^63) fall to the next branch, which quotes the value through DebugString.
void ValueConverter<Int64>::FromValue(const Value& v, const Path& path, Int64& out, Diagnostics& diags) {
  if (v.IsNull()) out = Int64::Null();
  else if (v.IsUnknown()) out = Int64::Unknown();
  else if (v.kind() == Value::Kind::Number && v.IsInt64()) out = Int64::Of(v.AsInt64());
  else if (v.kind() == Value::Kind::Number)
    diags.AddAttributeError(path, "Value Conversion Error",
                            "Expected a whole number that fits in 64 bits" +
                                (path.Empty() ? std::string() : " at " + path.String()) + ", got " + v.DebugString() +
                                ".");
  else detail::AddConversionError(diags, path, "a number", v);
}

Value ValueConverter<Float64>::ToValue(const Float64& v) {
  if (v.IsNull()) return Value::Null();
  if (v.IsUnknown()) return Value::Unknown();
  return Value::Float64(v.Get());
}

// Any number is accepted, including one stored as an integer, which AsFloat64 converts.
void ValueConverter<Float64>::FromValue(const Value& v, const Path& path, Float64& out, Diagnostics& diags) {
  if (v.IsNull()) out = Float64::Null();
  else if (v.IsUnknown()) out = Float64::Unknown();
  else if (v.kind() == Value::Kind::Number) out = Float64::Of(v.AsFloat64());
  else detail::AddConversionError(diags, path, "a number", v);
}

Value ValueConverter<Bool>::ToValue(const Bool& v) {
  if (v.IsNull()) return Value::Null();
  if (v.IsUnknown()) return Value::Unknown();
  return Value::Bool(v.Get());
}

void ValueConverter<Bool>::FromValue(const Value& v, const Path& path, Bool& out, Diagnostics& diags) {
  if (v.IsNull()) out = Bool::Null();
  else if (v.IsUnknown()) out = Bool::Unknown();
  else if (v.kind() == Value::Kind::Bool) out = Bool::Of(v.AsBool());
  else detail::AddConversionError(diags, path, "a bool", v);
}

}  // namespace tfplugin
