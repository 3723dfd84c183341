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
