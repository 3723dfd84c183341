// The msgpack value decoder, which reads every value the host sends.
//
// Input: a type, then the msgpack bytes of a value of it. The type is 'R' and
// a byte choosing one of the provider's own object types, or a type spelt one
// letter a step: s(tring) n(umber) b(ool), L<elem>, M<elem>, O<count>(<name
// letter><type>)*. Whatever decodes must encode, and the encoding must decode
// to the same value and encode to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tests/fuzz/fuzz.h"
#include "tfplugin/codec.h"

namespace {

using tfplugin::Type;

// Deeper than the decoder's limit, so that limit is reached too.
constexpr int kMaxTypeDepth = tfplugin::codec::kMaxDepth + 8;

std::optional<Type> ReadType(std::string_view& in, int depth) {
  if (in.empty() || depth > kMaxTypeDepth) return std::nullopt;
  const char c = in.front();
  in.remove_prefix(1);
  switch (c) {
    case 's': return Type::String();
    case 'n': return Type::Number();
    case 'b': return Type::Bool();
    case 'L':
    case 'M': {
      auto elem = ReadType(in, depth + 1);
      if (!elem) return std::nullopt;
      return c == 'L' ? Type::List(*elem) : Type::Map(*elem);
    }
    case 'O': {
      if (in.empty()) return std::nullopt;
      const int count = static_cast<unsigned char>(in.front()) % 8;
      in.remove_prefix(1);
      Type::AttributeTypes attrs;
      for (int k = 0; k < count; ++k) {
        if (in.empty()) return std::nullopt;
        std::string name(1, in.front());
        in.remove_prefix(1);
        auto t = ReadType(in, depth + 1);
        if (!t) return std::nullopt;
        attrs.emplace_back(std::move(name), *t);
      }
      return Type::Object(std::move(attrs));
    }
    case 'R': {
      if (in.empty()) return std::nullopt;
      const auto& types = fuzz::ProviderTypes();
      const size_t k = static_cast<unsigned char>(in.front()) % types.size();
      in.remove_prefix(1);
      return types[k].type;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto type = ReadType(in, 0);
  if (!type) return 0;
  const auto value = tfplugin::codec::DecodeMsgpack(in, *type);
  if (!value) {
    fuzz::Check(!value.error().empty(), "a decoding error has a text");
    return 0;
  }
  const auto bytes = tfplugin::codec::EncodeMsgpack(*value, *type);
  if (!bytes) fuzz::Fail("a decoded value does not encode: " + bytes.error());
  const auto again = tfplugin::codec::DecodeMsgpack(*bytes, *type);
  if (!again) fuzz::Fail("an encoded value does not decode: " + again.error());
  fuzz::Check(*again == *value,
              [&] { return "decode(encode(v)) != v: " + value->DebugString() + " vs " + again->DebugString(); });
  const auto bytes2 = tfplugin::codec::EncodeMsgpack(*again, *type);
  fuzz::Check(bytes2 && *bytes2 == *bytes, "the encoding is not stable");
  return 0;
}
