// msgpack and JSON codecs against hand-made byte vectors.
#include "tfplugin/codec.h"

#include <gtest/gtest.h>

#include <msgpack.hpp>
#include <random>
#include <string>

using tfplugin::Type;
using tfplugin::Value;
namespace codec = tfplugin::codec;

namespace {

// Each int is cast to char, so values above 127 become the same raw byte in the string.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A failed decode adds a non-fatal failure with its error text and returns Null so the test keeps
// running; the conditional calls error() only when there is no value.
Value Decode(const std::string& bytes, const Type& t) {
  auto v = codec::DecodeMsgpack(bytes, t);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error());
  return v ? *v : Value::Null();
}

// As Decode: failure is recorded, and the empty string returned then cannot equal any expected
// byte string.
std::string Encode(const Value& v, const Type& t) {
  auto b = codec::EncodeMsgpack(v, t);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error());
  return b ? *b : "";
}

// One attribute of each kind the tests need: string, number, bool, list, map, and a list of nested
// objects.
Type ThingType() {
  return Type::Object({{"id", Type::String()},
                       {"n", Type::Number()},
                       {"ok", Type::Bool()},
                       {"tags", Type::List(Type::String())},
                       {"opts", Type::Map(Type::Number())},
                       {"items", Type::List(Type::Object({{"id", Type::String()}}))}});
}

}  // namespace

TEST(Msgpack, NullAndUnknown) {
  EXPECT_TRUE(Decode(Bytes({0xc0}), Type::String()).IsNull());
  EXPECT_TRUE(Decode(Bytes({0xd4, 0x00, 0x00}), Type::String()).IsUnknown());
  // Any extension of type 0, of any length.
  EXPECT_TRUE(Decode(Bytes({0xd5, 0x00, 0x01, 0x02}), Type::Number()).IsUnknown());
  EXPECT_TRUE(Decode(Bytes({0xc7, 0x03, 0x00, 0x01, 0x02, 0x03}), Type::List(Type::String())).IsUnknown());
  // Refined unknown: extension type 12 with a payload of refinements.
  EXPECT_TRUE(Decode(Bytes({0xc7, 0x03, 0x0c, 0x81, 0x01, 0xc2}), Type::String()).IsUnknown());
  EXPECT_TRUE(Decode(Bytes({0xd4, 0x0c, 0x00}), Type::Map(Type::String())).IsUnknown());

  // Encoding an unknown gives the same three bytes that decode as unknown above, whatever the
  // type.
  EXPECT_EQ(Encode(Value::Unknown(), Type::String()), Bytes({0xd4, 0x00, 0x00}));
  EXPECT_EQ(Encode(Value::Null(), Type::Number()), Bytes({0xc0}));
}

TEST(Msgpack, NumbersInEveryForm) {
  EXPECT_EQ(Decode(Bytes({0x05}), Type::Number()), Value::Int64(5));
  EXPECT_EQ(Decode(Bytes({0xff}), Type::Number()), Value::Int64(-1));
  EXPECT_EQ(Decode(Bytes({0xcc, 0xc8}), Type::Number()), Value::Int64(200));
  EXPECT_EQ(Decode(Bytes({0xcd, 0x01, 0x00}), Type::Number()), Value::Int64(256));
  EXPECT_EQ(Decode(Bytes({0xd0, 0x80}), Type::Number()), Value::Int64(-128));
  EXPECT_EQ(Decode(Bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}), Type::Number()),
            Value::Int64(std::numeric_limits<int64_t>::min()));
  // The largest int64 must stay an int64 and not drift to a float on decoding.
  Value big = Decode(Bytes({0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), Type::Number());
  EXPECT_TRUE(big.IsInt64());
  EXPECT_EQ(big.AsInt64(), std::numeric_limits<int64_t>::max());
  // Past int64: kept as a float.
  EXPECT_EQ(Decode(Bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), Type::Number()).AsFloat64(),
            18446744073709551615.0);
  // Two encodings of different length must both give the same Float64 value 1.5.
  EXPECT_EQ(Decode(Bytes({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}), Type::Number()), Value::Float64(1.5));
  EXPECT_EQ(Decode(Bytes({0xca, 0x3f, 0xc0, 0, 0}), Type::Number()), Value::Float64(1.5));
  // Numbers as strings, as the host sends big or fractional ones.
  EXPECT_EQ(Decode(Bytes({0xa2, '4', '2'}), Type::Number()), Value::Int64(42));
  EXPECT_EQ(Decode(Bytes({0xa3, '1', '.', '5'}), Type::Number()), Value::Float64(1.5));
  // An exponent string whose value is whole comes out as the integer 1000.
  EXPECT_EQ(Decode(Bytes({0xa3, '1', 'e', '3'}), Type::Number()).AsInt64(), 1000);
  EXPECT_FALSE(codec::DecodeMsgpack(Bytes({0xa2, 'x', 'y'}), Type::Number()).has_value());
  // One leading plus sign is accepted, while the loop below refuses any second sign; each literal
  // there has exactly four characters, matching the four indexes read.
  EXPECT_EQ(Decode(Bytes({0xa3, '+', '.', '5'}), Type::Number()), Value::Float64(0.5));
  for (const char* signs : {"+-.5", "++.5", "+-15"})
    EXPECT_FALSE(codec::DecodeMsgpack(Bytes({0xa4, signs[0], signs[1], signs[2], signs[3]}), Type::Number())
                     .has_value())
        << signs;
  // A float that is a whole number is the same value as the integer.
  EXPECT_EQ(Decode(Bytes({0xcb, 0x40, 0x3e, 0, 0, 0, 0, 0, 0}), Type::Number()), Value::Int64(30));
}

