#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(JSONString, EscapesWhatJSONAsksAndKeepsTheRestAsUTF8) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"two\nlines\r\n", "\"two\\nlines\\r\\n\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
      {"\x1b[31m\x7f", "\"\\u001b[31m\x7f\""},
      {"/tmp/plugin123", "\"/tmp/plugin123\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad \xFF byte", "\"bad \\ufffd byte\""},
      {"cut \xE2\x82", "\"cut \\ufffd\\ufffd\""},
      {"overlong \xC0\xAF", "\"overlong \\ufffd\\ufffd\""},
      {"surrogate \xED\xA0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JSONString(c.in), c.want) << c.in;
    std::string appended = "x";
    AppendJSONString(appended, c.in);
    EXPECT_EQ(appended, "x" + c.want) << c.in;
  }
}

}  // namespace
}  // namespace common
