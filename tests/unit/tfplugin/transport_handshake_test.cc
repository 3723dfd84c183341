/*
 * Checks the plugin-side handshake helpers one at a time: the magic cookie gate, choosing protocol
 * 6 from the versions the host offers, unpadded base64 for the certificate field, the six-field
 * handshake line and the debug reattach text. Each test feeds fixed inputs and compares the exact
 * output, or looks for a phrase in the error text. The tests are therefore tied to the wording of
 * those errors as well as to the values.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tfplugin/handshake.h"

namespace tfplugin::transport {
namespace {

TEST(MagicCookie, OnlyTheHostsCookiePasses) {
  EXPECT_EQ(CheckMagicCookie(std::string(kMagicCookieValue)), nullptr);
  // An unset cookie, an empty one, the right value with a trailing space and any other value all
  // fail, so the comparison is exact and nothing is trimmed.
  for (const std::optional<std::string>& cookie :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(std::string(kMagicCookieValue) + " "),
        std::optional<std::string>("d602bf8f")}) {
    common::Error err = CheckMagicCookie(cookie);
    ASSERT_NE(err, nullptr) << cookie.value_or("<unset>");
    EXPECT_NE(err->Text().find("not meant to be run directly"), std::string::npos);
  }
}

TEST(ProtocolVersion, PicksSixOrRefuses) {
  // The list is split on commas and the spaces around each entry are ignored, so "56" and "16" do
  // not count as containing 6. An empty offer is accepted as 6.
  struct Case {
    const char* offered;
    bool ok;
  } cases[] = {
      {"5,6", true}, {"6", true}, {"6,5", true}, {" 5 , 6 ", true}, {"", true},
      {"5", false},  {"56", false}, {"5,7", false}, {"16", false},
  };
  for (const Case& c : cases) {
    auto got = PickProtocolVersion(c.offered);
    ASSERT_EQ(got.has_value(), c.ok) << "offered: \"" << c.offered << "\"";
    if (c.ok) {
      EXPECT_EQ(*got, 6);
    } else {
      EXPECT_NE(got.error()->Text().find("only version 6"), std::string::npos);
    }
  }
}

// Three input bytes give four characters, and shorter tails are not padded with '='. For example,
// one byte "f" gives "Zg" and two zero bytes give 16 zero bits, which come out as "AAA".
TEST(Base64NoPad, StandardAlphabetWithoutPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},  // the two alphabet-specific characters
      {std::string("\0\0", 2), "AAA"},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64NoPad(c.in), c.out) << c.out;
}

// The fields in order are 1, protocol 6, the network "unix", the socket address, "grpc" and the
// certificate.
TEST(HandshakeLine, SixFieldsOnOneLine) {
  EXPECT_EQ(HandshakeLine("/tmp/plugin-x/plugin.sock", "MIIB"),
            "1|6|unix|/tmp/plugin-x/plugin.sock|grpc|MIIB\n");
  // Without AutoMTLS the certificate field stays, empty.
  EXPECT_EQ(HandshakeLine("/s", ""), "1|6|unix|/s|grpc|\n");
}

// The test cuts out the text between the tab-prefixed marker and the closing quote and newline,
// then parses it as JSON. It expects the same entry under each address. The socket path holds a
// space and double quotes, which checks that the JSON escaping survives inside the single-quoted
// value.
TEST(DebugAttachText, CarriesReattachJsonForTheHostUnderEachAddress) {
  std::string text = DebugAttachText(
      {"registry.terraform.io/valtorra/valtorra", "registry.opentofu.org/valtorra/valtorra"}, 4242,
      "/tmp/a \"b\"/plugin.sock");
  const std::string prefix = "\tTF_REATTACH_PROVIDERS='";
  size_t start = text.find(prefix);
  ASSERT_NE(start, std::string::npos) << text;
  start += prefix.size();
  size_t end = text.find("'\n", start);
  ASSERT_NE(end, std::string::npos);
  auto json = nlohmann::json::parse(text.substr(start, end - start));
  auto entry = nlohmann::json::parse(R"({
      "Protocol":"grpc","ProtocolVersion":6,"Pid":4242,"Test":true,
      "Addr":{"Network":"unix","String":"/tmp/a \"b\"/plugin.sock"}})");
  EXPECT_EQ(json, (nlohmann::json{{"registry.terraform.io/valtorra/valtorra", entry},
                                  {"registry.opentofu.org/valtorra/valtorra", entry}}));
  // rfind with position 0 only matches at the start, so this checks that the text begins with that
  // phrase.
  EXPECT_EQ(text.rfind("Provider started.", 0), 0u);
}

}  // namespace
}  // namespace tfplugin::transport
