#include "common/unicode.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common {
namespace {

std::string utf8(char32_t c) {
  std::string out;
  AppendRune(out, c);
  return out;
}

const std::string kFFFD = "\xef\xbf\xbd";

TEST(ValidUTF8, KeepsUTF8AndReplacesEachBadByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e"},
      {"caf\xe9", "caf" + kFFFD},                          // Latin-1
      {"\xff\xfe", kFFFD + kFFFD},                         // never in UTF-8
      {"a\xc3", "a" + kFFFD},                              // cut short at the end
      {"\xe2\x82z", kFFFD + kFFFD + "z"},                  // cut short inside
      {"\xc0\xaf", kFFFD + kFFFD},                         // overlong "/"
      {"\xed\xa0\x80", kFFFD + kFFFD + kFFFD},             // a surrogate
      {"\xf4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD}, // beyond U+10FFFF
      {"\x80x", kFFFD + "x"},                              // a lone continuation byte
      {std::string("a\0b", 3), std::string("a\0b", 3)},    // NUL is UTF-8
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ValidUTF8(in), want) << in;
}

TEST(EqualFold, MatchesCapitalsCharacterByCharacter) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"MX", "mx", true},
      {"Srv", "sRV", true},
      {"a", "b", false},
      {"ab", "a", false},
      {"a", "ab", false},
      // Latin-1 and its neighbours: ÿ's capital is outside Latin-1, µ's is Greek.
      {"\u00C9cole", "\u00E9COLE", true},
      {"\u00FF", "\u0178", true},
      {"\u00B5", "\u03BC", true},
      {"\u00B5", "\u039C", true},
      // Simple mappings only: ß does not become SS, and U+1E9E lowers to ß.
      {"stra\u00DFe", "STRASSE", false},
      {"\u1E9E", "\u00DF", true},
      // Greek sigma: final ς and σ share the capital Σ.
      {"\u03A3", "\u03C3", true},
      {"\u03A3", "\u03C2", true},
      {"\u03C3", "\u03C2", true},
      // KELVIN SIGN lowers to ASCII k.
      {"\u212A", "k", true},
      {"\u212A", "K", true},
      // Dotted capital I lowers to i; dotless small i raises to I; not each other.
      {"\u0130", "i", true},
      {"\u0130", "I", true},
      {"\u0131", "I", true},
      {"\u0131", "i", true},
      {"\u0130", "\u0131", false},
      // Cherokee, whose small letters came later; Deseret and Adlam, beyond the BMP.
      {"\u13A0", "\uAB70", true},
      {"\U00010400", "\U00010428", true},
      {"\U0001E900", "\U0001E922", true},
      // Titlecase digraphs match both their capital and small forms, one character each.
      {"\u01C5", "\u01C4", true},
      {"\u01C5", "\u01C6", true},
      {"\u01C4", "\u01C6", true},
      {"\u01C5", "D\u017E", false},
      // Bytes that are not UTF-8 must be the same bytes, never a character.
      {"a\xFF" "b", "A\xFF" "B", true},
      {"\xFF", "\xFE", false},
      {"\xC3", "\xC3", true},
      {"\xC3", "\xC3\xA9", false},
      {"\xE9", "\u00E9", false},
      {"\xC0\x80", std::string(1, '\0'), false},
      {"\xED\xA0\x80", "\xED\xA0\x80", true},
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80", true},
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x81", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << testing::PrintToString(c.a) << " "
                                            << testing::PrintToString(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << testing::PrintToString(c.b) << " "
                                            << testing::PrintToString(c.a);
  }
}

