/*
 * Checks values against a schema type and stores them in a State. Conform walks a type and a value
 * together, rebuilding the value and adding a diagnostic at the path of each mismatch. TypeAt
 * finds the type below a path, so SetRawAttribute conforms only that part before splicing it into
 * a copy of the stored value. Both setters leave raw_ untouched when any error is reported.
 */
#include "tfplugin/state.h"

namespace tfplugin {

namespace {
void KindError(Diagnostics& diags, const Path& path, const Type& type, const Value& v) {
  detail::AddConversionError(diags, path, "a value of type " + type.JSON(), v);
}

// The type of the value at `path` below a value of `type`, or null.
const Type* TypeAt(const Type& type, const Path& path) {
  // Each step must match the current kind: attribute needs Object, map key needs Map, list index
  // needs List. Example: path a[0] under object {a: list(string)} yields string, while a["k"]
  // yields null.
  const Type* cur = &type;
  for (const auto& s : path.Steps()) {
    switch (s.kind) {
      case PathStep::Kind::Attribute:
        if (cur->kind() != Type::Kind::Object) return nullptr;
        cur = cur->AttributeType(s.name);
        if (cur == nullptr) return nullptr;
        break;
      case PathStep::Kind::MapKey:
        if (cur->kind() != Type::Kind::Map) return nullptr;
        cur = &cur->Elem();
        break;
      case PathStep::Kind::ListIndex:
        if (cur->kind() != Type::Kind::List) return nullptr;
        cur = &cur->Elem();
        break;
    }
  }
  return cur;
}
}  // namespace

Value Conform(const Type& type, const Value& v, const Path& path, Diagnostics& diags) {
  // Unknown values pass unchecked at any depth, so an unknown element inside a list is kept as it
  // is.
  if (!v.IsKnown()) return v;
  switch (type.kind()) {
    case Type::Kind::String:
      // A kind mismatch reports an error but still returns v; the setters then discard the result.
      if (v.kind() != Value::Kind::String) KindError(diags, path, type, v);
      return v;
    case Type::Kind::Number:
      if (v.kind() != Value::Kind::Number) KindError(diags, path, type, v);
      return v;
    case Type::Kind::Bool:
      if (v.kind() != Value::Kind::Bool) KindError(diags, path, type, v);
      return v;
    case Type::Kind::List: {
      if (v.kind() != Value::Kind::List) {
        KindError(diags, path, type, v);
        return v;
      }
      Value::Elements out;
      out.reserve(v.AsList().size());
      for (size_t i = 0; i < v.AsList().size(); ++i)
        out.push_back(Conform(type.Elem(), v.AsList()[i], path.AtListIndex(static_cast<int64_t>(i)), diags));
      return Value::List(std::move(out));
    }
    case Type::Kind::Map: {
      // An object value is accepted where a map is expected; every entry is conformed to the
      // element type.
      if (v.kind() != Value::Kind::Map && v.kind() != Value::Kind::Object) {
        KindError(diags, path, type, v);
        return v;
      }
      Value::Entries out;
      for (const auto& [k, e] : v.AsEntries()) out.emplace(k, Conform(type.Elem(), e, path.AtMapKey(k), diags));
      return Value::Map(std::move(out));
    }
    case Type::Kind::Object: {
      if (v.kind() != Value::Kind::Object && v.kind() != Value::Kind::Map) {
        KindError(diags, path, type, v);
        return v;
      }
      Value::Entries out;
      // Every schema attribute ends up in the result, absent ones as null; keys the type lacks are
      // reported afterwards.
      for (const auto& [n, at] : type.Attributes()) {
        const Value* a = v.Get(n);
        out.emplace(n, a ? Conform(at, *a, path.AtName(n), diags) : Value::Null());
      }
      for (const auto& [k, _] : v.AsEntries())
        if (type.AttributeType(k) == nullptr) detail::AddExtraAttributeError(diags, path.AtName(k));
      return Value::Object(std::move(out));
    }
  }
  return v;
}

Diagnostics State::SetRaw(Value v) {
  Diagnostics diags;
  Value c = Conform(type_, v, Path(), diags);
  // On error the previous value is kept.
  if (!diags.HasError()) raw_ = std::move(c);
  return diags;
}

Diagnostics State::SetRawAttribute(const Path& path, Value v) {
  Diagnostics diags;
  const Type* t = TypeAt(type_, path);
  // An empty path is refused here; whole-value writes go through SetRaw.
  if (t == nullptr || path.Empty()) {
    diags.AddAttributeError(path, "Value Conversion Error",
                            "The schema has no attribute " + path.String() + ". This is a bug in the provider.");
    return diags;
  }
  Value c = Conform(*t, v, path, diags);
  if (diags.HasError()) return diags;
  // The change is made on a copy, so a failed SetAt leaves raw_ unchanged.
  Value next = raw_.IsKnown() ? raw_ : EmptyObject(type_);
  if (!next.SetAt(path, std::move(c))) {
    diags.AddAttributeError(path, "Value Conversion Error",
                            "Cannot set " + path.String() + ": an enclosing value is null or unknown.");
    return diags;
  }
  raw_ = std::move(next);
  return diags;
}

}  // namespace tfplugin
