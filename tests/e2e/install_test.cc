// The provider as users get it: `make install` into the home directory the
// hosts search by themselves, and the release archive put into a mirror.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kVersion = VALTORRA_VERSION_STR;
const std::string kName = "terraform-provider-valtorra";
const std::string kAddress = "registry.terraform.io/valtorra/valtorra";
const std::string kPlatform = "linux_amd64";

fs::path SourceDir() { return VALTORRA_SOURCE_DIR; }
// The build directory: the provider binary and the CMake cache the scripts read.
fs::path BuildDir() { return e2e::ProviderBinary().parent_path(); }

using Output = e2e::ShellOutput;
using e2e::Quote;
using e2e::Shell;
using e2e::TempDir;

// "~> MAJOR.0": any release of this major version, as a user would pin it.
std::string Constraint() { return "~> " + kVersion.substr(0, kVersion.find('.')) + ".0"; }

std::string Config() {
  return "terraform {\n  required_providers {\n    valtorra = {\n      source  = \"" + kAddress +
         "\"\n      version = \"" + Constraint() + "\"\n    }\n  }\n}\n\nprovider \"valtorra\" {}\n";
}

// The hashes the lock file records for the provider ("h1:...", "zh:...").
std::set<std::string> LockedHashes(const std::string& lock) {
  std::set<std::string> out;
  std::regex hash("\"((h1|zh):[^\"]+)\"");
  for (auto it = std::sregex_iterator(lock.begin(), lock.end(), hash);
       it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

std::set<std::string> WithPrefix(const std::set<std::string>& hashes, const std::string& prefix) {
  std::set<std::string> out;
  for (const auto& h : hashes) {
    if (h.starts_with(prefix)) out.insert(h);
  }
  return out;
}

// Inits `ws` with the constrained configuration, checks the lock file and
// that the installed provider runs; returns the hashes it recorded.
std::set<std::string> InitAndCheck(e2e::Workspace& ws) {
  ws.Write("main.tf", Config());
  auto r = ws.Tofu({"init", "-input=false", "-no-color"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string lock = ws.Read(".terraform.lock.hcl");
  EXPECT_NE(lock.find("provider \"" + kAddress + "\""), std::string::npos) << lock;
  EXPECT_NE(lock.find("version     = \"" + kVersion + "\""), std::string::npos) << lock;
  EXPECT_NE(lock.find("constraints = \"" + Constraint() + "\""), std::string::npos) << lock;
  std::set<std::string> hashes = LockedHashes(lock);
  EXPECT_FALSE(WithPrefix(hashes, "h1:").empty()) << lock;

  // The provider the host installed starts and answers.
  auto schema = ws.Tofu({"providers", "schema", "-json"});
  EXPECT_EQ(schema.exit_code, 0) << schema.err;
  json all = json::parse(schema.out, nullptr, false);
  EXPECT_TRUE(all.is_object() && all["provider_schemas"].contains(kAddress)) << schema.out;
  return hashes;
}

// A workspace whose host has no CLI configuration and only `home` for a home.
void UseHome(e2e::Workspace& ws, const fs::path& home) {
  ws.SetEnv("HOME", home.string());
  ws.SetEnv("TF_CLI_CONFIG_FILE", "");
  for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ws.SetEnv(xdg, "");
}

// A workspace whose host installs the provider only from the filesystem mirror `dir`.
void UseMirror(e2e::Workspace& ws, const fs::path& home, const fs::path& dir) {
  UseHome(ws, home);
  ws.Write("mirror.tfrc", "provider_installation {\n  filesystem_mirror {\n    path    = \"" +
                              dir.string() + "\"\n    include = [\"" + kAddress +
                              "\"]\n  }\n  direct {\n    exclude = [\"" + kAddress +
                              "\"]\n  }\n}\n");
  ws.SetEnv("TF_CLI_CONFIG_FILE", (ws.Dir() / "mirror.tfrc").string());
}

TEST(InstallTest, MakeInstallPutsTheProviderWhereInitFindsItWithoutConfiguration) {
  TempDir home("valtorra-home-");
  auto r = Shell("HOME=" + Quote(home.Path().string()) + " bash " +
                 Quote((SourceDir() / "scripts/install-provider.sh").string()) + " " +
                 Quote(BuildDir().string()));
  ASSERT_EQ(r.exit_code, 0) << r.text;

  const fs::path installed = home.Path() / ".terraform.d/plugins" / kAddress / kVersion /
                             kPlatform / (kName + "_v" + kVersion);
  struct stat st {};
  ASSERT_EQ(stat(installed.c_str(), &st), 0) << installed << " is missing:\n" << r.text;
  EXPECT_TRUE(st.st_mode & S_IXUSR) << installed << " is not executable";

  // Installing again (say after a rebuild) replaces the binary in place.
  r = Shell("HOME=" + Quote(home.Path().string()) + " bash " +
            Quote((SourceDir() / "scripts/install-provider.sh").string()) + " " +
            Quote(BuildDir().string()));
  ASSERT_EQ(r.exit_code, 0) << r.text;
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(installed.parent_path())) ++files;
  EXPECT_EQ(files, 1u);

  e2e::Workspace ws;
  UseHome(ws, home.Path());
  InitAndCheck(ws);
}

TEST(InstallTest, ReleaseArtefactsInstallFromAMirror) {
  TempDir out("valtorra-release-");
  auto r = Shell("bash " + Quote((SourceDir() / "scripts/release.sh").string()) + " " +
                 Quote(BuildDir().string()) + " " + Quote(out.Path().string()));
  ASSERT_EQ(r.exit_code, 0) << r.text;

  const std::string zip = kName + "_" + kVersion + "_" + kPlatform + ".zip";
  const std::string sums = kName + "_" + kVersion + "_SHA256SUMS";
  const std::string manifest = kName + "_" + kVersion + "_manifest.json";
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(out.Path())) files.insert(e.path().filename());
  EXPECT_EQ(files, (std::set<std::string>{zip, sums, manifest}));

  // The manifest declares the plugin protocol the provider serves.
  std::ifstream in(out.Path() / manifest);
  json m = json::parse(in, nullptr, false);
  EXPECT_EQ(m, json::parse(R"({"version": 1, "metadata": {"protocol_versions": ["6.0"]}})"))
      << m.dump();

  // SHA256SUMS lists the zip and the manifest, and their sums hold.
  std::ifstream sumsIn(out.Path() / sums);
  std::set<std::string> listed;
  std::string zipSum;
  for (std::string line; std::getline(sumsIn, line);) {
    std::smatch m2;
    ASSERT_TRUE(std::regex_match(line, m2, std::regex("([0-9a-f]{64})  (\\S+)"))) << line;
    listed.insert(m2[2].str());
    if (m2[2].str() == zip) zipSum = m2[1].str();
  }
  EXPECT_EQ(listed, (std::set<std::string>{zip, manifest}));
  r = Shell("cd " + Quote(out.Path().string()) + " && sha256sum --check --strict " + Quote(sums));
  EXPECT_EQ(r.exit_code, 0) << r.text;

  // The zip holds the binary alone, under the name hosts look for.
  r = Shell("unzip -Z1 " + Quote((out.Path() / zip).string()));
  ASSERT_EQ(r.exit_code, 0) << r.text;
  EXPECT_EQ(r.text, kName + "_v" + kVersion + "\n");

  TempDir home("valtorra-home-");

  // Unpacked into a mirror's version directory, as `providers mirror` leaves it.
  TempDir unpacked("valtorra-mirror-");
  const fs::path dir = unpacked.Path() / kAddress / kVersion / kPlatform;
  fs::create_directories(dir);
  r = Shell("unzip -q " + Quote((out.Path() / zip).string()) + " -d " + Quote(dir.string()));
  ASSERT_EQ(r.exit_code, 0) << r.text;
  e2e::Workspace ws1;
  UseMirror(ws1, home.Path(), unpacked.Path());
  const auto fromUnpacked = InitAndCheck(ws1);

  // Packed: the zip as it is, which the host unpacks itself.
  TempDir packed("valtorra-mirror-");
  fs::create_directories(packed.Path() / kAddress);
  fs::copy_file(out.Path() / zip, packed.Path() / kAddress / zip);
  e2e::Workspace ws2;
  UseMirror(ws2, home.Path(), packed.Path());
  const auto fromPacked = InitAndCheck(ws2);

  // The host hashes the same package either way.
  EXPECT_EQ(WithPrefix(fromUnpacked, "h1:"), WithPrefix(fromPacked, "h1:"));
  // A host that records the archive's own hash records the one SHA256SUMS gives.
  for (const auto& h : WithPrefix(fromPacked, "zh:")) EXPECT_EQ(h, "zh:" + zipSum);
}

}  // namespace