TEST(Msgpack, Int64RoundTripsExactly) {
  // Values at the edges between encoding sizes, plus 9007199254740993, which is 2^53 + 1 and has
  // no exact double, so it survives only if no step goes through a double.
  for (int64_t n : {int64_t{0}, int64_t{127}, int64_t{128}, int64_t{-32}, int64_t{-33}, int64_t{65535},
                    int64_t{1} << 40, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                    int64_t{9007199254740993}}) {
    Value v = Decode(Encode(Value::Int64(n), Type::Number()), Type::Number());
    EXPECT_TRUE(v.IsInt64());
    EXPECT_EQ(v.AsInt64(), n);
  }
  // Exact bytes: small integers take the shortest one-byte form, and a float keeps its eight-byte
  // form.
  EXPECT_EQ(Encode(Value::Int64(30), Type::Number()), Bytes({0x1e}));
  EXPECT_EQ(Encode(Value::Int64(-1), Type::Number()), Bytes({0xff}));
  EXPECT_EQ(Encode(Value::Float64(1.5), Type::Number()), Bytes({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}));
}

TEST(Msgpack, NestedObjectRoundTrip) {
  // Holds an unknown inside a list and a null inside a map, both of which must survive the round
  // trip.
  Value v = Value::Object({{"id", Value::String("vps-1")},
                           {"n", Value::Int64(3)},
                           {"ok", Value::Bool(true)},
                           {"tags", Value::List({Value::String("a"), Value::Unknown()})},
                           {"opts", Value::Map({{"1", Value::Int64(2)}, {"7", Value::Null()}})},
                           {"items", Value::List({Value::Object({{"id", Value::String("x")}})})}});
  std::string bytes = Encode(v, ThingType());
  EXPECT_EQ(Decode(bytes, ThingType()), v);

  // Cross-check with an independent msgpack implementation.
  msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size());
  // Reading the bytes as a six-entry map shows every schema attribute was written, including those
  // given a value here.
  auto m = oh.get().as<std::map<std::string, msgpack::object>>();
  EXPECT_EQ(m.size(), 6u);
  EXPECT_EQ(m["id"].as<std::string>(), "vps-1");
  EXPECT_EQ(m["n"].as<int64_t>(), 3);
}

TEST(Msgpack, ObjectEncodesEverySchemaAttribute) {
  Type t = Type::Object({{"a", Type::String()}, {"b", Type::Number()}});
  // The value lacks "b", yet the expected encoding has two entries, the second being a null for
  // "b".
  std::string bytes = Encode(Value::Object({{"a", Value::String("x")}}), t);
  EXPECT_EQ(bytes, Bytes({0x82, 0xa1, 'a', 0xa1, 'x', 0xa1, 'b', 0xc0}));
  // An attribute the type lacks is a provider bug, not silently dropped.
  EXPECT_FALSE(codec::EncodeMsgpack(Value::Object({{"zz", Value::String("x")}}), t).has_value());
  // Wrong kinds are refused.
  EXPECT_FALSE(codec::EncodeMsgpack(Value::String("x"), Type::Number()).has_value());
}

