#include "tfplugin/codec.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace tfplugin::codec {

namespace {

using Result = std::expected<Value, std::string>;

std::unexpected<std::string> Fail(std::string msg) { return std::unexpected(std::move(msg)); }

// A number written as text ("12", "-3.5", "1e3"), as the host sends numbers
// too large for msgpack's integers, and as JSON state may hold them.
Result ParseNumber(std::string_view s) {
  if (s.empty()) return Fail("empty number");
  auto notANumber = [&] { return Fail("\"" + std::string(s.substr(0, 40)) + "\" is not a number"); };
  int64_t i = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
  if (ec == std::errc() && p == s.data() + s.size()) return Value::Int64(i);
  // from_chars takes no '+': one is dropped, but not one before another sign.
  std::string_view t = s;
  if (t.front() == '+') {
    t.remove_prefix(1);
    if (t.starts_with('-') || t.starts_with('+')) return notANumber();
  }
  double d = 0;
  auto [p2, ec2] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec2 != std::errc() || p2 != t.data() + t.size() || !std::isfinite(d)) return notANumber();
  return Value::Float64(d);
}

// ---- msgpack reading ----

struct Head {
  enum class Kind { Nil, Bool, Int, UInt, Float, Str, Bin, Array, Map, Ext };
  Kind kind = Kind::Nil;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view payload;  // str, bin, ext
  uint32_t len = 0;          // array, map
  int8_t ext_type = 0;
};

const char* HeadName(Head::Kind k) {
  switch (k) {
    case Head::Kind::Nil:
      return "nil";
    case Head::Kind::Bool:
      return "a bool";
    case Head::Kind::Int:
    case Head::Kind::UInt:
    case Head::Kind::Float:
      return "a number";
    case Head::Kind::Str:
      return "a string";
    case Head::Kind::Bin:
      return "binary data";
    case Head::Kind::Array:
      return "an array";
    case Head::Kind::Map:
      return "a map";
    case Head::Kind::Ext:
      return "an extension";
  }
  return "a value";
}

class Reader {
 public:
  explicit Reader(std::string_view b)
      : p_(reinterpret_cast<const uint8_t*>(b.data())), end_(p_ + b.size()) {}

