// Dynamic values, types, paths and diagnostics.
#include "tfplugin/value.h"

#include <gtest/gtest.h>

#include "tfplugin/diag.h"
#include "tfplugin/schema.h"

using namespace tfplugin;

TEST(Type, JSONTypeExpressions) {
  EXPECT_EQ(Type::String().JSON(), R"("string")");
  EXPECT_EQ(Type::Number().JSON(), R"("number")");
  EXPECT_EQ(Type::Bool().JSON(), R"("bool")");
  EXPECT_EQ(Type::List(Type::String()).JSON(), R"(["list","string"])");
  EXPECT_EQ(Type::Map(Type::Number()).JSON(), R"(["map","number"])");
  EXPECT_EQ(Type::Object({{"id", Type::String()}, {"n", Type::Number()}}).JSON(),
            R"(["object",{"id":"string","n":"number"}])");
  EXPECT_EQ(Type::List(Type::Object({{"id", Type::String()}})).JSON(), R"(["list",["object",{"id":"string"}]])");
}

TEST(Type, SchemaAttributeTypes) {
  EXPECT_EQ(Int64Attribute("n").type.JSON(), R"("number")");
  EXPECT_EQ(Float64Attribute("f").type.JSON(), R"("number")");
  EXPECT_EQ(BoolAttribute("b").type.JSON(), R"("bool")");
  EXPECT_EQ(ListAttribute("l", Type::String()).type.JSON(), R"(["list","string"])");
  EXPECT_EQ(MapAttribute("m", Type::Number()).type.JSON(), R"(["map","number"])");
  Schema s;
  s.attributes = {StringAttribute("id"), ListNestedAttribute("servers", {StringAttribute("id"), Int64Attribute("n")})};
  EXPECT_EQ(s.ObjectType().JSON(), R"(["object",{"id":"string","servers":["list",["object",{"id":"string","n":"number"}]]}])");
}

TEST(Value, KindsAndAccessors) {
  EXPECT_TRUE(Value().IsNull());
  EXPECT_TRUE(Value::Unknown().IsUnknown());
  EXPECT_FALSE(Value::Unknown().IsKnown());
  EXPECT_TRUE(Value::String("").IsKnown());
  EXPECT_EQ(Value::String("x").AsString(), "x");
  EXPECT_EQ(Value::Int64(5).AsInt64(), 5);
  EXPECT_TRUE(Value::Float64(2.0).IsInt64());
  EXPECT_FALSE(Value::Float64(2.5).IsInt64());
  EXPECT_FALSE(Value::Float64(1e300).IsInt64());
  EXPECT_EQ(Value::Float64(2.5).AsFloat64(), 2.5);
  EXPECT_EQ(Value::String("x").AsInt64(), 0);  // wrong kind: zero value
}

TEST(Value, EqualityIsOrderFreeForMapsAndObjects) {
  Value::Entries a{{"x", Value::Int64(1)}, {"y", Value::Int64(2)}};
  Value::Entries b;
  b.emplace("y", Value::Int64(2));
  b.emplace("x", Value::Int64(1));
  EXPECT_EQ(Value::Map(a), Value::Map(b));
  EXPECT_EQ(Value::Object(a), Value::Object(b));
  EXPECT_NE(Value::Map(a), Value::Object(a));
  EXPECT_EQ(Value::Int64(3), Value::Float64(3.0));
  EXPECT_NE(Value::Int64(3), Value::String("3"));
  EXPECT_NE(Value::Null(), Value::Unknown());
  EXPECT_NE(Value::List({Value::Int64(1), Value::Int64(2)}), Value::List({Value::Int64(2), Value::Int64(1)}));
}

