// Typed values and the generic conversion between models and values.
#include <gtest/gtest.h>

#include "tfplugin/tfplugin.h"

using namespace tfplugin;

namespace {

// Element model for the nested "servers" list; Fields() pairs each attribute name with the member
// that holds it, and conversion walks these pairs.
struct serverItem {
  String ID;
  String Name;
  static constexpr auto Fields() {
    return std::tuple{Field("id", &serverItem::ID), Field("name", &serverItem::Name)};
  }
};

// Holds one member of each value kind the conversion handles: the four scalars, maps, a list of
// scalars and a list of nested objects. The object type derived from Fields() must equal
// ThingSchema's object type, so every name and value type here must match an attribute there. For
// example, Map<Int64> pairs with a map of Type::Number().
struct thingModel {
  String ID;
  Int64 ServerID;
  Float64 Ratio;
  Bool Simulated;
  Map<Int64> ConfigOptions;
  Map<String> ReverseDNS;
  List<String> AdditionalIPs;
  List<serverItem> Servers;
  static constexpr auto Fields() {
    return std::tuple{Field("id", &thingModel::ID),
                      Field("server_id", &thingModel::ServerID),
                      Field("ratio", &thingModel::Ratio),
                      Field("simulated", &thingModel::Simulated),
                      Field("config_options", &thingModel::ConfigOptions),
                      Field("reverse_dns", &thingModel::ReverseDNS),
                      Field("additional_ips", &thingModel::AdditionalIPs),
                      Field("servers", &thingModel::Servers)};
  }
};

// The schema the model is checked against. Its Optional and Computed flags are not part of the
// comparison, since the type derived from thingModel knows only names and types.
Schema ThingSchema() {
  Schema s;
  s.attributes = {StringAttribute("id").Computed(),
                  Int64Attribute("server_id").Optional().Computed(),
                  Float64Attribute("ratio").Optional(),
                  BoolAttribute("simulated").Computed(),
                  MapAttribute("config_options", Type::Number()).Optional(),
                  MapAttribute("reverse_dns", Type::String()).Optional(),
                  ListAttribute("additional_ips", Type::String()).Computed(),
                  ListNestedAttribute("servers", {StringAttribute("id").Computed(), StringAttribute("name").Computed()})
                      .Computed()};
  return s;
}

}  // namespace

TEST(TypedValues, NullUnknownKnown) {
  EXPECT_TRUE(String().IsNull());
  EXPECT_TRUE(String::Null().IsNull());
  EXPECT_TRUE(String::Unknown().IsUnknown());
  EXPECT_TRUE(String("x").IsKnown());
  EXPECT_EQ(String::Of("x").ValueString(), "x");
  EXPECT_EQ(Int64::Of(7).ValueInt64(), 7);
  EXPECT_EQ(Float64::Of(1.5).ValueFloat64(), 1.5);
  EXPECT_TRUE(Bool::Of(true).ValueBool());
  // Reading an unknown value gives the empty string rather than failing.
  EXPECT_EQ(String::Unknown().Get(), "");
  EXPECT_EQ(String::Of("a"), String::Of("a"));
  EXPECT_NE(String::Of("a"), String::Of("b"));
  // Null is distinct from a known empty string and from unknown, while two nulls compare equal.
  EXPECT_NE(String::Null(), String::Of(""));
  EXPECT_NE(Int64::Null(), Int64::Unknown());
  EXPECT_EQ(Int64::Null(), Int64::Null());

  auto l = List<String>::From(std::vector<std::string>{"a", "b"});
  EXPECT_TRUE(l.IsKnown());
  EXPECT_EQ(l.Elements().size(), 2u);
  EXPECT_TRUE(List<String>::From(std::vector<std::string>{}).IsKnown());  // known empty, not null
  auto m = Map<Int64>::From(std::map<std::string, int64_t>{{"1", 2}});
  EXPECT_EQ(m.Elements().at("1").ValueInt64(), 2);
  EXPECT_TRUE(List<String>::Unknown().IsUnknown());
  EXPECT_TRUE(Map<String>::Null().IsNull());
}

TEST(TypedValues, ElementsAsPlainValues) {
  std::vector<std::string> out;
  EXPECT_FALSE(List<String>::From(std::vector<std::string>{"a", "b"}).ElementsAs(out).HasError());
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
  // The element at index 1 is null and cannot become a plain string. The diagnostic's path is the
  // given path extended by that index.
  auto diags = List<String>::Of({String::Of("a"), String::Null()}).ElementsAs(out, Path("ips"));
  ASSERT_TRUE(diags.HasError());
  EXPECT_EQ(diags[0].path->String(), "ips[1]");
  std::map<std::string, int64_t> m;
  EXPECT_FALSE(Map<Int64>::From(std::map<std::string, int64_t>{{"x", 1}}).ElementsAs(m).HasError());
  EXPECT_EQ(m.at("x"), 1);
  // A null list converts without error and leaves the output empty, clearing the "a","b" the
  // earlier call put there.
  EXPECT_FALSE(List<String>::Null().ElementsAs(out).HasError());
  EXPECT_TRUE(out.empty());
}

TEST(Models, TypeFromFields) {
  EXPECT_EQ(ValueConverter<thingModel>::TypeOf(), ThingSchema().ObjectType());
}