TEST(ToLowerAndToUpper, MapEachCharacterAndKeepOtherBytes) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"WWW.Example.COM.", "www.example.com.", "WWW.EXAMPLE.COM."},
      {"\u00C9cole", "\u00E9cole", "\u00C9COLE"},
      // The length in bytes may change: İ (2 bytes) lowers to i, ſ raises to S.
      {"\u0130stanbul", "istanbul", "\u0130STANBUL"},
      {"\u017Fun", "\u017Fun", "SUN"},
      {"\u0131", "\u0131", "I"},
      {"\u212A", "k", "\u212A"},
      {"\u00DF", "\u00DF", "\u00DF"},
      {"\u1E9E", "\u00DF", "\u1E9E"},
      {"\u03C2\u03A3", "\u03C2\u03C3", "\u03A3\u03A3"},
      {"\u01C5", "\u01C6", "\u01C4"},
      {"\u13A0\uAB70", "\uAB70\uAB70", "\u13A0\u13A0"},
      {"\U00010400\U00010428", "\U00010428\U00010428", "\U00010400\U00010400"},
      {"A\xFF" "b\xC3", "a\xFF" "b\xC3", "A\xFF" "B\xC3"},
      {"\xED\xA0\x80" "a", "\xED\xA0\x80" "a", "\xED\xA0\x80" "A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << testing::PrintToString(c.in);
    EXPECT_EQ(ToUpper(c.in), c.upper) << testing::PrintToString(c.in);
  }
}

TEST(TrimSpace, RemovesTheLibrarySpacesAndNelAndNoBreakSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" a b\n", "a b"},
      {"\u0085x\u00A0", "x"},
      {"\u3000\u1680x\u2000\u200A\u2028\u2029\u205F", "x"},
      // Other no-break spaces and the separators the C library leaves out stay.
      {"\u2007x\u202F", "\u2007x\u202F"},
      {"\u200Bx", "\u200Bx"},
      // A lone byte is not a space, even A0 or 85; nor is a cut sequence.
      {"\xA0x\x85", "\xA0x\x85"},
      {" x\xC2", "x\xC2"},
      {"x\xE3\x80 ", "x\xE3\x80"},
      {" \xE3\x80\x80\xE3\x80\x80 ", ""},
      // Continuation bytes before a space at the end are not part of it.
      {"x\x80\xC2\xA0", "x\x80"},
      {"x\xE2\x80\x80\x80", "x\xE2\x80\x80\x80"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(c.in);
}

// ---- against the C library ----
// The tables are the C library's C.UTF-8 locale written down. These tests
// read the locale itself and compare every code point, and the string
// functions against the code that used the locale directly.

// The text functions as they were written over the C library's locale.
class Glibc {
 public:
  explicit Glibc(locale_t loc) : loc_(loc) {}

  struct Rune {
    int64_t code;  // -1 for a byte that starts no sequence
    size_t offset, width;
  };

  // mbrtowc needs the locale installed on the thread (the fixture does).
  std::vector<Rune> Runes(std::string_view s) const {
    std::vector<Rune> out;
    for (size_t i = 0; i < s.size();) {
      const auto ascii = static_cast<unsigned char>(s[i]);
      if (ascii < 0x80) {
        out.push_back({ascii, i, 1});
        ++i;
        continue;
      }
      wchar_t wc = 0;
      std::mbstate_t state{};
      const size_t n = std::mbrtowc(&wc, s.data() + i, s.size() - i, &state);
      if (n == 0 || n > s.size() - i) {
        out.push_back({-1, i, 1});
        ++i;
        continue;
      }
      out.push_back({static_cast<int64_t>(static_cast<wint_t>(wc)), i, n});
      i += n;
    }
    return out;
  }

  bool IsSpace(const Rune& r) const {
    return r.code >= 0 && (r.code == 0x85 || r.code == 0xA0 ||
                           iswspace_l(static_cast<wint_t>(r.code), loc_) != 0);
  }

  std::string_view TrimSpace(std::string_view s) const {
    const std::vector<Rune> rs = Runes(s);
    size_t first = 0, last = rs.size();
    while (first < last && IsSpace(rs[first])) ++first;
    while (last > first && IsSpace(rs[last - 1])) --last;
    if (first == last) return {};
    const size_t begin = rs[first].offset;
    return s.substr(begin, rs[last - 1].offset + rs[last - 1].width - begin);
  }

