// End-to-end harness: the real OpenTofu drives the built provider, installed
// from a local filesystem mirror as a user would, against the local emulator.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/test_keys.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  // The lines of `out` that are JSON objects (for commands run with -json).
  std::vector<nlohmann::json> JSONLines() const;
  // Diagnostics from -json output: objects of type "diagnostic".
  std::vector<nlohmann::json> Diagnostics() const;
  // Summary of the first diagnostic with this summary, or null.
  const nlohmann::json* FindDiagnostic(const std::string& summary) const;
};

// A throwaway certificate authority and one certificate it issued for `host`
// (a DNS name or an IP address), in a temporary directory removed with the
// object: ca.pem, and cert.pem with its unencrypted key.pem. No system trusts it.
class TestCA {
 public:
  explicit TestCA(const std::string& host = "localhost");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const fs::path& Dir() const { return dir_; }
  fs::path CAFile() const { return dir_ / "ca.pem"; }
  fs::path CertFile() const { return dir_ / "cert.pem"; }
  fs::path KeyFile() const { return dir_ / "key.pem"; }

 private:
  fs::path dir_;
};

// A running emulator on a free loopback port; stopped on destruction.
class Emulator {
 public:
  explicit Emulator(std::vector<std::string> extra_args = {"--no-delays"});
  // Serves HTTPS only, with the certificate `tls` issued.
  explicit Emulator(const TestCA& tls, std::vector<std::string> extra_args = {"--no-delays"});
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  const std::string& URL() const { return url_; }
  // URL() with `host` in place of the address it listens on, such as the name a
  // certificate was issued for.
  std::string URLFor(const std::string& host) const;
  nlohmann::json AdminGet(const std::string& path) const;
  nlohmann::json AdminPost(const std::string& path, const nlohmann::json& body) const;
  nlohmann::json AdminPut(const std::string& path, const nlohmann::json& body) const;
  nlohmann::json AdminDelete(const std::string& path) const;
  // A POST to the API itself with `key`, as someone working outside Terraform makes it: the
  // answer's envelope, or null when none came.
  nlohmann::json ApiPost(const std::string& path, const std::string& key,
                         const nlohmann::json& body) const;
  // Injects a fault (see the emulator's admin interface); returns it with its id.
  nlohmann::json AddFault(const nlohmann::json& fault) const {
    return AdminPost("/_emulator/faults", fault);
  }
  nlohmann::json EmulatorState() const { return AdminGet("/_emulator/state"); }
  // Catalogue prices to more decimals than cents, or a registration fee the catalogue does not
  // show: `entries` as the emulator's PUT /_emulator/prices takes them.
  nlohmann::json SetPrices(const nlohmann::json& entries) const {
    return AdminPut("/_emulator/prices", entries);
  }
  // The records of `domain`'s zone; empty when the account has no such domain.
  nlohmann::json ZoneRecords(const std::string& domain) const;
  // The request log, without the admin requests.
  nlohmann::json Requests() const { return AdminGet("/_emulator/requests"); }

 private:
  int pid_ = -1;
  fs::path dir_;  // its seed and output
  std::string url_;
};

// A root that a workspace's host and provider run in, entered with chroot(2): they see only
// what it holds. Needs root.
struct Chroot {
  fs::path root;    // the root, as seen from here
  fs::path parent;  // where in the root the workspace is made, as seen from here
  fs::path host;    // the host binary, as seen from inside the root
  fs::path mirror;  // the provider's filesystem mirror, as seen from inside the root
};

// A temporary directory holding one configuration, with the CLI configuration
// that installs the provider from the mirror.
class Workspace {
 public:
  Workspace();
  // A workspace whose commands run in `chroot`, with an environment of their own (HOME is the
  // workspace, PATH the usual one, nothing of the test's own environment).
  explicit Workspace(Chroot chroot);
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const fs::path& Dir() const { return dir_; }
  void Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;
  // Sets an environment variable for the commands (an empty value unsets it).
  void SetEnv(const std::string& key, const std::string& value) { env_[key] = value; }
  // Runs the host binary with `args` in the directory; `timeout_s` kills it.
  RunResult Tofu(const std::vector<std::string>& args, int timeout_s = 300) const;
  // `tofu init`, failing the test on error.
  void Init() const;
  // The state as JSON (`tofu show -json`).
  nlohmann::json State() const;
  // Starts the host in the background; Wait collects a run started so.
  int Start(const std::vector<std::string>& args) const;
  RunResult Wait(int pid, int timeout_s = 300) const;
  // `tofu plan -detailed-exitcode`: success when the plan has no changes, else the plan's text.
  ::testing::AssertionResult PlansNoChanges() const;
  // The lines the provider wrote with `message` into the host's log `name`
  // (the file of TF_LOG_PATH, in the directory).
  std::vector<std::string> ProviderLogLines(const std::string& name,
                                            const std::string& message) const;