  bool AtEnd() const { return p_ == end_; }
  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }

  [[nodiscard]] std::expected<Head, std::string> ReadHead() {
    if (AtEnd()) return Fail("unexpected end of msgpack data");
    uint8_t c = *p_++;
    Head h;
    if (c <= 0x7f) {
      h.kind = Head::Kind::Int;
      h.i = c;
      return h;
    }
    if (c >= 0xe0) {
      h.kind = Head::Kind::Int;
      h.i = static_cast<int8_t>(c);
      return h;
    }
    if ((c & 0xf0) == 0x80) return Container(Head::Kind::Map, c & 0x0f);
    if ((c & 0xf0) == 0x90) return Container(Head::Kind::Array, c & 0x0f);
    if ((c & 0xe0) == 0xa0) return Bytes(Head::Kind::Str, c & 0x1f);
    uint64_t n = 0;
    switch (c) {
      case 0xc0:
        return h;
      case 0xc2:
      case 0xc3:
        h.kind = Head::Kind::Bool;
        h.b = c == 0xc3;
        return h;
      case 0xc4:
      case 0xc5:
      case 0xc6:
        if (!Uint(c == 0xc4 ? 1 : c == 0xc5 ? 2 : 4, n)) return Truncated();
        return Bytes(Head::Kind::Bin, n);
      case 0xc7:
      case 0xc8:
      case 0xc9: {
        if (!Uint(c == 0xc7 ? 1 : c == 0xc8 ? 2 : 4, n)) return Truncated();
        return Ext(n);
      }
      case 0xca: {
        uint64_t bits = 0;
        if (!Uint(4, bits)) return Truncated();
        uint32_t b32 = static_cast<uint32_t>(bits);
        float f;
        std::memcpy(&f, &b32, sizeof f);
        h.kind = Head::Kind::Float;
        h.d = f;
        return h;
      }
      case 0xcb: {
        uint64_t bits = 0;
        if (!Uint(8, bits)) return Truncated();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        h.kind = Head::Kind::Float;
        h.d = d;
        return h;
      }
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf:
        if (!Uint(size_t{1} << (c - 0xcc), n)) return Truncated();
        h.kind = Head::Kind::UInt;
        h.u = n;
        return h;
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        size_t w = size_t{1} << (c - 0xd0);
        if (!Uint(w, n)) return Truncated();
        h.kind = Head::Kind::Int;
        if (w == 1) h.i = static_cast<int8_t>(n);
        else if (w == 2) h.i = static_cast<int16_t>(n);
        else if (w == 4) h.i = static_cast<int32_t>(n);
        else h.i = static_cast<int64_t>(n);
        return h;
      }
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8:
        return Ext(size_t{1} << (c - 0xd4));
      case 0xd9:
      case 0xda:
      case 0xdb:
        if (!Uint(size_t{1} << (c - 0xd9), n)) return Truncated();
        return Bytes(Head::Kind::Str, n);
      case 0xdc:
      case 0xdd:
        if (!Uint(c == 0xdc ? 2 : 4, n)) return Truncated();
        return Container(Head::Kind::Array, n);
      case 0xde:
      case 0xdf:
        if (!Uint(c == 0xde ? 2 : 4, n)) return Truncated();
        return Container(Head::Kind::Map, n);
      default:
        return Fail("invalid msgpack byte 0x" + Hex(c));
    }
  }

  Result Read(const Type& type, int depth) {
    if (depth > kMaxDepth) return Fail("value nested too deeply");
    auto h = ReadHead();
    if (!h) return std::unexpected(h.error());
    if (h->kind == Head::Kind::Nil) return Value::Null();
    if (h->kind == Head::Kind::Ext) {
      if (h->ext_type == 0 || h->ext_type == 12) return Value::Unknown();
      return Fail("unsupported msgpack extension type " + std::to_string(h->ext_type));
    }
    switch (type.kind()) {
      case Type::Kind::String:
        if (h->kind == Head::Kind::Str) return Value::String(std::string(h->payload));
        return Mismatch("a string", *h);
      case Type::Kind::Number:
        switch (h->kind) {
          case Head::Kind::Int:
            return Value::Int64(h->i);
          case Head::Kind::UInt:
            if (h->u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
              return Value::Int64(static_cast<int64_t>(h->u));
            return Value::Float64(static_cast<double>(h->u));
          case Head::Kind::Float:
            if (!std::isfinite(h->d)) return Fail("number is not finite");
            return Value::Float64(h->d);
          case Head::Kind::Str:
            return ParseNumber(h->payload);
          default:
            return Mismatch("a number", *h);
        }
      case Type::Kind::Bool:
        if (h->kind == Head::Kind::Bool) return Value::Bool(h->b);
        return Mismatch("a bool", *h);
      case Type::Kind::List: {
        if (h->kind != Head::Kind::Array) return Mismatch("a list", *h);
        Value::Elements elems;
        elems.reserve(h->len);
        for (uint32_t k = 0; k < h->len; ++k) {
          auto e = Read(type.Elem(), depth + 1);
          if (!e) return e;
          elems.push_back(std::move(*e));
        }
        return Value::List(std::move(elems));
      }
      case Type::Kind::Map:
      case Type::Kind::Object: {
        if (h->kind != Head::Kind::Map) return Mismatch(type.kind() == Type::Kind::Map ? "a map" : "an object", *h);
        Value::Entries entries;
        for (uint32_t k = 0; k < h->len; ++k) {
          auto key = ReadHead();
          if (!key) return std::unexpected(key.error());
          if (key->kind != Head::Kind::Str) return Fail("map key is not a string");
          std::string name(key->payload);
          if (type.kind() == Type::Kind::Map) {
            auto e = Read(type.Elem(), depth + 1);
            if (!e) return e;
            entries[std::move(name)] = std::move(*e);
            continue;
          }
          const Type* at = type.AttributeType(name);
          if (at == nullptr) {
            if (auto s = Skip(depth + 1); !s) return std::unexpected(s.error());
            continue;
          }
          auto e = Read(*at, depth + 1);
          if (!e) return e;
          entries[std::move(name)] = std::move(*e);
        }
        if (type.kind() == Type::Kind::Map) return Value::Map(std::move(entries));
        for (const auto& [n, _] : type.Attributes()) entries.try_emplace(n, Value::Null());
        return Value::Object(std::move(entries));
      }
    }
    return Fail("unsupported type");
  }

  [[nodiscard]] std::expected<void, std::string> Skip(int depth) {
    if (depth > kMaxDepth) return Fail("value nested too deeply");
    auto h = ReadHead();
    if (!h) return std::unexpected(h.error());
    uint64_t n = h->kind == Head::Kind::Array ? h->len : h->kind == Head::Kind::Map ? uint64_t{h->len} * 2 : 0;
    for (uint64_t k = 0; k < n; ++k)
      if (auto s = Skip(depth + 1); !s) return s;
    return {};
  }

 private:
  static std::string Hex(uint8_t c) {
    const char* d = "0123456789abcdef";
    return {d[c >> 4], d[c & 15]};
  }
  static std::unexpected<std::string> Truncated() { return Fail("unexpected end of msgpack data"); }
  static std::unexpected<std::string> Mismatch(const char* want, const Head& h) {
    return Fail(std::string("expected ") + want + ", got " + HeadName(h.kind));
  }

  bool Uint(size_t width, uint64_t& out) {
    if (Remaining() < width) return false;
    out = 0;
    for (size_t k = 0; k < width; ++k) out = (out << 8) | *p_++;
    return true;
  }
  [[nodiscard]] std::expected<Head, std::string> Bytes(Head::Kind kind, uint64_t n) {
    if (n > Remaining()) return Truncated();
    Head h;
    h.kind = kind;
    h.payload = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return h;
  }
  [[nodiscard]] std::expected<Head, std::string> Ext(uint64_t n) {
    if (Remaining() < 1 + n) return Truncated();
    Head h;
    h.kind = Head::Kind::Ext;
    h.ext_type = static_cast<int8_t>(*p_++);
    h.payload = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return h;
  }
  // Every element takes at least one byte, so a count beyond the remaining
  // bytes is a lie; refusing it early keeps hostile counts from allocating.
  [[nodiscard]] std::expected<Head, std::string> Container(Head::Kind kind, uint64_t n) {
    uint64_t min_bytes = kind == Head::Kind::Map ? n * 2 : n;
    if (min_bytes > Remaining()) return Truncated();
    Head h;
    h.kind = kind;
    h.len = static_cast<uint32_t>(n);
    return h;
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

// ---- msgpack writing ----

class Writer {
 public:
  std::string out;

  void Byte(uint8_t b) { out.push_back(static_cast<char>(b)); }
  void BE(uint64_t v, int width) {
    for (int k = width - 1; k >= 0; --k) Byte(static_cast<uint8_t>(v >> (8 * k)));
  }
  void Nil() { Byte(0xc0); }
  void Unknown() {
    Byte(0xd4);
    Byte(0);
    Byte(0);
  }
  void Bool(bool b) { Byte(b ? 0xc3 : 0xc2); }
  void Int(int64_t n) {
    if (n >= 0) {
      uint64_t u = static_cast<uint64_t>(n);
      if (u <= 0x7f) Byte(static_cast<uint8_t>(u));
      else if (u <= 0xff) Byte(0xcc), BE(u, 1);
      else if (u <= 0xffff) Byte(0xcd), BE(u, 2);
      else if (u <= 0xffffffffu) Byte(0xce), BE(u, 4);
      else Byte(0xcf), BE(u, 8);
    } else {
      if (n >= -32) Byte(static_cast<uint8_t>(static_cast<int8_t>(n)));
      else if (n >= -128) Byte(0xd0), BE(static_cast<uint8_t>(static_cast<int8_t>(n)), 1);
      else if (n >= -32768) Byte(0xd1), BE(static_cast<uint16_t>(static_cast<int16_t>(n)), 2);
      else if (n >= INT32_MIN) Byte(0xd2), BE(static_cast<uint32_t>(static_cast<int32_t>(n)), 4);
      else Byte(0xd3), BE(static_cast<uint64_t>(n), 8);
    }
  }
  void Float(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    Byte(0xcb);
    BE(bits, 8);
  }
  void Str(std::string_view s) {
    size_t n = s.size();
    if (n <= 31) Byte(static_cast<uint8_t>(0xa0 | n));
    else if (n <= 0xff) Byte(0xd9), BE(n, 1);
    else if (n <= 0xffff) Byte(0xda), BE(n, 2);
    else Byte(0xdb), BE(n, 4);
    out.append(s);
  }
  void ArrayHead(size_t n) {
    if (n <= 15) Byte(static_cast<uint8_t>(0x90 | n));
    else if (n <= 0xffff) Byte(0xdc), BE(n, 2);
    else Byte(0xdd), BE(n, 4);
  }
  void MapHead(size_t n) {
    if (n <= 15) Byte(static_cast<uint8_t>(0x80 | n));
    else if (n <= 0xffff) Byte(0xde), BE(n, 2);
    else Byte(0xdf), BE(n, 4);
  }

  [[nodiscard]] std::expected<void, std::string> Write(const Value& v, const Type& type, const std::string& where,
                                                       int depth) {
    if (depth > kMaxDepth) return Fail("value nested too deeply");
    if (v.IsNull()) {
      Nil();
      return {};
    }
    if (v.IsUnknown()) {
      Unknown();
      return {};
    }
    auto mismatch = [&] {
      return Fail("value " + (where.empty() ? std::string() : "at " + where + " ") + "is not of type " + type.JSON());
    };
    switch (type.kind()) {
      case Type::Kind::String:
        if (v.kind() != Value::Kind::String) return mismatch();
        Str(v.AsString());
        return {};
      case Type::Kind::Number:
        if (v.kind() != Value::Kind::Number) return mismatch();
        if (v.IsInt64()) Int(v.AsInt64());
        else Float(v.AsFloat64());
        return {};
      case Type::Kind::Bool:
        if (v.kind() != Value::Kind::Bool) return mismatch();
        Bool(v.AsBool());
        return {};
      case Type::Kind::List: {
        if (v.kind() != Value::Kind::List) return mismatch();
        ArrayHead(v.AsList().size());
        for (size_t i = 0; i < v.AsList().size(); ++i)
          if (auto r = Write(v.AsList()[i], type.Elem(), where + "[" + std::to_string(i) + "]", depth + 1); !r)
            return r;
        return {};
      }
      case Type::Kind::Map: {
        if (v.kind() != Value::Kind::Map && v.kind() != Value::Kind::Object) return mismatch();
        MapHead(v.AsEntries().size());
        for (const auto& [k, e] : v.AsEntries()) {
          Str(k);
          if (auto r = Write(e, type.Elem(), where + "[\"" + k + "\"]", depth + 1); !r) return r;
        }
        return {};
      }
      case Type::Kind::Object: {
        if (v.kind() != Value::Kind::Object && v.kind() != Value::Kind::Map) return mismatch();
        for (const auto& [k, _] : v.AsEntries())
          if (type.AttributeType(k) == nullptr)
            return Fail("value " + (where.empty() ? std::string() : "at " + where + " ") + "has attribute \"" + k +
                        "\" that its type lacks");
        MapHead(type.Attributes().size());
        for (const auto& [n, at] : type.Attributes()) {
          Str(n);
          const Value* a = v.Get(n);
          if (auto r = Write(a ? *a : Value::Null(), at, where.empty() ? n : where + "." + n, depth + 1); !r) return r;
        }
        return {};
      }
    }
    return mismatch();
  }
};

// ---- JSON ----

// nlohmann's parser keeps its own stack, but deep documents still cost
// recursion when converted and destroyed; refuse them before parsing.
bool JSONTooDeep(std::string_view s) {
  int depth = 0;
  bool in_str = false, esc = false;
  for (char c : s) {
    if (in_str) {
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') in_str = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') --depth;
  }
  return false;
}

Result FromJSON(const nlohmann::json& j, const Type& type, const JSONOptions& opts, const std::string& where) {
  auto mismatch = [&](const char* want) {
    return Fail("expected " + std::string(want) + (where.empty() ? "" : " at " + where) + ", got JSON " +
                std::string(j.type_name()));
  };
  if (j.is_null()) return Value::Null();
  switch (type.kind()) {
    case Type::Kind::String:
      if (j.is_string()) return Value::String(j.get<std::string>());
      if (j.is_number() || j.is_boolean()) return Value::String(j.dump());
      return mismatch("a string");
    case Type::Kind::Number:
      if (j.is_number_integer() && !j.is_number_unsigned()) return Value::Int64(j.get<int64_t>());
      if (j.is_number_unsigned()) {
        uint64_t u = j.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value::Int64(static_cast<int64_t>(u));
        return Value::Float64(static_cast<double>(u));
      }
      if (j.is_number_float()) {
        double d = j.get<double>();
        if (!std::isfinite(d)) return Fail("number is not finite");
        return Value::Float64(d);
      }
      if (j.is_string()) return ParseNumber(j.get_ref<const std::string&>());
      return mismatch("a number");
    case Type::Kind::Bool:
      if (j.is_boolean()) return Value::Bool(j.get<bool>());
      if (j.is_string() && (j == "true" || j == "false")) return Value::Bool(j == "true");
      return mismatch("a bool");
    case Type::Kind::List: {
      if (!j.is_array()) return mismatch("a list");
      Value::Elements elems;
      elems.reserve(j.size());
      for (size_t i = 0; i < j.size(); ++i) {
        auto e = FromJSON(j[i], type.Elem(), opts, where + "[" + std::to_string(i) + "]");
        if (!e) return e;
        elems.push_back(std::move(*e));
      }
      return Value::List(std::move(elems));
    }
    case Type::Kind::Map: {
      if (!j.is_object()) return mismatch("a map");
      Value::Entries entries;
      for (const auto& [k, e] : j.items()) {
        auto v = FromJSON(e, type.Elem(), opts, where + "[\"" + k + "\"]");
        if (!v) return v;
        entries[k] = std::move(*v);
      }
      return Value::Map(std::move(entries));
    }
    case Type::Kind::Object: {
      if (!j.is_object()) return mismatch("an object");
      Value::Entries entries;
      for (const auto& [k, e] : j.items()) {
        const Type* at = type.AttributeType(k);
        if (at == nullptr) {
          if (opts.ignore_unknown_attributes) continue;
          return Fail("unsupported attribute \"" + k + "\"" + (where.empty() ? "" : " at " + where));
        }
        auto v = FromJSON(e, *at, opts, where.empty() ? k : where + "." + k);
        if (!v) return v;
        entries[k] = std::move(*v);
      }
      for (const auto& [n, _] : type.Attributes()) entries.try_emplace(n, Value::Null());
      return Value::Object(std::move(entries));
    }
  }
  return Fail("unsupported type");
}

}  // namespace

std::expected<Value, std::string> DecodeMsgpack(std::string_view bytes, const Type& type) {
  Reader r(bytes);
  auto v = r.Read(type, 0);
  if (!v) return v;
  if (!r.AtEnd()) return Fail("extra bytes after the msgpack value");
  return v;
}

std::expected<std::string, std::string> EncodeMsgpack(const Value& v, const Type& type) {
  Writer w;
  if (auto r = w.Write(v, type, "", 0); !r) return std::unexpected(r.error());
  return std::move(w.out);
}

std::expected<Value, std::string> DecodeJSON(std::string_view json, const Type& type, JSONOptions opts) {
  // JSON allows no raw NUL anywhere, but nlohmann's parser takes one as the
  // end of the text and would read "null\0{..." as null.
  if (json.find('\0') != std::string_view::npos) return Fail("invalid JSON: a NUL byte");
  if (JSONTooDeep(json)) return Fail("JSON nested too deeply");
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("invalid JSON");
  return FromJSON(j, type, opts, "");
}

}  // namespace tfplugin::codec
