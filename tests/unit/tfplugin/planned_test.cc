/*
 * Tests how a planned object is reconciled with what the API actually returned. KeepPlanned keeps
 * every known planned value, takes the actual value only where the plan was unknown, and records
 * the path of each difference it overrides. SettlePaid builds on it: it rewrites the new state to
 * the plan and turns errors into warnings that say the object is saved. It also adds a "Value kept
 * as planned" warning for each drift.
 */
#include "tfplugin/planned.h"

#include <gtest/gtest.h>

namespace tfplugin {
namespace {

Value Obj(Value::Entries attrs) { return Value::Object(std::move(attrs)); }

TEST(KeepPlanned, EveryKnownPlannedValueStaysAndEachDriftIsNamed) {
  const Value unknown = Value::Unknown();
  // Each case puts its planned and actual value under attribute "a". `kept` is the expected merge,
  // and `drifted` lists the paths expected to be reported.
  struct Case {
    const char* name;
    Value planned, actual, kept;
    std::vector<std::string> drifted;
  };
  // Worked cases: 7.0 planned and 7 given count as equal, so the given integer form is kept with
  // no drift. Null on either side counts as drift. A list or map whose known values differ is kept
  // whole and reported at "a". Where the plan has unknown elements, only the differing known
  // element is reported, for example a[0] or a["x"], and the unknown ones take the actual values.
  const std::vector<Case> cases = {
      {"number", Value::Float64(6.99), Value::Float64(7), Value::Float64(6.99), {"a"}},
      {"same number written as an integer", Value::Float64(7), Value::Int64(7), Value::Int64(7), {}},
      {"string", Value::String("EUR"), Value::String("USD"), Value::String("EUR"), {"a"}},
      {"null planned", Value::Null(), Value::String("x"), Value::Null(), {"a"}},
      {"null given", Value::String("x"), Value::Null(), Value::String("x"), {"a"}},
      {"unknown planned takes anything", unknown, Value::String("x"), Value::String("x"), {}},
      {"list",
       Value::List({Value::String("a"), Value::String("b")}),
       Value::List({Value::String("a")}),
       Value::List({Value::String("a"), Value::String("b")}),
       {"a"}},
      {"list with an unknown element",
       Value::List({Value::String("a"), unknown}),
       Value::List({Value::String("z"), Value::String("b")}),
       Value::List({Value::String("a"), Value::String("b")}),
       {"a[0]"}},
      {"map",
       Value::Map({{"x", Value::Int64(1)}}),
       Value::Map({{"x", Value::Int64(2)}}),
       Value::Map({{"x", Value::Int64(1)}}),
       {"a"}},
      {"map with an unknown entry",
       Value::Map({{"x", Value::Int64(1)}, {"y", unknown}}),
       Value::Map({{"x", Value::Int64(2)}, {"y", Value::Int64(3)}}),
       Value::Map({{"x", Value::Int64(1)}, {"y", Value::Int64(3)}}),
       {"a[\"x\"]"}},
      {"equal values", Value::Bool(true), Value::Bool(true), Value::Bool(true), {}},
  };
  for (const auto& c : cases) {
    std::vector<PlannedDrift> drifts;
    // "id" is unknown in every plan, so each case also checks that an unknown planned value takes
    // the actual "1" with no drift.
    const Value planned = Obj({{"a", c.planned}, {"id", unknown}});
    const Value actual = Obj({{"a", c.actual}, {"id", Value::String("1")}});
    const Value kept = KeepPlanned(planned, actual, drifts);
    EXPECT_EQ(kept, Obj({{"a", c.kept}, {"id", Value::String("1")}}))
        << c.name << ": " << kept.DebugString();
    std::vector<std::string> paths;
    for (const auto& d : drifts) paths.push_back(d.path.String());
    EXPECT_EQ(paths, c.drifted) << c.name;
  }
}

TEST(SettlePaid, AnswersWithThePlanAndWarningsOnly) {
  const Value planned = Obj({{"price", Value::Float64(6.99)}, {"id", Value::Unknown()}});
  Value next = Obj({{"price", Value::Float64(7)}, {"id", Value::String("1002")}});
  Diagnostics diags;
  diags.AddError("Could not start the server", "busy.");
  diags.AddWarning("Something", "else.");
  // Price 6.99 planned against 7 returned: next is reset to 6.99, and the id 1002 is kept because
  // the plan left it unknown. The error becomes a warning whose detail names the kind "server".
  // The existing warning is unchanged, and the drift warning comes last.
  SettlePaid("server", planned, next, diags);
  EXPECT_EQ(next, Obj({{"price", Value::Float64(6.99)}, {"id", Value::String("1002")}}));
  ASSERT_EQ(diags.size(), 3u);
  EXPECT_FALSE(diags.HasError());
  EXPECT_EQ(diags[0].detail, "busy. The server is saved in the state; apply again.");
  EXPECT_EQ(diags[1].detail, "else.");
  EXPECT_EQ(diags[2].summary, "Value kept as planned");
  EXPECT_EQ(diags[2].path, Path("price"));
  EXPECT_NE(diags[2].detail.find("price = 6.99, and the API's answer gives 7."), std::string::npos)
      << diags[2].detail;
}

}  // namespace
}  // namespace tfplugin
