#include "artifacts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <mutex>

namespace e2e::artifacts {
namespace {

std::mutex mu;
std::atomic<int> sequence{0};

bool IsZip(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return in.gcount() == 4 && std::string(magic, 4) == std::string("PK\x03\x04", 4);
}

// A file name out of a command line: "003-plan-json".
std::string RunName(const std::vector<std::string>& args) {
  std::string name = std::to_string(++sequence);
  name.insert(0, 3 - std::min<size_t>(3, name.size()), '0');
  for (size_t i = 0; i < args.size() && i < 3; ++i) {
    name += '-';
    for (char c : args[i])
      name += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  }
  return name.substr(0, 80);
}

}  // namespace

fs::path TestDir() {
#ifdef VALTORRA_TEST_ARTIFACTS
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "outside";
  for (char& c : name)
    if (c == '/') c = '_';
  fs::path dir = fs::path(VALTORRA_TEST_ARTIFACTS) / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return ec ? fs::path() : dir;
#else
  return {};
#endif
}

void RecordRun(const std::vector<std::string>& args, const std::string& out,
               const std::string& err) {
  const fs::path dir = TestDir();
  if (dir.empty()) return;
  std::lock_guard lock(mu);
  const std::string name = RunName(args);
  std::ofstream(dir / (name + ".out"), std::ios::binary) << out;
  std::ofstream(dir / (name + ".err"), std::ios::binary) << err;
}

void RecordWorkspace(const fs::path& dir, const std::set<std::string>& written) {
  const fs::path into = TestDir();
  if (into.empty()) return;
  std::lock_guard lock(mu);
  const fs::path target = into / ("workspace-" + std::to_string(++sequence));
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), dir, ec);
    if (it->is_directory() && rel.filename() == ".terraform") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || written.contains(rel.string()) || IsZip(it->path())) continue;
    fs::create_directories((target / rel).parent_path(), ec);
    fs::copy_file(it->path(), target / rel, fs::copy_options::overwrite_existing, ec);
  }
}

void RecordSecret(const std::string& key) {
  if (key.empty()) return;
  const fs::path dir = TestDir();
  if (dir.empty()) return;
  std::lock_guard lock(mu);
  std::ofstream(dir / "secrets.list", std::ios::app) << key << "\n";
}

}  // namespace e2e::artifacts
