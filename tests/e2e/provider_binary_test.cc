// The provider binary as a person meets it: run by hand it explains itself, and in
// debug mode a host attaches to it through TF_REATTACH_PROVIDERS.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using nlohmann::json;

struct Child {
  pid_t pid = -1;
  e2e::fs::path out, err;
};

// Starts the provider with the given environment entries added to ours.
Child StartProvider(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const e2e::fs::path& dir) {
  Child c{-1, dir / "provider.out", dir / "provider.err"};
  std::string bin = e2e::ProviderBinary().string();
  c.pid = fork();
  if (c.pid == 0) {
    for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
    if (!freopen("/dev/null", "r", stdin) || !freopen(c.out.c_str(), "w", stdout) ||
        !freopen(c.err.c_str(), "w", stderr)) {
      _exit(127);
    }
    std::vector<char*> argv = {bin.data()};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  return c;
}

std::string Slurp(const e2e::fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ProviderBinaryTest, RunByHandItSaysItIsAPluginAndExits) {
  e2e::Workspace ws;
  auto c = StartProvider({}, {"TF_PLUGIN_MAGIC_COOKIE="}, ws.Dir());
  EXPECT_NE(WaitExit(c.pid), 0);
  EXPECT_EQ(Slurp(c.out), "");  // stdout is the host's channel: nothing but the handshake
  std::string err = Slurp(c.err);
  EXPECT_NE(err.find("plugin"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(ProviderBinaryTest, UnknownFlagPrintsUsageAndExitsTwo) {
  e2e::Workspace ws;
  auto c = StartProvider({"-verbose"}, {}, ws.Dir());
  EXPECT_EQ(WaitExit(c.pid), 2);
  std::string err = Slurp(c.err);
  EXPECT_NE(err.find("flag provided but not defined: -verbose"), std::string::npos) << err;
  EXPECT_NE(err.find("-debug"), std::string::npos) << err;
}

TEST(ProviderBinaryTest, DebugModeLetsTheHostAttach) {
  e2e::Emulator emu;
  e2e::Workspace ws;
  auto c = StartProvider({"-debug"}, {"VALTORRA_API_URL=" + emu.URL(), "VALTORRA_API_KEY=vt_live_demo"},
                         ws.Dir());
  std::string reattach;
  for (int i = 0; i < 500 && reattach.empty(); ++i) {
    std::string out = Slurp(c.out);
    auto at = out.find("TF_REATTACH_PROVIDERS='");
    auto end = at == std::string::npos ? at : out.find("'", at + 23);
    if (end != std::string::npos) reattach = out.substr(at + 23, end - at - 23);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(reattach.empty()) << Slurp(c.out) << Slurp(c.err);
  json attach = json::parse(reattach, nullptr, false);
  ASSERT_TRUE(attach.contains("registry.terraform.io/valtorra/valtorra")) << reattach;
  EXPECT_EQ(attach["registry.terraform.io/valtorra/valtorra"]["ProtocolVersion"], 6);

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

  kill(c.pid, SIGTERM);
  EXPECT_EQ(WaitExit(c.pid), 0);
}

}  // namespace
