// The msgpack value decoder, which reads every value the host sends.
//
// Input: a type, then the msgpack bytes of a value of it. The type is 'R' and
// a byte choosing one of the provider's own object types, or a type spelt one
// letter a step: s(tring) n(umber) b(ool), L<elem>, M<elem>, O<count>(<name
// letter><type>)*. Whatever decodes must encode, and the encoding must decode
// to the same value and encode to the same bytes again. msgpack-cxx, an
// independent reader, must read the same bytes as the same value of the type,
// or neither may accept them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <msgpack.hpp>

#include "tests/fuzz/fuzz.h"
#include "tfplugin/codec.h"

namespace {

using tfplugin::Type;
using tfplugin::Value;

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
        // A schema names each attribute once; the decoder and this reference would each
        // pick one of two types of a repeated name.
        for (const auto& [n, _] : attrs)
          if (n == name) return std::nullopt;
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

// The bytes as msgpack-cxx reads them: one whole value, or none. Its limits
// are the input's size, since every element takes a byte (it allocates what
// a count announces), and a depth past the decoder's.
std::optional<msgpack::object_handle> Reference(std::string_view bytes) {
  const size_t n = bytes.size();
  const msgpack::unpack_limit limit(n, n, n, n, n, tfplugin::codec::kMaxDepth + 8);
  size_t offset = 0;
  try {
    msgpack::object_handle h = msgpack::unpack(bytes.data(), n, offset, nullptr, nullptr, limit);
    if (offset != n) return std::nullopt;
    return h;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string_view Text(const msgpack::object& o) { return {o.via.str.ptr, o.via.str.size}; }

// What a value of `type` read from `o` must be, apart from numbers written as
// text, whose reading is the decoder's own: Refuse, a value, or Either.
enum class Verdict { Refuse, Accept, Either };

Verdict Worse(Verdict a, Verdict b) {
  if (a == Verdict::Refuse || b == Verdict::Refuse) return Verdict::Refuse;
  return a == Verdict::Either || b == Verdict::Either ? Verdict::Either : Verdict::Accept;
}

// Within the depth limit everywhere below, whatever it holds (a skipped attribute).
bool Shallow(const msgpack::object& o, int depth) {
  if (depth > tfplugin::codec::kMaxDepth) return false;
  if (o.type == msgpack::type::ARRAY) {
    for (uint32_t k = 0; k < o.via.array.size; ++k)
      if (!Shallow(o.via.array.ptr[k], depth + 1)) return false;
  } else if (o.type == msgpack::type::MAP) {
    for (uint32_t k = 0; k < o.via.map.size; ++k)
      if (!Shallow(o.via.map.ptr[k].key, depth + 1) || !Shallow(o.via.map.ptr[k].val, depth + 1))
        return false;
  }
  return true;
}

// The number msgpack-cxx read, as the provider keeps numbers; none when it is no number.
std::optional<Value> Number(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::POSITIVE_INTEGER:
      if (o.via.u64 <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Value::Int64(static_cast<int64_t>(o.via.u64));
      return Value::Float64(static_cast<double>(o.via.u64));
    case msgpack::type::NEGATIVE_INTEGER:
      return Value::Int64(o.via.i64);
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      if (!std::isfinite(o.via.f64)) return std::nullopt;
      return Value::Float64(o.via.f64);
    default:
      return std::nullopt;
  }
}

// Compares `got`, the decoder's value, with what `o` must give (got null: the decoder
// refused the whole input), and says whether the reference accepts `o` as a `type`.
Verdict Judge(const msgpack::object& o, const Type& type, const Value* got, int depth,
              const std::string& at) {
  auto expect = [&](bool ok, const char* what) {
    if (got) fuzz::Check(ok, [&] { return at + ": " + what + ", decoded " + got->DebugString(); });
  };
  if (depth > tfplugin::codec::kMaxDepth) return Verdict::Refuse;
  if (o.type == msgpack::type::NIL) {
    expect(got && got->IsNull(), "nil is null");
    return Verdict::Accept;
  }
  if (o.type == msgpack::type::EXT) {
    const int8_t ext = o.via.ext.type();
    if (ext != 0 && ext != 12) return Verdict::Refuse;
    expect(got && got->IsUnknown(), "extension 0 or 12 is unknown");
    return Verdict::Accept;
  }
  switch (type.kind()) {
    case Type::Kind::String:
      if (o.type != msgpack::type::STR) return Verdict::Refuse;
      expect(got && *got == Value::String(std::string(Text(o))), "the same string");
      return Verdict::Accept;
    case Type::Kind::Bool:
      if (o.type != msgpack::type::BOOLEAN) return Verdict::Refuse;
      expect(got && *got == Value::Bool(o.via.boolean), "the same bool");
      return Verdict::Accept;
    case Type::Kind::Number: {
      if (o.type == msgpack::type::STR) {
        // Text the decoder took as a number reads as that number.
        const std::string text(Text(o));
        char* end = nullptr;
        const double d = std::strtod(text.c_str(), &end);
        expect(got && got->kind() == Value::Kind::Number && !text.empty() &&
                   end == text.c_str() + text.size() && got->AsFloat64() == d,
               "a number written as text is that number");
        return Verdict::Either;
      }
      const std::optional<Value> n = Number(o);
      if (!n) return Verdict::Refuse;
      expect(got && *got == *n, "the same number");
      return Verdict::Accept;
    }
    case Type::Kind::List: {
      if (o.type != msgpack::type::ARRAY) return Verdict::Refuse;
      const auto& a = o.via.array;
      expect(got && got->kind() == Value::Kind::List && got->AsList().size() == a.size,
             "a list of as many elements");
      Verdict v = Verdict::Accept;
      for (uint32_t k = 0; k < a.size; ++k)
        v = Worse(v, Judge(a.ptr[k], type.Elem(), got ? &got->AsList()[k] : nullptr, depth + 1,
                           at + "[" + std::to_string(k) + "]"));
      return v;
    }
    case Type::Kind::Map:
    case Type::Kind::Object: {
      if (o.type != msgpack::type::MAP) return Verdict::Refuse;
      const bool is_map = type.kind() == Type::Kind::Map;
      expect(got && got->kind() == (is_map ? Value::Kind::Map : Value::Kind::Object),
             is_map ? "a map" : "an object");
      const auto& m = o.via.map;
      Verdict v = Verdict::Accept;
      size_t distinct = 0;
      for (uint32_t k = 0; k < m.size; ++k) {
        if (m.ptr[k].key.type != msgpack::type::STR) return Verdict::Refuse;
        const std::string_view name = Text(m.ptr[k].key);
        const Type* elem = is_map ? &type.Elem() : nullptr;
        for (const auto& [n, t] : type.Attributes())
          if (!is_map && n == name) elem = &t;
        if (elem == nullptr) {  // an attribute the type lacks is skipped
          if (!Shallow(m.ptr[k].val, depth + 1)) return Verdict::Refuse;
          continue;
        }
        // Of a repeated name the last counts; the others must still read.
        bool last = true;
        for (uint32_t j = k + 1; j < m.size; ++j)
          last = last && !(m.ptr[j].key.type == msgpack::type::STR && Text(m.ptr[j].key) == name);
        distinct += last;
        const Value* entry = got && last ? got->Get(name) : nullptr;
        expect(!last || entry != nullptr, "every entry read is kept");
        v = Worse(v, Judge(m.ptr[k].val, *elem, entry, depth + 1, at + "." + std::string(name)));
      }
      if (got && v != Verdict::Refuse) {
        if (is_map) {
          expect(got->AsEntries().size() == distinct, "no entry but those read");
        } else {
          expect(got->AsEntries().size() == type.Attributes().size(), "every attribute");
          for (const auto& [n, _] : type.Attributes()) {
            bool given = false;
            for (uint32_t k = 0; k < m.size; ++k)
              given = given || Text(m.ptr[k].key) == n;
            if (!given) expect(got->Get(n) != nullptr && got->Get(n)->IsNull(), "absent is null");
          }
        }
      }
      return v;
    }
  }
  return Verdict::Refuse;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto type = ReadType(in, 0);
  if (!type) return 0;
  const auto value = tfplugin::codec::DecodeMsgpack(in, *type);
  const auto reference = Reference(in);
  if (!value) {
    fuzz::Check(!value.error().empty(), "a decoding error has a text");
    fuzz::Check(!reference || Judge(reference->get(), *type, nullptr, 0, "value") != Verdict::Accept,
                [&] { return "refused what msgpack-cxx reads as a value of the type: " + value.error(); });
    return 0;
  }
  fuzz::Check(reference.has_value(), [&] { return "msgpack-cxx cannot read what decoded: " + value->DebugString(); });
  fuzz::Check(Judge(reference->get(), *type, &*value, 0, "value") != Verdict::Refuse,
              [&] { return "decoded what msgpack-cxx reads as no value of the type: " + value->DebugString(); });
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
