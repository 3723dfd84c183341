// The provider binary as a person meets it: run by hand it explains itself, in
// debug mode a host attaches to it through TF_REATTACH_PROVIDERS, started by a host it
// completes the handshake, and it needs no file of the system it runs on but the ones a
// user provides.
#include <elf.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "tfplugin/handshake.h"

namespace {

using nlohmann::json;

// The machine this build's programs are for.
#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#endif

// Released, it runs on any x86-64 Linux: with another C library than the build machine's
// (an older glibc, musl) or none at all.
TEST(ProviderBinaryTest, IsAStaticPIE) {
  EXPECT_TRUE(e2e::IsStaticPIE(e2e::ProviderBinary(), kMachine));
}

// Hardened as Debian builds the libraries it links: relocations read-only once the start has
// applied them, a stack that runs no code, stack canaries. glibc brings __stack_chk_fail in
// any case, so our own objects tell whether our code has canaries and fortified calls.
TEST(ProviderBinaryTest, IsHardenedAndOurCodeHasCanariesAndFortifiedCalls) {
  EXPECT_TRUE(e2e::IsHardened(e2e::ProviderBinary()));
  const e2e::ElfFacts binary = e2e::ReadElf(e2e::ProviderBinary());
  ASSERT_EQ(binary.error, "");
  EXPECT_TRUE(binary.symbols.contains("__stack_chk_fail"));

  const std::filesystem::path build = e2e::ProviderBinary().parent_path();
  std::vector<std::string> unprotected;
  size_t objects = 0, fortified = 0;
  for (const char* dir : {"common", "tfplugin", "internal"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(build / dir)) {
      if (e.path().extension() != ".o") continue;
      const e2e::ElfFacts o = e2e::ReadElf(e.path());
      ASSERT_EQ(o.error, "") << e.path();
      ++objects;
      if (!o.symbols.contains("__stack_chk_fail")) {
        unprotected.push_back(e.path().lexically_relative(build).string());
      }
      // __memcpy_chk, __snprintf_chk, __fprintf_chk...: glibc's checking twins.
      if (std::any_of(o.symbols.begin(), o.symbols.end(), [](const std::string& s) {
            return s.starts_with("__") && s.ends_with("_chk") && s != "__stack_chk_fail";
          })) {
        ++fortified;
      }
    }
  }
  ASSERT_GT(objects, 20u);
  // A few small sources have no function with a buffer on its stack.
  EXPECT_LE(unprotected.size(), objects / 10) << ::testing::PrintToString(unprotected);
  EXPECT_GT(fortified, 0u);
}

// Started by a host, it answers over the socket its handshake line names, with mutual TLS.
TEST(ProviderBinaryTest, StartedByAHostItCompletesTheHandshake) {
  e2e::Workspace ws;
  EXPECT_TRUE(e2e::HandshakesWithAHost({e2e::ProviderBinary()}, ws.Dir()));
}

TEST(ProviderBinaryTest, RunByHandItSaysItIsAPluginAndExits) {
  e2e::Workspace ws;
  e2e::ProviderProcess p({e2e::ProviderBinary()}, {"TF_PLUGIN_MAGIC_COOKIE="}, ws.Dir());
  EXPECT_NE(p.Wait(), 0);
  EXPECT_EQ(p.Out(), "");  // stdout is the host's channel: nothing but the handshake
  std::string err = p.Err();
  EXPECT_NE(err.find("plugin"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(ProviderBinaryTest, UnknownFlagPrintsUsageAndExitsTwo) {
  e2e::Workspace ws;
  e2e::ProviderProcess p({e2e::ProviderBinary(), "-verbose"}, {}, ws.Dir());
  EXPECT_EQ(p.Wait(), 2);
  std::string err = p.Err();
  EXPECT_NE(err.find("flag provided but not defined: -verbose"), std::string::npos) << err;
  EXPECT_NE(err.find("-debug"), std::string::npos) << err;
}

TEST(ProviderBinaryTest, DebugModeLetsTheHostAttach) {
  e2e::Emulator emu;
  e2e::Workspace ws;
  e2e::ProviderProcess p({e2e::ProviderBinary(), "-debug"},
                         {"VALTORRA_API_URL=" + emu.URL(), "VALTORRA_API_KEY=vt_live_demo"},
                         ws.Dir());
  const std::string reattach = p.ReattachProviders();
  ASSERT_FALSE(reattach.empty()) << p.Out() << p.Err();
  json attach = json::parse(reattach, nullptr, false);
  ASSERT_TRUE(attach.contains(e2e::ProviderAddress())) << reattach;
  EXPECT_EQ(attach[e2e::ProviderAddress()]["ProtocolVersion"], 6);

  ws.Write("main.tf", e2e::ProviderBlock("") + "data \"valtorra_servers\" \"all\" {}\n");
  ws.SetEnv("TF_REATTACH_PROVIDERS", reattach);
  auto r = ws.Tofu({"plan", "-input=false", "-no-color"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The plan was served by the process we started: it read the servers with its own key.
  bool listed = false;
  for (const auto& req : emu.Requests()) {
    if (req.value("path", "") == "/v1/servers") listed = true;
  }
  EXPECT_TRUE(listed);

  kill(p.Pid(), SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// Ended by a signal, it takes its socket and the socket's folder with it: SIGTERM when a host
// started it (which turns a Ctrl-C into a stop through the protocol), SIGINT too in debug mode.
TEST(ProviderBinaryTest, StopSignalsRemoveTheSocketFolder) {
  namespace fs = std::filesystem;
  namespace transport = tfplugin::transport;
  struct Case {
    const char* name;
    bool debug;
    int signal;
  } cases[] = {
      {"SIGTERM, started by a host", false, SIGTERM},
      {"SIGTERM in debug mode", true, SIGTERM},
      {"SIGINT in debug mode", true, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace ws;
    e2e::TempDir sockets("sockets-");
    std::vector<std::string> command = {e2e::ProviderBinary()};
    std::vector<std::string> env = {"PLUGIN_UNIX_SOCKET_DIR=" + sockets.Path().string()};
    if (c.debug) {
      command.push_back("-debug");
    } else {
      env.push_back(std::string(transport::kMagicCookieKey) + "=" +
                    std::string(transport::kMagicCookieValue));
      env.push_back("PLUGIN_PROTOCOL_VERSIONS=5,6");
    }
    e2e::ProviderProcess p(command, env, ws.Dir());
    const std::string printed = c.debug ? p.ReattachProviders() : p.HandshakeLine();
    ASSERT_FALSE(printed.empty()) << p.Out() << p.Err();
    const std::vector<fs::path> folders(fs::directory_iterator(sockets.Path()),
                                        fs::directory_iterator{});
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(fs::is_socket(folders[0] / "plugin.sock"));
    EXPECT_NE(printed.find((folders[0] / "plugin.sock").string()), std::string::npos) << printed;

    ASSERT_EQ(kill(p.Pid(), c.signal), 0);
    EXPECT_EQ(p.Wait(), 0) << p.Err();
    EXPECT_TRUE(fs::is_empty(sockets.Path())) << folders[0];
  }
}

}  // namespace