 private:
  std::vector<std::string> Environment() const;
  fs::path dir_;
  std::optional<Chroot> chroot_;
  fs::path inside_;  // dir_ as the host sees it
  std::map<std::string, std::string> env_;
  // What the test wrote, the configuration the user wrote: kept out of the recorded output.
  mutable std::set<std::string> written_;
};

// A directory of its own under `parent`, removed with this object unless VALTORRA_E2E_KEEP
// asks to keep it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix, const fs::path& parent = fs::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// `s` quoted for the shell.
std::string Quote(const std::string& s);

struct ShellOutput {
  int exit_code = -1;
  std::string text;  // stdout and stderr
};

// Runs a shell command (not the host) to its end.
ShellOutput Shell(const std::string& command);

// Paths of the binaries under test.
fs::path ProviderBinary();
// The provider cross-built for linux_arm64 (`make build-arm64`), when this build was
// configured with that build's directory (VALTORRA_ARM64_BUILD, as `make test` does); empty
// when it was not.
fs::path Arm64ProviderBinary();
// What runs a linux_arm64 program on this machine: nothing on arm64, else qemu's user-mode
// emulator, started directly (no binfmt registration). Fails the test when qemu is missing.
std::vector<std::string> Arm64Launcher();
// The provider process that the host process `host` started; 0 when it has none.
int ProviderProcessOf(int host);
// The provider processes working in `dir`, whichever host started them: one whose host exited
// first (two Ctrl-C) may still be finishing its call.
std::vector<int> ProviderProcessesIn(const fs::path& dir);
fs::path EmulatorBinary();
fs::path HostBinary();
// Whether the host in use is OpenTofu (else Terraform), as its `version` says.
bool HostIsOpenTofu();
// The provider's address as the host in use names it in its output: OpenTofu reads the
// short source valtorra/valtorra as registry.opentofu.org's, Terraform is given
// registry.terraform.io's in full. The mirror holds the provider under it.
std::string ProviderAddress();
// What a configuration writes as the provider's source for the host in use.
std::string ProviderSource();
// A CLI configuration that installs the provider from the filesystem mirror `dir` alone.
std::string MirrorOnlyConfig(const fs::path& dir);
// The platform of this machine as the hosts name it (linux_amd64, linux_arm64).
std::string Platform();

// What decides where an ELF program can start: the machine it is for, its type, the loader it
// asks for and the shared libraries it names; and how it is hardened: the relocations made
// read-only (a GNU_RELRO segment, all bound at the start), the stack's permissions, and the
// symbols it defines or refers to (none when stripped).
struct ElfFacts {
  std::string error;  // why the file could not be read; empty when it was
  uint16_t machine = 0;  // EM_X86_64, EM_AARCH64...
  uint16_t type = 0;     // ET_EXEC, ET_DYN...
  std::string interpreter;
  std::vector<std::string> needed;
  bool relro = false;     // a PT_GNU_RELRO segment
  bool bind_now = false;  // DT_BIND_NOW, DF_BIND_NOW in DT_FLAGS or DF_1_NOW in DT_FLAGS_1
  std::optional<uint32_t> stack_flags;  // PT_GNU_STACK's p_flags; none: no such segment
  std::set<std::string> symbols;        // of .symtab, which stripping removes
};
ElfFacts ReadElf(const fs::path& path);

// Success when `binary` has full RELRO (a GNU_RELRO segment, bound now) and a stack that is
// not executable (a PT_GNU_STACK segment without PF_X).
::testing::AssertionResult IsHardened(const fs::path& binary);

// Success when `binary` is a static PIE for `machine`: position-independent (loaded at a random
// address), asking for no loader and no shared library, so that it runs on any Linux of that
// machine whatever its C library (an older glibc, musl) or none at all.
::testing::AssertionResult IsStaticPIE(const fs::path& binary, uint16_t machine);

