// sameRecordName, sameRecordValue and apiValue, which decide whether the zone's record
// is the configured one and whether a plan keeps the state's spelling.
//
// Input: type, domain and a, each ended by a backslash and another character
// (a doubled backslash is one), then b. Both comparisons must
// be reflexive and symmetric, a NUL byte counts, the spellings the API writes alike must
// compare equal, values compare equal only when the API writes them alike, and the API's
// own spelling of a value is its own spelling again.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/resource_dns_record.h"
#include "tests/fuzz/fuzz.h"

namespace {

using provider::apiValue;
using provider::sameRecordName;
using provider::sameRecordValue;

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool AlnumAt(std::string_view s, size_t i) {
  const char c = s[i];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits, '-' and inner dots: a plain relative name.
bool PlainName(std::string_view s) {
  if (s.empty() || !AlnumAt(s, 0) || !AlnumAt(s, s.size() - 1)) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (!AlnumAt(s, i) && s[i] != '-' && s[i] != '.') return false;
  return true;
}

std::string Show(std::string_view type, std::string_view domain, std::string_view a, std::string_view b) {
  return "type \"" + std::string(type) + "\" domain \"" + std::string(domain) + "\" a \"" + std::string(a) +
         "\" b \"" + std::string(b) + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string type_text = in.ConsumeRandomLengthString(), domain_text = in.ConsumeRandomLengthString(),
                    a_text = in.ConsumeRandomLengthString(), b_text = in.ConsumeRemainingBytesAsString();
  const std::string_view type = type_text, domain = domain_text, a = a_text, b = b_text;
  auto what = [&] { return Show(type, domain, a, b); };

  // Names.
  const bool name_ab = sameRecordName(a, b, domain);
  fuzz::Check(name_ab == sameRecordName(b, a, domain),
              [&] { return "sameRecordName is not symmetric: " + what(); });
  fuzz::Check(sameRecordName(a, a, domain), [&] { return "sameRecordName is not reflexive: " + what(); });
  fuzz::Check(sameRecordName(a, AsciiUpper(a), domain),
              [&] { return "a name differs from its capitals: " + what(); });
  if (!a.empty() && AlnumAt(a, a.size() - 1))
    fuzz::Check(sameRecordName(a, std::string(a) + ".", domain), [&] { return "a final dot counts: " + what(); });
  if (PlainName(a) && PlainName(domain)) {
    const std::string rel = AsciiLower(a), zone = AsciiLower(domain);
    const std::string full = std::string(a) + "." + std::string(domain);
    if (rel != zone && !rel.ends_with("." + zone)) {
      fuzz::Check(sameRecordName(a, full, domain),
                  [&] { return "a relative name differs from its full form: " + what(); });
      fuzz::Check(sameRecordName(a, full + ".", domain),
                  [&] { return "a relative name differs from its full form: " + what(); });
    }
    fuzz::Check(sameRecordName("@", domain, domain) && sameRecordName("", std::string(domain) + ".", domain),
                [&] { return "the zone's own names differ: " + what(); });
  }

  // Values.
  const bool value_ab = sameRecordValue(type, a, b);
  fuzz::Check(value_ab == sameRecordValue(type, b, a),
              [&] { return "sameRecordValue is not symmetric: " + what(); });
  fuzz::Check(sameRecordValue(type, a, a), [&] { return "sameRecordValue is not reflexive: " + what(); });
  // A NUL byte is as much part of a value as any other (C string functions must not cut it off).
  if (a.find('\0') != std::string_view::npos && b.find('\0') == std::string_view::npos)
    fuzz::Check(!value_ab, [&] { return "a value differs from another only after a NUL byte: " + what(); });

  // Types in other scripts may fold to these letters; only ASCII ones are checked.
  for (char c : type)
    if (static_cast<unsigned char>(c) >= 0x80) return 0;
  const std::string t = AsciiUpper(type);
  const auto spelled = apiValue(t, a);
  if (value_ab && a != b)
    fuzz::Check(spelled && spelled == apiValue(t, b),
                [&] { return "values the API writes differently compare equal: " + what(); });
  if (!spelled) return 0;
  fuzz::Check(apiValue(t, *spelled) == spelled,
              [&] { return "the API's spelling is not its own spelling again: " + what(); });
  fuzz::Check(sameRecordValue(type, a, *spelled),
              [&] { return "a value differs from the API's spelling of it: " + what(); });
  if (t != "TXT")
    fuzz::Check(sameRecordValue(type, a, " " + std::string(a) + "\t"),
                [&] { return "surrounding white space counts: " + what(); });
  if (t == "TXT") {
    if (!(a.size() >= 2 && a.front() == '"' && a.back() == '"'))
      fuzz::Check(sameRecordValue(type, a, "\"" + std::string(a) + "\""),
                  [&] { return "quotes around TXT count: " + what(); });
  } else if (t == "MX" || t == "NS" || t == "CNAME" || t == "SRV") {
    fuzz::Check(sameRecordValue(type, a, AsciiUpper(a)),
                [&] { return "a host name differs from its capitals: " + what(); });
    // The dot goes right after the name: after trailing white space it would be another text.
    if (t != "SRV" && !a.empty() && AlnumAt(a, a.size() - 1))
      fuzz::Check(sameRecordValue(type, a, std::string(a) + "."),
                  [&] { return "a host's final dot counts: " + what(); });
  }
  return 0;
}