TEST(Msgpack, ObjectDecodingFillsMissingAndSkipsUnknownAttributes) {
  Type t = Type::Object({{"a", Type::String()}, {"b", Type::Number()}});
  // {"a": "x", "old": [1, {"k": 2}]}
  Value v = Decode(Bytes({0x82, 0xa1, 'a', 0xa1, 'x', 0xa3, 'o', 'l', 'd', 0x92, 0x01, 0x81, 0xa1, 'k', 0x02}), t);
  EXPECT_EQ(v, Value::Object({{"a", Value::String("x")}, {"b", Value::Null()}}));
}

TEST(Msgpack, MalformedInputIsAnErrorNeverACrash) {
  Type t = ThingType();
  const std::vector<std::string> bad = {
      "",                                                    // nothing
      Bytes({0xc1}),                                         // never used
      Bytes({0xa5, 'a', 'b'}),                               // string shorter than its length
      Bytes({0xdb, 0xff, 0xff, 0xff, 0xff}),                 // 4 GiB string
      Bytes({0xdd, 0xff, 0xff, 0xff, 0xff}),                 // 4 G elements
      Bytes({0xdf, 0xff, 0xff, 0xff, 0xff, 0xc0}),           // 4 G entries
      Bytes({0x81, 0x01, 0x02}),                             // non-string key
      Bytes({0x81, 0xa1, 'n', 0xa1, 'x'}),                   // string where a number goes
      Bytes({0xd4, 0x05, 0x00}),                             // extension type 5
      Bytes({0xc0, 0xc0}),                                   // trailing bytes
      Bytes({0xcb, 0x7f, 0xf0, 0, 0, 0, 0, 0, 0}),           // not for a number: +Inf (inside "n" below)
      Bytes({0xc7}),                                         // truncated ext header
      Bytes({0xd3, 0x01}),                                   // truncated int64
  };
  // Every vector must be refused with an error; none may decode.
  for (const auto& b : bad) EXPECT_FALSE(codec::DecodeMsgpack(b, t).has_value());
  // Checked on its own as well, so the refusal does not rest on the surrounding object.
  EXPECT_FALSE(codec::DecodeMsgpack(Bytes({0xcb, 0x7f, 0xf0, 0, 0, 0, 0, 0, 0}), Type::Number()).has_value());

  // Deep nesting, in a known and in a skipped attribute.
  Type deep = Type::List(Type::String());
  // The type has 101 list levels and the input nests 100 lists around a null, so shape and type
  // agree and the refusal comes from nesting depth alone.
  for (int i = 0; i < 100; ++i) deep = Type::List(deep);
  std::string nested(100, static_cast<char>(0x91));
  nested += Bytes({0xc0});
  EXPECT_FALSE(codec::DecodeMsgpack(nested, deep).has_value());
  // An attribute missing from the type whose value nests 100000 lists, so the skipping path must
  // limit depth too.
  std::string skipped = Bytes({0x81, 0xa3, 'z', 'z', 'z'}) + std::string(100000, static_cast<char>(0x91)) + Bytes({0xc0});
  EXPECT_FALSE(codec::DecodeMsgpack(skipped, t).has_value());
}

