// Text that is not UTF-8 where the serving layer meets it: a msgpack string
// from the host holds any bytes, and whatever a diagnostic quotes of it must
// still reach the host as UTF-8, which protobuf strings have to be.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tfplugin/codec.h"
#include "tfplugin/server.h"
#include "tfplugin/tfplugin.h"

namespace tfplugin {
namespace {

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

TEST(ValidUTF8, ADiagnosticQuotingAStringFromTheHostReachesItAsUTF8) {
  // A msgpack string of the bytes "caf\xe9" (fixstr of 4), as a host could send it.
  const Type type = Type::Object({{"name", Type::String()}});
  const std::string msgpack = std::string("\x81\xa4name\xa4" "caf\xe9", 11);
  auto decoded = codec::DecodeMsgpack(msgpack, type);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  ASSERT_NE(decoded->Get("name"), nullptr);
  const std::string name = decoded->Get("name")->AsString();
  ASSERT_EQ(name, "caf\xe9");

  Diagnostics diags;
  diags.AddAttributeError("name", "Bad name " + name, "The name " + name + ".");
  google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic> out;
  DiagnosticsToProto(diags, &out);
  ASSERT_EQ(out.size(), 1);
  EXPECT_EQ(out[0].summary(), "Bad name caf" + kFFFD);
  EXPECT_EQ(out[0].detail(), "The name caf" + kFFFD + ".");

  // What the host parses: the answer's bytes come back whole.
  tfplugin6::Diagnostic back;
  ASSERT_TRUE(back.ParseFromString(out[0].SerializeAsString()));
  EXPECT_EQ(back.detail(), out[0].detail());
}

}  // namespace
}  // namespace tfplugin