// A diagnostic quotes values; a string that is not UTF-8 (msgpack strings may
// hold any bytes) used to throw out of the formatting and end the process.
TEST(Value, DebugStringQuotesAnyBytes) {
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(Value::String("a\"b").DebugString(), R"("a\"b")");
  EXPECT_EQ(Value::String("x\x86y").DebugString(), "\"x" + fffd + "y\"");
  Value::Entries bad_key{{"k\xff", Value::String("\xc3")}};
  EXPECT_EQ(Value::Map(bad_key).DebugString(), "{\"k" + fffd + "\":\"" + fffd + "\"}");
}

TEST(Value, PathsReadAndWrite) {
  Value v = Value::Object({{"servers", Value::List({Value::Object({{"id", Value::String("a")}})})},
                           {"dns", Value::Map({{"1.2.3.4", Value::String("h")}})}});
  Path p = Path::Root("servers").AtListIndex(0).AtName("id");
  ASSERT_NE(v.At(p), nullptr);
  EXPECT_EQ(*v.At(p), Value::String("a"));
  EXPECT_EQ(v.At(Path::Root("servers").AtListIndex(1)), nullptr);
  EXPECT_EQ(*v.At(Path::Root("dns").AtMapKey("1.2.3.4")), Value::String("h"));
  EXPECT_TRUE(v.SetAt(p, Value::String("b")));
  EXPECT_EQ(*v.At(p), Value::String("b"));
  EXPECT_FALSE(v.SetAt(Path::Root("servers").AtListIndex(5), Value::Null()));
  EXPECT_EQ(p.String(), "servers[0].id");
  EXPECT_EQ(Path::Root("dns").AtMapKey("1.2.3.4").String(), R"(dns["1.2.3.4"])");
  EXPECT_TRUE(Value::Object({{"a", Value::List({Value::Unknown()})}}).ContainsUnknown());
  EXPECT_FALSE(v.ContainsUnknown());
}

TEST(Diagnostics, OrderSeveritiesAndPaths) {
  Diagnostics d;
  d.AddWarning("w", "wd");
  d.AddAttributeError("billing_cycle", "e", "ed");
  d.AddError("e2", "ed2");
  Diagnostics other;
  other.AddAttributeWarning(Path::Root("x").AtListIndex(1), "w2", "wd2");
  d.Append(other);
  EXPECT_TRUE(d.HasError());
  EXPECT_EQ(d.ErrorsCount(), 2u);
  EXPECT_EQ(d.WarningsCount(), 2u);
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].severity, Severity::Warning);
  EXPECT_EQ(d[1].summary, "e");
  EXPECT_EQ(d[1].detail, "ed");
  ASSERT_TRUE(d[1].path.has_value());
  EXPECT_EQ(*d[1].path, Path("billing_cycle"));
  EXPECT_FALSE(d[2].path.has_value());
  EXPECT_EQ(d[3].path->String(), "x[1]");
  std::vector<std::string> summaries;
  for (const auto& x : d) summaries.push_back(x.summary);
  EXPECT_EQ(summaries, (std::vector<std::string>{"w", "e", "e2", "w2"}));
  Diagnostics warn_only;
  warn_only.AddWarning("w", "");
  EXPECT_FALSE(warn_only.HasError());
}

TEST(Schema, StandardBehaviourDescriptions) {
  EXPECT_EQ(RequiresReplace()->Description(),
            "If the value of this attribute changes, Terraform will destroy and recreate the resource.");
  EXPECT_EQ(RequiresReplace()->MarkdownDescription(), RequiresReplace()->Description());
  EXPECT_EQ(UseStateForUnknown()->Description(), "Once set, the value of this attribute in state will not change.");
  EXPECT_EQ(UseStateForUnknown()->MarkdownDescription(), UseStateForUnknown()->Description());
  EXPECT_EQ(Int64Default(30)->Description(), "value defaults to 30");
  EXPECT_EQ(Int64Default(30)->MarkdownDescription(), "value defaults to `30`");
  EXPECT_EQ(Int64Default(30)->DefaultValue(), Value::Int64(30));
}
