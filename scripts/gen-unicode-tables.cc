// Writes common/unicode_tables.inc: the C library's simple case mappings,
// space class and printable class, read from this machine's C.UTF-8 locale
// over every code point. The provider carries the tables so that it needs no
// locale files at run time and keeps the results the C library gave.
// Run through scripts/gen-unicode-tables.sh.
#include <gnu/libc-version.h>
#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr uint32_t kLastCode = 0x10FFFF;

struct CaseRange {
  uint32_t first, last;
  int32_t delta;
  uint32_t stride;
};

// Every code point the map moves, as runs of one delta at one stride (1 for
// blocks such as A-Z, 2 for alternating capital and small letters).
std::vector<CaseRange> caseRanges(locale_t loc, wint_t (*map)(wint_t, locale_t)) {
  std::vector<CaseRange> out;
  for (uint32_t c = 0; c <= kLastCode; ++c) {
    const auto to = static_cast<uint32_t>(map(c, loc));
    if (to == c) continue;
    const int32_t delta = static_cast<int32_t>(to) - static_cast<int32_t>(c);
    if (!out.empty()) {
      CaseRange& r = out.back();
      if (r.delta == delta && r.first == r.last && c - r.last <= 2) {
        r.stride = c - r.last;
        r.last = c;
        continue;
      }
      if (r.delta == delta && r.first != r.last && c - r.last == r.stride) {
        r.last = c;
        continue;
      }
    }
    out.push_back({c, c, delta, 1});
  }
  return out;
}

struct Range {
  uint32_t first, last;
};

std::vector<Range> classRanges(locale_t loc, int (*is)(wint_t, locale_t)) {
  std::vector<Range> out;
  for (uint32_t c = 0; c <= kLastCode; ++c) {
    if (is(c, loc) == 0) continue;
    if (!out.empty() && out.back().last + 1 == c) {
      out.back().last = c;
    } else {
      out.push_back({c, c});
    }
  }
  return out;
}

void printCase(const char* name, const std::vector<CaseRange>& ranges) {
  std::printf("inline constexpr CaseRange %s[] = {\n", name);
  for (const CaseRange& r : ranges)
    std::printf("    {0x%04X, 0x%04X, %d, %u},\n", r.first, r.last, r.delta, r.stride);
  std::printf("};\n\n");
}

void printClass(const char* name, const std::vector<Range>& ranges) {
  std::printf("inline constexpr Range %s[] = {\n", name);
  for (const Range& r : ranges) std::printf("    {0x%04X, 0x%04X},\n", r.first, r.last);
  std::printf("};\n\n");
}

}  // namespace

int main() {
  const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  if (loc == locale_t(nullptr)) {
    std::fprintf(stderr, "gen-unicode-tables: this machine has no C.UTF-8 locale\n");
    return 1;
  }
  std::printf(
      "// Generated from the C.UTF-8 locale of GNU C Library %s by\n"
      "// scripts/gen-unicode-tables.sh; do not edit. To regenerate, run that script\n"
      "// (it rewrites this file) and commit the result.\n"
      "//\n"
      "// CaseRange {first, last, delta, stride}: every stride-th code point from\n"
      "// first to last maps to itself plus delta. Range {first, last}: the code\n"
      "// points of the class. Both sorted, not overlapping.\n\n",
      gnu_get_libc_version());
  printCase("kToLower", caseRanges(loc, towlower_l));
  printCase("kToUpper", caseRanges(loc, towupper_l));
  printClass("kSpace", classRanges(loc, iswspace_l));
  printClass("kPrint", classRanges(loc, iswprint_l));
  freelocale(loc);
  return 0;
}
