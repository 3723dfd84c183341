// What the harness keeps of every test for the scan of the test output
// (tests/secret_scan): each host run's stdout and stderr, each workspace's
// files after the test (state, backups, logs, plans) but those the test wrote
// itself, which are the configuration the user wrote, and the keys the test
// used. Under VALTORRA_TEST_ARTIFACTS/<suite.test>/.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace e2e::artifacts {

namespace fs = std::filesystem;

// The directory of the running test; empty when artifacts are not kept.
fs::path TestDir();

// Keeps one host run's output.
void RecordRun(const std::vector<std::string>& args, const std::string& out,
               const std::string& err);

// Copies the workspace's files into the test's directory, but `written`
// (names relative to `dir`), the provider installation (.terraform) and
// saved plans, which carry a copy of the configuration.
void RecordWorkspace(const fs::path& dir, const std::set<std::string>& written);

// Adds a key the test hands to the provider or the emulator to the keys the scan looks for.
void RecordSecret(const std::string& key);

}  // namespace e2e::artifacts
