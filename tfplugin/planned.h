// Holding a new state to its plan. The hosts refuse a state that contradicts a known planned
// value ("Provider produced inconsistent result after apply") and mark the resource tainted,
// so the next plan replaces it. After a call has spent money that must never happen: the
// planned value is kept and the API's value is named in a warning, for the next refresh to
// show as drift.
#pragma once

#include <string>
#include <vector>

#include "tfplugin/diag.h"
#include "tfplugin/value.h"

namespace tfplugin {

// One attribute whose new value contradicted the plan.
struct PlannedDrift {
  Path path;
  Value planned;
  Value actual;
};

// `actual` with every known part of `planned` that it contradicts put back; each
// contradicted attribute is appended to `drifts`. Unknown parts of the plan accept anything.
[[nodiscard]] Value KeepPlanned(const Value& planned, const Value& actual,
                                std::vector<PlannedDrift>& drifts);

// What the layer makes of the answer of a call that paid for `paid` ("server"): `next` held
// to `planned`, each contradicted attribute named in a warning, and every error a warning,
// since what was paid for is in the state and an error would only mislead.
void SettlePaid(const std::string& paid, const Value& planned, Value& next, Diagnostics& diags);

// A value as a person reads it: numbers without binary noise, strings quoted.
std::string ShownValue(const Value& v);

}  // namespace tfplugin
