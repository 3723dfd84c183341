#include "tfplugin/planned.h"

#include <cstdio>

namespace tfplugin {

namespace {

// Whether `planned` and `actual` are collections of one shape, so that each part can be
// held to its plan on its own.
bool sameShape(const Value& planned, const Value& actual) {
  if (!planned.IsKnown() || planned.kind() != actual.kind()) return false;
  switch (planned.kind()) {
    case Value::Kind::List:
      return planned.AsList().size() == actual.AsList().size();
    case Value::Kind::Map:
    case Value::Kind::Object: {
      const auto& p = planned.AsEntries();
      const auto& a = actual.AsEntries();
      if (p.size() != a.size()) return false;
      for (const auto& [name, _] : p)
        if (actual.Get(name) == nullptr) return false;
      return true;
    }
    default:
      return false;
  }
}

Value keep(const Value& planned, const Value& actual, const Path& path,
           std::vector<PlannedDrift>& drifts) {
  if (planned.IsUnknown()) return actual;
  if (!planned.ContainsUnknown() || !sameShape(planned, actual)) {
    if (planned == actual) return actual;
    drifts.push_back({path, planned, actual});
    // A plan with unknown parts cannot be written back whole; its known parts can only be
    // kept where the shapes agree, so the API's value stands.
    return planned.ContainsUnknown() ? actual : planned;
  }
  if (planned.kind() == Value::Kind::List) {
    Value::Elements out;
    const auto& p = planned.AsList();
    const auto& a = actual.AsList();
    for (size_t i = 0; i < p.size(); ++i)
      out.push_back(keep(p[i], a[i], path.AtListIndex(static_cast<int64_t>(i)), drifts));
    return Value::List(std::move(out));
  }
  Value::Entries out;
  for (const auto& [name, p] : planned.AsEntries()) {
    const Path at = planned.kind() == Value::Kind::Map ? path.AtMapKey(name) : path.AtName(name);
    out.emplace(name, keep(p, *actual.Get(name), at, drifts));
  }
  return planned.kind() == Value::Kind::Map ? Value::Map(std::move(out))
                                            : Value::Object(std::move(out));
}

}  // namespace

Value KeepPlanned(const Value& planned, const Value& actual, std::vector<PlannedDrift>& drifts) {
  if (!sameShape(planned, actual) || planned.kind() != Value::Kind::Object) return actual;
  Value::Entries out;
  for (const auto& [name, p] : planned.AsEntries())
    out.emplace(name, keep(p, *actual.Get(name), Path(name), drifts));
  return Value::Object(std::move(out));
}

void SettlePaid(const std::string& paid, const Value& planned, Value& next, Diagnostics& diags) {
  Diagnostics out;
  for (Diagnostic d : diags) {
    if (d.severity == Severity::Error) {
      d.severity = Severity::Warning;
      d.detail += " The " + paid + " is saved in the state; apply again.";
    }
    out.Add(std::move(d));
  }
  std::vector<PlannedDrift> drifts;
  next = KeepPlanned(planned, next, drifts);
  for (const PlannedDrift& d : drifts)
    out.AddAttributeWarning(d.path, "Value kept as planned",
                            "The plan said " + d.path.String() + " = " + ShownValue(d.planned) +
                                ", and the API's answer gives " + ShownValue(d.actual) + ". The " +
                                paid +
                                " is paid for, so the planned value is saved; the next refresh "
                                "shows the API's value.");
  diags = std::move(out);
}

std::string ShownValue(const Value& v) {
  if (v.kind() == Value::Kind::Number && !v.IsInt64()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", v.AsFloat64());
    return buf;
  }
  return v.DebugString();
}

}  // namespace tfplugin
