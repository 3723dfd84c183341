// The provider binary as a person meets it: run by hand it explains itself, in
// debug mode a host attaches to it through TF_REATTACH_PROVIDERS, and it needs no
// file of the system it runs on but the ones a user provides.
#include <elf.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// What decides where an ELF program can start: its type, the loader it asks for and
// the shared libraries it names.
struct ElfFacts {
  std::string error;  // why the file could not be read; empty when it was
  uint16_t type = ET_NONE;
  std::string interpreter;
  std::vector<std::string> needed;
};

ElfFacts ReadElf(const e2e::fs::path& path) {
  ElfFacts f;
  const std::string file = Slurp(path);
  auto fits = [&](uint64_t offset, uint64_t size) {
    return offset <= file.size() && size <= file.size() - offset;
  };
  Elf64_Ehdr eh;
  if (!fits(0, sizeof eh)) return {.error = "shorter than an ELF header"};
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
    return {.error = "not a 64-bit ELF file"};
  }
  f.type = eh.e_type;
  std::vector<Elf64_Phdr> phs(eh.e_phnum);
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || !fits(eh.e_phoff, phs.size() * sizeof(Elf64_Phdr))) {
    return {.error = "program headers out of the file"};
  }
  std::memcpy(phs.data(), file.data() + eh.e_phoff, phs.size() * sizeof(Elf64_Phdr));
  // The dynamic section names libraries by offsets into a table given by its address.
  auto offsetOf = [&](uint64_t vaddr) -> std::optional<uint64_t> {
    for (const auto& ph : phs) {
      if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr && vaddr - ph.p_vaddr < ph.p_filesz) {
        return ph.p_offset + (vaddr - ph.p_vaddr);
      }
    }
    return std::nullopt;
  };
  for (const auto& ph : phs) {
    if (!fits(ph.p_offset, ph.p_filesz)) return {.error = "a segment out of the file"};
    if (ph.p_type == PT_INTERP) f.interpreter = std::string(file.c_str() + ph.p_offset);
    if (ph.p_type != PT_DYNAMIC) continue;
    std::vector<Elf64_Dyn> dyn(ph.p_filesz / sizeof(Elf64_Dyn));
    std::memcpy(dyn.data(), file.data() + ph.p_offset, dyn.size() * sizeof(Elf64_Dyn));
    std::optional<uint64_t> strtab;
    for (const auto& d : dyn) {
      if (d.d_tag == DT_STRTAB) strtab = offsetOf(d.d_un.d_ptr);
    }
    for (const auto& d : dyn) {
      if (d.d_tag != DT_NEEDED) continue;
      bool named = strtab && *strtab + d.d_un.d_val < file.size();
      f.needed.push_back(named ? std::string(file.c_str() + *strtab + d.d_un.d_val) : "?");
    }
  }
  return f;
}

// Released, it runs on any x86-64 Linux: with another C library than the build machine's
// (an older glibc, musl) or none at all. So it asks for no loader and no shared library,
// and stays position-independent, loaded at a random address.
TEST(ProviderBinaryTest, IsAStaticPIE) {
  const ElfFacts f = ReadElf(e2e::ProviderBinary());
  ASSERT_EQ(f.error, "") << e2e::ProviderBinary();
  EXPECT_EQ(f.type, ET_DYN) << "not position-independent (ELF type " << f.type << ")";
  EXPECT_EQ(f.interpreter, "") << "asks for a program interpreter";
  std::string needed;
  for (const auto& n : f.needed) needed += " " + n;
  EXPECT_TRUE(f.needed.empty()) << "needs shared libraries:" << needed;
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

  kill(c.pid, SIGTERM);
  EXPECT_EQ(WaitExit(c.pid), 0);
}

}  // namespace