// Mutations of a good encoding and random bytes: whatever decodes is one whole msgpack value to
// msgpack-cxx, and encodes to bytes that decode to the same value again. The fuzz target
// msgpack_value checks the values against msgpack-cxx's too.
TEST(Msgpack, MutatedBytesThatDecodeAreOneValueAndRoundTrip) {
  // A fixed seed makes every run test the same byte strings.
  std::mt19937 rng(42);
  Type t = ThingType();
  Value sample = Value::Object({{"id", Value::String("x")},
                                {"tags", Value::List({Value::String("a")})},
                                {"opts", Value::Map({{"k", Value::Int64(300)}})},
                                {"items", Value::List({Value::Object({{"id", Value::Unknown()}})})}});
  std::string good = Encode(sample, t);
  int decoded = 0, refused = 0;
  auto check = [&](const std::string& b) {
    const auto v = codec::DecodeMsgpack(b, t);
    if (!v) {
      ++refused;
      return;
    }
    ++decoded;
    // unpack moves offset to the end of the first value, so offset below b.size() means the
    // decoder accepted trailing bytes.
    size_t offset = 0;
    try {
      msgpack::object_handle h = msgpack::unpack(b.data(), b.size(), offset);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "msgpack-cxx cannot read what decoded: " << e.what();
    }
    EXPECT_EQ(offset, b.size()) << "bytes beyond the value decoded: " << v->DebugString();
    const auto again = codec::EncodeMsgpack(*v, t);
    // ASSERT in the lambda returns only from the lambda, ending the check of this one sample.
    ASSERT_TRUE(again.has_value()) << again.error();
    const auto back = codec::DecodeMsgpack(*again, t);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, *v);
  };
  for (int i = 0; i < 20000; ++i) {
    std::string b = good;
    // One to four positions each get a random byte; positions may repeat.
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) b[rng() % b.size()] = static_cast<char>(rng() & 0xff);
    // In about one case in three the bytes are cut to a random shorter length, from zero to one
    // less than the full size.
    if (rng() % 3 == 0) b.resize(rng() % b.size());
    check(b);
  }
  for (int i = 0; i < 5000; ++i) {
    // Random lengths from 0 to 63, empty included.
    std::string b(rng() % 64, '\0');
    for (auto& c : b) c = static_cast<char>(rng() & 0xff);
    check(b);
  }
  // Both outcomes were seen, so both were checked.
  EXPECT_GT(decoded, 1000);
  EXPECT_GT(refused, 1000);
}

TEST(JSON, DecodesStoredStateByType) {
  Type t = ThingType();
  // "n" is given as a string and must decode to Int64 12, and "removed" is not in the type, so by
  // default it is dropped.
  auto v = codec::DecodeJSON(
      R"({"id":"x","n":"12","ok":true,"tags":["a"],"opts":{"1":2},"items":[{"id":"i"}],"removed":{"x":1}})", t);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(*v, Value::Object({{"id", Value::String("x")},
                               {"n", Value::Int64(12)},
                               {"ok", Value::Bool(true)},
                               {"tags", Value::List({Value::String("a")})},
                               {"opts", Value::Map({{"1", Value::Int64(2)}})},
                               {"items", Value::List({Value::Object({{"id", Value::String("i")}})})}}));
  // Missing attributes are null; numbers keep int64 exactly.
  auto w = codec::DecodeJSON(R"({"n":9223372036854775807})", t);
  ASSERT_TRUE(w.has_value());
  // The largest int64 must come through exactly, not rounded through a double.
  EXPECT_EQ(w->Get("n")->AsInt64(), std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(w->Get("id")->IsNull());
  // With unknown attributes not ignored, the same kind of extra key that was dropped above makes
  // decoding fail.
  EXPECT_FALSE(codec::DecodeJSON(R"({"zz":1})", t, {.ignore_unknown_attributes = false}).has_value());
}

TEST(JSON, MalformedInputIsAnError) {
  Type t = ThingType();
  EXPECT_FALSE(codec::DecodeJSON("{", t).has_value());
  EXPECT_FALSE(codec::DecodeJSON("", t).has_value());
  EXPECT_FALSE(codec::DecodeJSON(R"({"n":"abc"})", t).has_value());
  EXPECT_FALSE(codec::DecodeJSON(R"({"tags":{"a":1}})", t).has_value());
  EXPECT_FALSE(codec::DecodeJSON(R"([1])", t).has_value());
  // 100000 nested arrays must be refused by a depth limit rather than crash the decoder.
  EXPECT_FALSE(codec::DecodeJSON(std::string(100000, '[') + std::string(100000, ']'), t).has_value());
  // A NUL byte ends no JSON text, wherever it stands.
  using namespace std::string_literals;
  // The s suffix keeps each embedded NUL and the bytes after it in the string, which a plain char
  // pointer would cut off.
  for (const std::string& nul : {"null\0{"s, "{\"id\":\"a\0b\"}"s, "{}\0"s, "\0"s})
    EXPECT_FALSE(codec::DecodeJSON(nul, t).has_value()) << testing::PrintToString(nul);
  // Brackets inside strings do not count as nesting.
  EXPECT_TRUE(codec::DecodeJSON(R"({"id":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})", t)
                  .has_value());
}
