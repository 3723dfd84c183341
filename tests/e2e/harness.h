// End-to-end harness: the real OpenTofu drives the built provider, installed
// from a local filesystem mirror as a user would, against the local emulator.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/test_keys.h"

#include <filesystem>
#include <map>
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

// A running emulator on a free loopback port; stopped on destruction.
class Emulator {
 public:
  explicit Emulator(std::vector<std::string> extra_args = {"--no-delays"});
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  const std::string& URL() const { return url_; }
  nlohmann::json AdminGet(const std::string& path) const;
  nlohmann::json AdminPost(const std::string& path, const nlohmann::json& body) const;
  nlohmann::json AdminPut(const std::string& path, const nlohmann::json& body) const;
  nlohmann::json AdminDelete(const std::string& path) const;
  // Injects a fault (see the emulator's admin interface); returns it with its id.
  nlohmann::json AddFault(const nlohmann::json& fault) const {
    return AdminPost("/_emulator/faults", fault);
  }
  nlohmann::json EmulatorState() const { return AdminGet("/_emulator/state"); }
  // The request log, without the admin requests.
  nlohmann::json Requests() const { return AdminGet("/_emulator/requests"); }

 private:
  int pid_ = -1;
  fs::path dir_;  // its seed and output
  std::string url_;
};

// A temporary directory holding one configuration, with the CLI configuration
// that installs the provider from the mirror.
class Workspace {
 public:
  Workspace();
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

 private:
  std::vector<std::string> Environment() const;
  fs::path dir_;
  std::map<std::string, std::string> env_;
  // What the test wrote, the configuration the user wrote: kept out of the recorded output.
  mutable std::set<std::string> written_;
};

// Paths of the binaries under test.
fs::path ProviderBinary();
// The provider process that the host process `host` started; 0 when it has none.
int ProviderProcessOf(int host);
fs::path EmulatorBinary();
fs::path HostBinary();

// The resource with this address in a `tofu show -json` state, or null.
const nlohmann::json* FindResource(const nlohmann::json& state, const std::string& address);

// A header of a request in the emulator's log, by case-insensitive name; empty when absent.
std::string RequestHeader(const nlohmann::json& request, const std::string& name);

// The requests of the log other than the key check.
nlohmann::json WithoutKeyCheck(const nlohmann::json& requests);

// The key Scenario::Configure uses unless told another: the twin of the
// emulator's vt_live_demo, which the scan of the test output looks for.
std::string DefaultKey();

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