  std::string Map(std::string_view s, wint_t (*map)(wint_t, locale_t)) const {
    std::string out;
    for (const Rune& r : Runes(s)) {
      if (r.code < 0) {
        out += s[r.offset];
        continue;
      }
      const wint_t mapped = map(static_cast<wint_t>(r.code), loc_);
      if (mapped == static_cast<wint_t>(r.code)) {
        out += s.substr(r.offset, r.width);
        continue;
      }
      char buf[MB_LEN_MAX];
      std::mbstate_t state{};
      const size_t n = std::wcrtomb(buf, static_cast<wchar_t>(mapped), &state);
      if (n != static_cast<size_t>(-1)) out.append(buf, n);
    }
    return out;
  }

  bool EqualFold(std::string_view a, std::string_view b) const {
    const std::vector<Rune> ra = Runes(a), rb = Runes(b);
    if (ra.size() != rb.size()) return false;
    for (size_t i = 0; i < ra.size(); ++i) {
      const Rune &x = ra[i], &y = rb[i];
      if (x.code < 0 || y.code < 0) {
        if ((x.code < 0) != (y.code < 0) || a[x.offset] != b[y.offset]) return false;
        continue;
      }
      const auto cx = static_cast<wint_t>(x.code), cy = static_cast<wint_t>(y.code);
      if (cx == cy || towlower_l(cx, loc_) == towlower_l(cy, loc_) ||
          towupper_l(cx, loc_) == towupper_l(cy, loc_))
        continue;
      return false;
    }
    return true;
  }

 private:
  locale_t loc_;
};

class AgainstCLibrary : public testing::Test {
 protected:
  void SetUp() override {
    loc_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    ASSERT_NE(loc_, locale_t(nullptr))
        << "this machine has no C.UTF-8 locale (Debian's libc-bin ships it), so the "
           "compiled-in tables cannot be compared with the C library";
    old_ = uselocale(loc_);
  }
  void TearDown() override {
    if (loc_ == locale_t(nullptr)) return;
    uselocale(old_);
    freelocale(loc_);
  }

  locale_t loc_ = locale_t(nullptr);
  locale_t old_ = locale_t(nullptr);
};

constexpr char32_t kLastCode = 0x10FFFF;

