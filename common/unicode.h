// UTF-8 text without the C library's locales: the decoder and encoder, the
// simple case mappings and the space and printable classes the C library's
// C.UTF-8 locale gives, from tables compiled in (common/unicode_tables.inc).
// A static executable cannot load another C library's locale files, and many
// hosts have none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// One character decoded from UTF-8 and the bytes it took. A byte that starts
// no valid sequence (invalid, overlong, a surrogate, past U+10FFFF, cut
// short) is one byte with `code` -1; callers keep such bytes as they are.
struct Rune {
  int32_t code;
  size_t width;
  bool valid() const { return code >= 0; }
};

// The character at the start of `s`, which must not be empty.
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 form of the code point `c` (at most U+10FFFF, no surrogate).
void AppendRune(std::string& out, char32_t c);

// `s` with each byte that starts no valid sequence replaced by U+FFFD, for
// whatever must be UTF-8 (protobuf strings, JSON) whatever a value holds.
std::string ValidUTF8(std::string_view s);

// The simple (one to one) case mappings; other code points map to themselves.
char32_t ToLowerRune(char32_t c);
char32_t ToUpperRune(char32_t c);

// The C library's white space: ASCII's six, U+1680, U+2000-U+2006,
// U+2008-U+200A, U+2028, U+2029, U+205F and U+3000 (no no-break spaces).
bool IsSpaceRune(char32_t c);

// The C library's printable characters: assigned code points other than
// controls, with format characters, spaces and private use.
bool IsPrintRune(char32_t c);

// `s` with each character mapped by ToLowerRune or ToUpperRune; bytes that
// are not UTF-8 stay as they are.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// `s` without surrounding white space as Go's unicode.IsSpace sees it: the C
// library's spaces, NEL (U+0085) and NO-BREAK SPACE (U+00A0).
std::string_view TrimSpace(std::string_view s);

// Equal apart from capitals, character by character: two characters match
// when equal or when their lower or their upper mappings are. Bytes that are
// not UTF-8 must be equal bytes.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace common
