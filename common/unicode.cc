#include "common/unicode.h"

#include <algorithm>
#include <iterator>

namespace common {

namespace {

struct CaseRange {
  char32_t first, last;
  int32_t delta;
  char32_t stride;
};

struct Range {
  char32_t first, last;
};

#include "common/unicode_tables.inc"

// The last entry starting at or before `c`, or null: the tables are sorted
// and their ranges do not overlap.
template <typename T, size_t N>
const T* entryFor(const T (&table)[N], char32_t c) {
  const T* it = std::upper_bound(std::begin(table), std::end(table), c,
                                 [](char32_t v, const T& r) { return v < r.first; });
  return it == std::begin(table) ? nullptr : it - 1;
}

char32_t mapRune(const CaseRange* r, char32_t c) {
  if (r == nullptr || c > r->last || (c - r->first) % r->stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + r->delta);
}

template <size_t N>
bool inClass(const Range (&table)[N], char32_t c) {
  const Range* r = entryFor(table, c);
  return r != nullptr && c <= r->last;
}

template <typename Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    if (const auto ascii = static_cast<unsigned char>(s[0]); ascii < 0x80) {
      out += static_cast<char>(map(ascii));
      s.remove_prefix(1);
      continue;
    }
    const Rune r = DecodeRune(s);
    const auto c = static_cast<char32_t>(r.code);
    if (const char32_t mapped = r.valid() ? map(c) : c; mapped != c) {
      AppendRune(out, mapped);
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

bool isTrimmed(const Rune& r) {
  if (!r.valid()) return false;
  const auto c = static_cast<char32_t>(r.code);
  return c == 0x85 || c == 0xA0 || IsSpaceRune(c);
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(0);
  if (c < 0x80) return {c, 1};
  const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || s.size() < n) return {-1, 1};
  int32_t code = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {-1, 1};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kMin[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {-1, 1};
  return {code, n};
}

void AppendRune(std::string& out, char32_t c) {
  auto put = [&](uint32_t v) { out += static_cast<char>(v); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (r.valid()) {
      out.append(s.substr(0, r.width));
    } else {
      AppendRune(out, 0xFFFD);
    }
    s.remove_prefix(r.width);
  }
  return out;
}

char32_t ToLowerRune(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  return mapRune(entryFor(kToLower, c), c);
}

char32_t ToUpperRune(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
  return mapRune(entryFor(kToUpper, c), c);
}

bool IsSpaceRune(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return inClass(kSpace, c);
}

bool IsPrintRune(char32_t c) {
  if (c < 0x80) return c >= ' ' && c < 0x7F;
  return inClass(kPrint, c);
}

std::string ToLower(std::string_view s) { return mapRunes(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return mapRunes(s, ToUpperRune); }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (!isTrimmed(r)) break;
    s.remove_prefix(r.width);
  }
  // From the end: step back over continuation bytes to where a character may
  // start, and take it only when it decodes to exactly the bytes that are left.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    auto continues = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    while (start > 0 && s.size() - start < 4 && continues(start)) --start;
    const Rune r = DecodeRune(s.substr(start));
    if (r.width != s.size() - start || !isTrimmed(r)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const Rune x = DecodeRune(a), y = DecodeRune(b);
    if (!x.valid() || !y.valid()) {
      if (x.valid() != y.valid() || a[0] != b[0]) return false;
    } else if (x.code != y.code) {
      const auto cx = static_cast<char32_t>(x.code), cy = static_cast<char32_t>(y.code);
      if (ToLowerRune(cx) != ToLowerRune(cy) && ToUpperRune(cx) != ToUpperRune(cy)) return false;
    }
    a.remove_prefix(x.width);
    b.remove_prefix(y.width);
  }
  return a.empty() && b.empty();
}

}  // namespace common
