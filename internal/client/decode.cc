/*
 * Implements the JSON helpers of decode.h: a guarded parse, a text scan that finds one member of
 * an object without parsing it, decoding errors that carry a path, and the Read overloads for
 * scalars. ParseJSON refuses NUL bytes and over-deep nesting before nlohmann's parser sees the
 * text. A leaf Read fails with an empty path, and each AtMember or AtIndex on the way back out
 * adds its own step in front. Every scalar Read turns null into that type's zero value.
 */
#include "internal/client/decode.h"

#include <limits>
#include <memory>

namespace client {
namespace {

// Deeper documents are refused: copying or printing nlohmann values recurses
// once per level, and no answer of the API nests anywhere near this deep.
constexpr int kMaxDepth = 256;

class DecodeErrorValue : public common::ErrorValue {
 public:
  DecodeErrorValue(std::string path, std::string problem)
      : path_(std::move(path)), problem_(std::move(problem)) {}
  std::string Text() const override { return path_.empty() ? problem_ : path_ + ": " + problem_; }
  const std::string& path() const { return path_; }
  const std::string& problem() const { return problem_; }

 private:
  std::string path_;
  std::string problem_;
};

// Only a DecodeErrorValue takes the prefix; any other error passes through unchanged. A dot goes
// before a member name but not before an index: "prices" with "[1].price" gives "prices[1].price",
// and "[1]" with "price" gives "[1].price".
Error Prefixed(std::string prefix, const Error& err) {
  auto* d = dynamic_cast<const DecodeErrorValue*>(err.get());
  if (d == nullptr) return err;
  std::string path = std::move(prefix);
  if (!d->path().empty() && d->path().front() != '[') path += ".";
  return DecodeError(path + d->path(), d->problem());
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// `i` is at an opening quote; returns the index after the closing one.
size_t SkipString(std::string_view s, size_t i) {
  // A backslash skips the character after it, so an escaped quote never ends the string. Without a
  // closing quote the scan stops at the end of the text.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// `i` is at the first character of a value; returns the index after it.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  // Braces and brackets are counted together without matching their kinds, and strings are jumped
  // over so brackets inside them are ignored; this holds only for text that is already valid JSON.
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) ++i;
  // Any other value (number, true, false, null) runs until a comma, a closing bracket or white
  // space.
  return i;
}

// Tracks depth across the whole text while skipping strings, and stops at the first opening
// bracket past kMaxDepth: 257 nested arrays are refused, 256 are not.
bool TooDeep(std::string_view s) {
  int depth = 0;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      i = SkipString(s, i);
      continue;
    }
    if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
    ++i;
  }
  return false;
}

}  // namespace

std::optional<json> ParseJSON(std::string_view text) {
  // JSON allows no raw NUL anywhere, but nlohmann's parser takes one as the end
  // of the text and would read '{...}\0junk' as the object alone.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (TooDeep(text)) return std::nullopt;
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<std::string_view> RawMember(std::string_view s, std::string_view key) {
  std::optional<std::string_view> found;
  // The parser accepts a UTF-8 byte order mark before the value, so this must too.
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  size_t i = SkipSpace(s, 0);
  // Text that is not an object, or is empty after white space, has no members.
  if (i >= s.size() || s[i] != '{') return found;
  i = SkipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t keyEnd = SkipString(s, i);
    std::string_view rawKey = s.substr(i, keyEnd - i);
    bool match;
    if (rawKey.find('\\') == std::string_view::npos) {
      match = rawKey.size() >= 2 && rawKey.substr(1, rawKey.size() - 2) == key;
    } else {
      json k = json::parse(rawKey, nullptr, false);
      match = k.is_string() && k.get_ref<const std::string&>() == key;
    }
    i = SkipSpace(s, keyEnd);
    if (i < s.size() && s[i] == ':') i = SkipSpace(s, i + 1);
    size_t end = SkipValue(s, i);
    // A later match overwrites an earlier one, so the last duplicate key wins.
    if (match) found = s.substr(i, end - i);
    i = SkipSpace(s, end);
    if (i < s.size() && s[i] == ',') i = SkipSpace(s, i + 1);
  }
  return found;
}

Error DecodeError(std::string path, std::string problem) {
  return std::make_shared<DecodeErrorValue>(std::move(path), std::move(problem));
}

Error AtMember(std::string_view name, const Error& err) { return Prefixed(std::string(name), err); }

Error AtIndex(size_t index, const Error& err) {
  return Prefixed("[" + std::to_string(index) + "]", err);
}

Error WrongType(const json& j, std::string_view want) {
  return DecodeError("", "want " + std::string(want) + ", got " + j.type_name());
}

Error Read(const json& j, std::string& out) {
  if (j.is_null()) return out.clear(), nullptr;
  if (!j.is_string()) return WrongType(j, "a string");
  out = j.get_ref<const std::string&>();
  return nullptr;
}

Error Read(const json& j, int64_t& out) {
  // An unsigned value above INT64_MAX, such as 9223372036854775808, is refused rather than wrapped
  // negative.
  if (j.is_null()) return out = 0, nullptr;
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return WrongType(j, "a 64-bit integer");
    out = int64_t(u);
    return nullptr;
  }
  if (!j.is_number_integer()) return WrongType(j, "an integer");
  out = j.get<int64_t>();
  return nullptr;
}

Error Read(const json& j, double& out) {
  if (j.is_null()) return out = 0, nullptr;
  if (!j.is_number()) return WrongType(j, "a number");
  out = j.get<double>();
  return nullptr;
}

Error Read(const json& j, bool& out) {
  if (j.is_null()) return out = false, nullptr;
  if (!j.is_boolean()) return WrongType(j, "a boolean");
  out = j.get<bool>();
  return nullptr;
}

// Copies any value, null included, and never fails.
Error Read(const json& j, json& out) {
  out = j;
  return nullptr;
}

}  // namespace client
