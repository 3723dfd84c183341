// Wire encodings of values (internal to the serving layer): msgpack, the
// normal one, and JSON (stored state, and config when the host sends JSON).
// Decoding is directed by the schema type, as the host's encoder is; every
// decoder is bounds-checked and depth-limited, so hostile bytes give an error.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tfplugin/value.h"

namespace tfplugin::codec {

inline constexpr int kMaxDepth = 64;

// Decodes msgpack of a value of `type`. Unknown is any extension of type 0 and
// the refined-unknown extension of type 12. Numbers may be integers, floats or
// strings. Object attributes the type lacks are skipped; missing ones are null.
[[nodiscard]] std::expected<Value, std::string> DecodeMsgpack(std::string_view bytes, const Type& type);

// Encodes `v` as msgpack of `type`: every object attribute of the type is
// written (absent ones as nil); unknown as d4 00 00.
[[nodiscard]] std::expected<std::string, std::string> EncodeMsgpack(const Value& v, const Type& type);

struct JSONOptions {
  bool ignore_unknown_attributes = true;  // stored state may hold removed attributes
};

// Decodes JSON of a value of `type` (no unknowns in JSON).
[[nodiscard]] std::expected<Value, std::string> DecodeJSON(std::string_view json, const Type& type,
                                                         JSONOptions opts = {});

}  // namespace tfplugin::codec
