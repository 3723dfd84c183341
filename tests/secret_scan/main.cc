// secret-scan --artifacts DIR [--ctest-logs DIR] [--reset]
//
// Scans what the tests recorded (DIR, filled by the end-to-end harness) and
// ctest's logs for every key the tests use; exits 1 on any hit. --reset
// empties DIR instead, before the tests run.
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/secret_scan/scan.h"
#include "tests/test_keys.h"
#include "tools/emulator/seed.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  fs::path artifacts, logs;
  bool reset = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--artifacts" && i + 1 < argc) artifacts = argv[++i];
    else if (a == "--ctest-logs" && i + 1 < argc) logs = argv[++i];
    else if (a == "--reset") reset = true;
    else {
      std::cerr << "usage: secret-scan --artifacts DIR [--ctest-logs DIR] [--reset]\n";
      return 2;
    }
  }
  if (artifacts.empty()) {
    std::cerr << "secret-scan: --artifacts is required\n";
    return 2;
  }
  if (reset) {
    std::error_code ec;
    fs::remove_all(artifacts, ec);
    fs::create_directories(artifacts, ec);
    return ec ? 1 : 0;
  }

  // The emulator's keys and their twins, the unit tests' keys and whatever
  // keys the harness saw a test use.
  std::set<std::string> secrets = {testkeys::kUnitLive, testkeys::kUnitSandbox};
  const auto seed = valtorra::emulator::DefaultSeed();
  for (const auto& k : seed["keys"]) {
    const std::string key = k.value("key", "");
    secrets.insert(key);
    secrets.insert(testkeys::Twin(key));
  }
  for (const std::string& k : secretscan::ListedSecrets(artifacts)) secrets.insert(k);
  const std::vector<std::string> list(secrets.begin(), secrets.end());

  size_t files = 0;
  std::vector<secretscan::Hit> hits = secretscan::ScanTree(artifacts, list, files);
  std::error_code ec;
  if (!logs.empty() && fs::is_directory(logs, ec)) {
    // ctest writes its log under a temporary name until the run ends, so
    // both the last finished log and the one being written are read.
    for (const auto& e : fs::directory_iterator(logs, ec)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || !name.starts_with("LastTest")) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (auto& h : secretscan::ScanText(text, list, e.path().string())) hits.push_back(std::move(h));
      ++files;
    }
  }
  std::cout << "secret-scan: " << list.size() << " keys, " << files << " files scanned\n";
  for (const auto& h : hits)
    std::cout << "  key " << h.secret << " in " << h.where << " line " << h.line << "\n";
  if (!hits.empty()) {
    std::cout << "secret-scan: " << hits.size() << " leaked keys\n";
    return 1;
  }
  return 0;
}
