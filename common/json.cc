#include "common/json.h"

#include "common/unicode.h"

namespace common {

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    const std::string_view seq = s.substr(0, r.width);
    s.remove_prefix(r.width);
    switch (r.code) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (!r.valid()) {
      out += "\\ufffd";
    } else if (r.code < 0x20) {
      out += "\\u00";
      out += kHex[r.code >> 4];
      out += kHex[r.code & 15];
    } else {
      out += seq;
    }
  }
  out += '"';
}

std::string JSONString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s);
  return out;
}

}  // namespace common