TEST(Models, RoundTripThroughState) {
  thingModel m;
  m.ID = String::Of("12");
  // The largest int64 cannot be held exactly by a double, so this value only comes back equal if
  // integers are never routed through floating point.
  m.ServerID = Int64::Of(std::numeric_limits<int64_t>::max());
  m.Ratio = Float64::Null();
  m.Simulated = Bool::Of(false);
  m.ConfigOptions = Map<Int64>::From(std::map<std::string, int64_t>{{"4", 9}});
  m.ReverseDNS = Map<String>::Null();
  m.AdditionalIPs = List<String>::Unknown();
  m.Servers = List<serverItem>::Of({serverItem{String::Of("1"), String::Of("web")}});

  Schema s = ThingSchema();
  State st(s.ObjectType(), Value::Null());
  // Reading into a model needs an object, so this fails until Set writes one.
  EXPECT_TRUE(st.Get(m).HasError());  // reading a null state is an error
  ASSERT_FALSE(st.Set(m).HasError());
  thingModel back;
  ASSERT_FALSE(st.Get(back).HasError());
  EXPECT_EQ(back.ID, m.ID);
  EXPECT_EQ(back.ServerID, m.ServerID);
  EXPECT_TRUE(back.Ratio.IsNull());
  EXPECT_EQ(back.ConfigOptions, m.ConfigOptions);
  EXPECT_TRUE(back.AdditionalIPs.IsUnknown());
  ASSERT_EQ(back.Servers.Elements().size(), 1u);
  EXPECT_EQ(back.Servers.Elements()[0].Name.ValueString(), "web");

  String id;
  ASSERT_FALSE(st.GetAttribute(Path("id"), id).HasError());
  EXPECT_EQ(id.ValueString(), "12");
  String name;
  // The path built step by step reaches the same nested value that the string form
  // "servers[0].name" names.
  ASSERT_FALSE(st.GetAttribute(Path::Root("servers").AtListIndex(0).AtName("name"), name).HasError());
  EXPECT_EQ(name.ValueString(), "web");
}

TEST(Models, TypeMismatchGivesDiagnosticsWithPaths) {
  Schema s = ThingSchema();
  Value v = EmptyObject(s.ObjectType())
                .With("server_id", Value::String("oops"))
                .With("servers", Value::List({Value::Object({{"id", Value::Int64(1)}, {"name", Value::Null()}})}));
  thingModel m;
  Diagnostics d = State(s.ObjectType(), v).Get(m);
  // Exactly two errors are expected: a string where server_id needs a number, and a number where
  // servers[0].id needs a string. The null name passes because a String accepts null.
  ASSERT_EQ(d.ErrorsCount(), 2u);
  EXPECT_EQ(d[0].summary, "Value Conversion Error");
  EXPECT_EQ(d[0].path->String(), "server_id");
  EXPECT_EQ(d[1].path->String(), "servers[0].id");

  // A fraction into an Int64.
  Int64 n;
  // A fraction cannot become an Int64, and the error carries the path passed in. By contrast, 30.0
  // is whole and converts to 30.
  Diagnostics f = FromValue(Value::Float64(1.5), n, Path("wait_minutes"));
  ASSERT_TRUE(f.HasError());
  EXPECT_EQ(f[0].path->String(), "wait_minutes");
  // Whole floats are fine.
  EXPECT_FALSE(FromValue(Value::Float64(30.0), n).HasError());
  EXPECT_EQ(n.ValueInt64(), 30);
}

TEST(Models, FieldAndSchemaMismatchAreReported) {
  // Deliberately mismatched with ThingSchema: "extra" has no attribute, and attributes such as
  // server_id have no field.
  struct partial {
    String ID;
    String Extra;
    static constexpr auto Fields() { return std::tuple{Field("id", &partial::ID), Field("extra", &partial::Extra)}; }
  };
  Schema s = ThingSchema();
  partial p;
  Diagnostics d = State(s.ObjectType(), EmptyObject(s.ObjectType())).Get(p);
  EXPECT_TRUE(d.HasError());
  bool saw_missing = false, saw_extra = false;
  // Both directions of mismatch must be reported: the field with no attribute ("extra") and the
  // attribute with no field ("server_id").
  for (const auto& x : d) {
    if (x.path && x.path->String() == "extra") saw_missing = true;
    if (x.path && x.path->String() == "server_id") saw_extra = true;
  }
  EXPECT_TRUE(saw_missing);
  EXPECT_TRUE(saw_extra);

  State st(s.ObjectType(), Value::Null());
  // Set fails on the field without an attribute and leaves the state as it was, null, rather than
  // writing some fields.
  Diagnostics set = st.Set(p);
  EXPECT_TRUE(set.HasError());
  EXPECT_EQ(set[0].path->String(), "extra");
  EXPECT_TRUE(st.IsNull());  // nothing written on error
}

TEST(Models, SetAttributeOnNullStateAndRemove) {
  Schema s = ThingSchema();
  State st(s.ObjectType(), Value::Null());
  // Setting one attribute on a null state creates the object, with every other attribute null.
  ASSERT_FALSE(st.SetAttribute("id", String::Of("77")).HasError());
  EXPECT_EQ(*st.Raw().Get("id"), Value::String("77"));
  EXPECT_TRUE(st.Raw().Get("server_id")->IsNull());
  // Both a value of the wrong type and a name the schema lacks are rejected.
  EXPECT_TRUE(st.SetAttribute("id", Int64::Of(1)).HasError());   // wrong type
  EXPECT_TRUE(st.SetAttribute("nope", String::Of("x")).HasError());  // no such attribute
  ASSERT_FALSE(st.SetAttribute("additional_ips", List<String>::From(std::vector<std::string>{"a"})).HasError());
  EXPECT_EQ(*st.Raw().Get("additional_ips"), Value::List({Value::String("a")}));
  // Removing the resource turns the state back to null.
  st.RemoveResource();
  EXPECT_TRUE(st.IsNull());
}
