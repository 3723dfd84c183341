// What a user sees of the API client's transport.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using nlohmann::json;

class ClientTransportTest : public e2e::Scenario {};

// A key read with file() keeps the file's last line break, which no request header can carry:
// the key check fails with an error that says so, and nothing reaches the API.
TEST_F(ClientTransportTest, KeyWithALineBreakIsRefusedBeforeAnyRequest) {
  ws_.Write("key.txt", "vt_live_demo\n");
  Configure("data \"valtorra_servers\" \"all\" {}\n", "${file(\"key.txt\")}");
  ClearLog();

  const e2e::RunResult r = Plan();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(e2e::Summaries(r, "error"), std::vector<std::string>{"Could not check the API key"})
      << r.out;
  const json* d = r.FindDiagnostic("Could not check the API key");
  ASSERT_NE(d, nullptr) << r.out << r.err;
  EXPECT_EQ((*d)["detail"],
            "Valtorra API: the API key holds a line break or a NUL byte, which a request header "
            "cannot carry, so nothing was sent (a key read from a file keeps the file's last line "
            "break)");
  EXPECT_EQ(emu_.Requests().size(), 0u) << emu_.Requests().dump(2);
}

}  // namespace