TEST_F(AgainstCLibrary, EveryCodePointMapsAndClassifiesAlike) {
  int mismatches = 0;
  for (char32_t c = 0; c <= kLastCode + 1; ++c) {
    const auto w = static_cast<wint_t>(c);
    const bool same = ToLowerRune(c) == towlower_l(w, loc_) &&
                      ToUpperRune(c) == towupper_l(w, loc_) &&
                      IsSpaceRune(c) == (iswspace_l(w, loc_) != 0) &&
                      IsPrintRune(c) == (iswprint_l(w, loc_) != 0);
    if (!same && ++mismatches <= 10) ADD_FAILURE() << "differs from the C library at U+" << std::hex
                                                   << static_cast<uint32_t>(c);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_F(AgainstCLibrary, EveryCodePointEncodesAndDecodesAlike) {
  int mismatches = 0;
  for (char32_t c = 0; c <= kLastCode; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char buf[MB_LEN_MAX];
    std::mbstate_t state{};
    const size_t n = std::wcrtomb(buf, static_cast<wchar_t>(c), &state);
    const std::string ours = utf8(c);
    const Rune back = DecodeRune(ours);
    const bool same = n != static_cast<size_t>(-1) && ours == std::string_view(buf, n) &&
                      back.code == static_cast<int32_t>(c) && back.width == n;
    if (!same && ++mismatches <= 10) ADD_FAILURE() << "encodes otherwise at U+" << std::hex
                                                   << static_cast<uint32_t>(c);
  }
  EXPECT_EQ(mismatches, 0);
}

// Byte sequences around every edge of the encoding: lead bytes of each
// length, continuation bytes at their ends, overlong forms, surrogates, the
// end of Unicode, the old five- and six-byte forms. After a lead byte of
// three or more bytes, every second byte or only the telling ones.
std::vector<std::string> edgeSequences(bool everySecondByte) {
  const std::vector<int> tails = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  std::vector<int> every(256);
  for (int b = 0; b < 256; ++b) every[b] = b;
  std::vector<std::string> out;
  for (int a = 0x80; a <= 0xFF; ++a) {
    const std::string lead(1, static_cast<char>(a));
    out.push_back(lead);
    for (int b : a < 0xE0 || everySecondByte ? every : tails) {
      const std::string two = lead + static_cast<char>(b);
      out.push_back(two);
      if (a < 0xE0) continue;
      for (int c : tails) {
        const std::string three = two + static_cast<char>(c);
        out.push_back(three);
        if (a < 0xF0) continue;
        for (int d : tails) {
          out.push_back(three + static_cast<char>(d));
          if (a >= 0xF8) out.push_back(three + static_cast<char>(d) + "\x80\x80");
        }
      }
    }
  }
  return out;
}

TEST_F(AgainstCLibrary, EdgeSequencesDecodeAlike) {
  const Glibc glibc(loc_);
  int mismatches = 0;
  auto check = [&](const std::string& s) {
    const Glibc::Rune want = glibc.Runes(s)[0];
    const Rune got = DecodeRune(s);
    // The C library still reads the old forms past U+10FFFF; they are no
    // text, and as separate bytes they compare and map as they did.
    const bool same = want.code > static_cast<int64_t>(kLastCode)
                          ? got.code == -1 && got.width == 1
                          : got.code == want.code && got.width == want.width;
    if (!same && ++mismatches <= 10)
      ADD_FAILURE() << "decodes otherwise: " << testing::PrintToString(s);
  };
  for (const std::string& s : edgeSequences(true)) check(s);
  // Every three-byte sequence, all of them.
  for (int a = 0xE0; a <= 0xEF; ++a)
    for (int b = 0; b <= 0xFF; ++b)
      for (int c = 0; c <= 0xFF; ++c)
        check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
  EXPECT_EQ(mismatches, 0);
}

TEST_F(AgainstCLibrary, StringFunctionsGiveWhatTheLocaleGave) {
  const Glibc glibc(loc_);
  int mismatches = 0;
  auto check = [&](const std::string& a, const std::string& b) {
    const bool same = ToLower(a) == glibc.Map(a, towlower_l) &&
                      ToUpper(a) == glibc.Map(a, towupper_l) &&
                      TrimSpace(a) == glibc.TrimSpace(a) &&
                      EqualFold(a, b) == glibc.EqualFold(a, b);
    if (!same && ++mismatches <= 10)
      ADD_FAILURE() << "differs: " << testing::PrintToString(a) << " "
                    << testing::PrintToString(b);
  };
  // Every code point, in runs of 64 between spaces, against its capitals.
  for (char32_t first = 0; first <= kLastCode; first += 64) {
    std::string run = "\u00A0", upper = "\u0085";
    for (char32_t c = first; c < first + 64; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      run += utf8(c);
      upper += utf8(ToUpperRune(c));
    }
    check(run + "\u3000", upper);
  }
  // Edge sequences among spaces and letters, against their neighbours.
  const std::vector<std::string> edges = edgeSequences(false);
  for (size_t i = 0; i < edges.size(); ++i) {
    const std::string& s = edges[i];
    const std::string& next = edges[(i + 1) % edges.size()];
    check(" \u00A0" + s + "\u3000", "\u0085" + s);
    check("A" + s + "\u00C9" + s, "a" + s + "\u00E9" + next);
    check(s + "\u0085", next + "\xC2");
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace common