// A provider a test starts itself, as a person or a debugger would, rather than a host; its
// stdout and stderr go to files in `dir`. Killed with the object unless it was waited for.
class ProviderProcess {
 public:
  // `command` is the binary with its arguments, after a launcher when it needs one (qemu). It
  // gets the test's environment with the entries of `env` ("KEY=value") put over it.
  ProviderProcess(const std::vector<std::string>& command, const std::vector<std::string>& env,
                  const fs::path& dir);
  ~ProviderProcess();
  ProviderProcess(const ProviderProcess&) = delete;
  ProviderProcess& operator=(const ProviderProcess&) = delete;

  int Pid() const { return pid_; }
  // Whether it has not exited yet; it is left to Wait to collect.
  bool Running() const;
  std::string Out() const;
  std::string Err() const;
  // Its exit status (128 + the signal that ended it); -1 after `timeout_s` (then it is killed).
  int Wait(int timeout_s = 60);
  // In debug mode, the value of TF_REATTACH_PROVIDERS it prints for a host; empty when it has
  // printed none within `timeout_s`.
  std::string ReattachProviders(int timeout_s = 10) const;
  // Started by a host, the handshake line it prints first, without its newline; empty when it
  // has printed none within `timeout_s` or has exited.
  std::string HandshakeLine(int timeout_s = 60) const;

 private:
  int pid_ = -1;
  fs::path out_, err_;
};

// Starts `command` (as for ProviderProcess) as a host starts a provider: with the go-plugin
// cookie, the protocol versions and, for AutoMTLS, a client certificate of the host's own in
// its environment. Then takes the host's side of the handshake: reads the handshake line and
// calls GetMetadata over the Unix socket it names, trusting only the certificate the line
// carries and presenting the host's own. Success, or what failed with the provider's stderr.
::testing::AssertionResult HandshakesWithAHost(const std::vector<std::string>& command,
                                               const fs::path& dir, int timeout_s = 60);

// The resource with this address in a `tofu show -json` state, or null.
const nlohmann::json* FindResource(const nlohmann::json& state, const std::string& address);

// A header of a request in the emulator's log, by case-insensitive name; empty when absent.
std::string RequestHeader(const nlohmann::json& request, const std::string& name);

// The requests of the log other than the key check.
nlohmann::json WithoutKeyCheck(const nlohmann::json& requests);

// The key Scenario::Configure uses unless told another: the twin of the
// emulator's vt_live_demo, which the scan of the test output looks for.
std::string DefaultKey();

// The terraform block that declares the provider's source for the host in use.
std::string RequiredProviders();

// A provider block for the emulator with the given key.
std::string ProviderBlock(const std::string& key);

// Summaries of the diagnostics of one severity ("error", "warning") of a -json run.
std::vector<std::string> Summaries(const RunResult& r, const std::string& severity);

// The planned actions of a `plan -json` run, by resource address ("create", "update", "replace"...).
std::map<std::string, std::string> PlannedActions(const RunResult& r);

// The attribute values of a resource in a `tofu show -json` state; null when absent.
nlohmann::json Values(const nlohmann::json& state, const std::string& address);

// The requests of an emulator log that change something at the API (every method but GET).
nlohmann::json Writes(const nlohmann::json& log);

// The requests of an emulator log with this method and path.
nlohmann::json RequestsTo(const nlohmann::json& log, const std::string& method,
                          const std::string& path);

// A test with one emulator and one workspace pointed at it.
class Scenario : public ::testing::Test {
 protected:
  Scenario() { ws_.SetEnv("VALTORRA_API_URL", emu_.URL()); }
  // The emulator serves HTTPS with the certificate `tls` issued, reached as `host`.
  // SSL_CERT_FILE and SSL_CERT_DIR are as the test's own environment has them.
  explicit Scenario(const TestCA& tls, const std::string& host = "localhost") : emu_(tls) {
    ws_.SetEnv("VALTORRA_API_URL", emu_.URLFor(host));
  }

  // Writes main.tf: a provider block with `key`, then `resources`. The first call also runs init.
  void Configure(const std::string& resources, const std::string& key = DefaultKey());
  // `apply -auto-approve -json`, with any extra arguments.
  RunResult Apply(std::vector<std::string> extra = {}) const;
  // `plan -json`, with any extra arguments.
  RunResult Plan(std::vector<std::string> extra = {}) const;
  // `apply -refresh-only -auto-approve -json`.
  RunResult Refresh() const;
  // `destroy -auto-approve -json`.
  RunResult Destroy() const;
  // Empties the emulator's request log.
  void ClearLog() const;

  Emulator emu_;
  Workspace ws_;
  bool initialised_ = false;
};

}  // namespace e2e
