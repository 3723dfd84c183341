// The provider cross-built for linux_arm64, run on this machine under qemu's user-mode
// emulator: a static PIE for AArch64 that completes a host's handshake when started as hosts
// start it, and in debug mode serves a host through a whole apply, plan and destroy.
#include <elf.h>
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using nlohmann::json;

class Arm64Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (e2e::Arm64ProviderBinary().empty()) {
      GTEST_SKIP() << "no linux_arm64 build requested: configure this build with "
                      "-DVALTORRA_ARM64_BUILD=<directory of make build-arm64> (make test does)";
    }
  }

  // The arm64 provider with `args`, behind what runs it on this machine.
  static std::vector<std::string> Command(const std::vector<std::string>& args = {}) {
    std::vector<std::string> command = e2e::Arm64Launcher();
    command.push_back(e2e::Arm64ProviderBinary());
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }

  // The records of example.com's zone in the emulator with this type and value.
  static json Records(const e2e::Emulator& emu, const std::string& type, const std::string& value) {
    json out = json::array();
    for (const json& r : emu.ZoneRecords("example.com"))
      if (r["type"] == type && r["value"] == value) out.push_back(r);
    return out;
  }
};

TEST_F(Arm64Test, IsAStaticPIEForAArch64) {
  EXPECT_TRUE(e2e::IsStaticPIE(e2e::Arm64ProviderBinary(), EM_AARCH64));
}

TEST_F(Arm64Test, StartedByAHostItCompletesTheHandshake) {
  e2e::Workspace ws;
  EXPECT_TRUE(e2e::HandshakesWithAHost(Command(), ws.Dir()));
}

TEST_F(Arm64Test, InDebugModeAHostAppliesPlansNoChangesAndDestroys) {
  e2e::Emulator emu;
  e2e::Workspace ws;
  // Only this process knows the emulator and the key: a provider the host started on its own
  // would have neither.
  e2e::ProviderProcess p(Command({"-debug"}),
                         {"VALTORRA_API_URL=" + emu.URL(), "VALTORRA_API_KEY=" + e2e::DefaultKey()},
                         ws.Dir());
  const std::string reattach = p.ReattachProviders(60);
  ASSERT_FALSE(reattach.empty()) << p.Out() << p.Err();
  ws.SetEnv("TF_REATTACH_PROVIDERS", reattach);
  ws.Write("main.tf", e2e::ProviderBlock("") +
                          "resource \"valtorra_dns_record\" \"www\" {\n"
                          "  domain = \"example.com\"\n"
                          "  name   = \"www\"\n"
                          "  type   = \"A\"\n"
                          "  value  = \"198.51.100.64\"\n"
                          "}\n");
  ws.Init();

  auto r = ws.Tofu({"apply", "-auto-approve", "-input=false", "-no-color"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << p.Err();
  EXPECT_EQ(Records(emu, "A", "198.51.100.64").size(), 1u);
  EXPECT_TRUE(ws.PlansNoChanges());

  r = ws.Tofu({"destroy", "-auto-approve", "-input=false", "-no-color"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << p.Err();
  EXPECT_EQ(Records(emu, "A", "198.51.100.64"), json::array());

  kill(p.Pid(), SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Err();
}

}  // namespace
