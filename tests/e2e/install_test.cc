// The provider as users get it: `make install` into the home directory the
// hosts search by themselves, and the release archive put into a mirror.
#include <elf.h>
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
const std::string kPlatform = e2e::Platform();
// Both registries' names, as `make install` puts the provider under each.
const std::vector<std::string> kInstalledAddresses = {"registry.terraform.io/valtorra/valtorra",
                                                      "registry.opentofu.org/valtorra/valtorra"};

fs::path SourceDir() { return VALTORRA_SOURCE_DIR; }
// The build directory: the provider binary and the CMake cache the scripts read.
fs::path BuildDir() { return e2e::ProviderBinary().parent_path(); }

using Output = e2e::ShellOutput;
using e2e::Quote;
using e2e::Shell;
using e2e::TempDir;

std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `text` with each run of white space made one space: hosts wrap their messages.
std::string Flat(const std::string& text) {
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

// The CRC-32 a .gnu_debuglink records of its debug file (the zlib polynomial).
uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// scripts/install-provider.sh with `home` for a home, from the build directory `build`.
Output Install(const fs::path& home, const fs::path& build = BuildDir()) {
  return Shell("HOME=" + Quote(home.string()) + " bash " +
               Quote((SourceDir() / "scripts/install-provider.sh").string()) + " " +
               Quote(build.string()));
}

// The platforms a release packs: this machine's, and linux_arm64 when its build was requested.
std::vector<std::string> ReleasePlatforms() {
  std::vector<std::string> platforms = {kPlatform};
  if (!e2e::Arm64ProviderBinary().empty()) platforms.push_back("linux_arm64");
  return platforms;
}

// scripts/release.sh into `out`, from this build and the arm64 one when requested, as `make
// release` runs it; signing with `sign_key` from `gnupg_home` when given. A snapshot: what is
// packed does not depend on the checkout's tags, which the test of the tag rule below covers.
Output Release(const fs::path& out, const std::string& sign_key = "",
               const fs::path& gnupg_home = {}) {
  std::string env = "SNAPSHOT=1 SIGN_KEY=" + Quote(sign_key) + " ";
  if (!gnupg_home.empty()) env += "GNUPGHOME=" + Quote(gnupg_home.string()) + " ";
  std::string command = env + "bash " + Quote((SourceDir() / "scripts/release.sh").string()) +
                        " " + Quote(BuildDir().string()) + " " + Quote(out.string());
  if (!e2e::Arm64ProviderBinary().empty())
    command += " " + Quote(e2e::Arm64ProviderBinary().parent_path().string());
  return Shell(command);
}

// A GnuPG home holding one throwaway signing key, with no passphrase; its agent is
// stopped with it.
class ThrowawayKey {
 public:
  static constexpr const char* kUser = "release-test@example.invalid";
  ThrowawayKey() : dir_("valtorra-gnupg-") {
    auto r = Gpg("--batch --passphrase '' --quick-gen-key 'Valtorra release test <" +
                 std::string(kUser) + ">' rsa2048 sign never");
    EXPECT_EQ(r.exit_code, 0) << r.text;
  }
  ~ThrowawayKey() { Shell("GNUPGHOME=" + Quote(Home().string()) + " gpgconf --kill gpg-agent"); }
  const fs::path& Home() const { return dir_.Path(); }
  Output Gpg(const std::string& args) const {
    return Shell("GNUPGHOME=" + Quote(Home().string()) + " gpg " + args);
  }
  // `gpg --verify` of a detached signature.
  Output Verify(const fs::path& sig, const fs::path& data) const {
    return Gpg("--batch --verify " + Quote(sig.string()) + " " + Quote(data.string()));
  }

 private:
  TempDir dir_;
};

// "~> MAJOR.0": any release of this major version, as a user would pin it.
std::string Constraint() { return "~> " + kVersion.substr(0, kVersion.find('.')) + ".0"; }

std::string Config() {
  return "terraform {\n  required_providers {\n    valtorra = {\n      source  = \"" +
         e2e::ProviderSource() + "\"\n      version = \"" + Constraint() +
         "\"\n    }\n  }\n}\n\nprovider \"valtorra\" {}\n";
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
  EXPECT_NE(lock.find("provider \"" + e2e::ProviderAddress() + "\""), std::string::npos) << lock;
  EXPECT_NE(lock.find("version     = \"" + kVersion + "\""), std::string::npos) << lock;
  EXPECT_NE(lock.find("constraints = \"" + Constraint() + "\""), std::string::npos) << lock;
  std::set<std::string> hashes = LockedHashes(lock);
  EXPECT_FALSE(WithPrefix(hashes, "h1:").empty()) << lock;

  // The provider the host installed starts and answers.
  auto schema = ws.Tofu({"providers", "schema", "-json"});
  EXPECT_EQ(schema.exit_code, 0) << schema.err;
  json all = json::parse(schema.out, nullptr, false);
  EXPECT_TRUE(all.is_object() && all["provider_schemas"].contains(e2e::ProviderAddress()))
      << schema.out;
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
  ws.Write("mirror.tfrc", e2e::MirrorOnlyConfig(dir));
  ws.SetEnv("TF_CLI_CONFIG_FILE", (ws.Dir() / "mirror.tfrc").string());
}

TEST(InstallTest, MakeInstallPutsTheProviderWhereInitFindsItWithoutConfiguration) {
  TempDir home("valtorra-home-");
  auto r = Install(home.Path());
  ASSERT_EQ(r.exit_code, 0) << r.text;

  // Under both registries' names: each host reads the short source as its own registry's.
  std::string said;
  for (const std::string& address : kInstalledAddresses) {
    const fs::path installed = home.Path() / ".terraform.d/plugins" / address / kVersion /
                               kPlatform / (kName + "_v" + kVersion);
    struct stat st {};
    ASSERT_EQ(stat(installed.c_str(), &st), 0) << installed << " is missing:\n" << r.text;
    EXPECT_TRUE(st.st_mode & S_IXUSR) << installed << " is not executable";
    said += "Installed " + kName + " " + kVersion + " for " + kPlatform + " in " +
            installed.parent_path().string() + "\n";
  }

  // Installing the same bytes again replaces the binaries in place, with nothing to say.
  r = Install(home.Path());
  ASSERT_EQ(r.exit_code, 0) << r.text;
  EXPECT_EQ(r.text, said);
  for (const std::string& address : kInstalledAddresses) {
    size_t files = 0;
    const fs::path dir = home.Path() / ".terraform.d/plugins" / address / kVersion / kPlatform;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 1u) << dir;
  }

  e2e::Workspace ws;
  UseHome(ws, home.Path());
  InitAndCheck(ws);
}

// A rebuild installed under the same version breaks the lock files of working directories
// that ran init; the installer says so and gives the command that mends them.
TEST(InstallTest, AnotherBuildOfTheSameVersionComesWithTheCommandThatMendsLockFiles) {
  TempDir home("valtorra-home-");
  auto r = Install(home.Path());
  ASSERT_EQ(r.exit_code, 0) << r.text;
  e2e::Workspace ws;
  UseHome(ws, home.Path());
  const auto first = InitAndCheck(ws);

  // Another build: the same program and version, other bytes (one more note section).
  TempDir rebuild("valtorra-rebuild-");
  {
    std::ofstream(rebuild.Path() / "CMakeCache.txt") << "VALTORRA_VERSION:STRING=" << kVersion
                                                     << "\n";
    std::ofstream(rebuild.Path() / "note") << "rebuilt\n";
  }
  r = Shell("objcopy --add-section .note.rebuilt=" + Quote((rebuild.Path() / "note").string()) +
            " " + Quote(e2e::ProviderBinary().string()) + " " +
            Quote((rebuild.Path() / kName).string()));
  ASSERT_EQ(r.exit_code, 0) << r.text;
  r = Install(home.Path(), rebuild.Path());
  ASSERT_EQ(r.exit_code, 0) << r.text;
  EXPECT_NE(r.text.find("Note: this replaced a different build of the same version " + kVersion),
            std::string::npos)
      << r.text;

  // The printed command, run with this host in place of terraform.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.text, m, std::regex("\n  terraform (providers lock [^\n]+)\n")))
      << r.text;
  std::vector<std::string> args;
  std::istringstream words(m[1].str());
  for (std::string w; words >> w;) args.push_back(w);

  // As the user meets it: init refuses the new build.
  auto init = ws.Tofu({"init", "-input=false", "-no-color"});
  EXPECT_NE(init.exit_code, 0) << init.out;
  EXPECT_NE(Flat(init.out + init.err)
                .find("match any of the checksums previously recorded in the dependency lock file"),
            std::string::npos)
      << init.out << init.err;

  auto lock = ws.Tofu(args);
  ASSERT_EQ(lock.exit_code, 0) << lock.out << lock.err;
  const auto mended = InitAndCheck(ws);
  EXPECT_NE(WithPrefix(mended, "h1:"), WithPrefix(first, "h1:"));
  EXPECT_TRUE(ws.PlansNoChanges());
}

TEST(InstallTest, ReleaseArtefactsAreSignedAndInstallFromAMirror) {
  ThrowawayKey key;
  TempDir out("valtorra-release-");
  auto r = Release(out.Path(), ThrowawayKey::kUser, key.Home());
  ASSERT_EQ(r.exit_code, 0) << r.text;
  EXPECT_EQ(r.text.find("No signature"), std::string::npos) << r.text;

  const std::string prefix = kName + "_" + kVersion + "_";
  const std::string zip = prefix + kPlatform + ".zip";
  const std::string sums = prefix + "SHA256SUMS";
  const std::string sig = sums + ".sig";
  const std::string manifest = prefix + "manifest.json";
  std::set<std::string> files, zips;
  for (const auto& e : fs::directory_iterator(out.Path())) files.insert(e.path().filename());
  std::set<std::string> expected = {sums, sig, manifest};
  for (const std::string& platform : ReleasePlatforms()) {
    expected.insert({prefix + platform + ".zip", prefix + platform + ".debug"});
    zips.insert(prefix + platform + ".zip");
  }
  EXPECT_EQ(files, expected);

  // The manifest declares the plugin protocol the provider serves.
  std::ifstream in(out.Path() / manifest);
  json m = json::parse(in, nullptr, false);
  EXPECT_EQ(m, json::parse(R"({"version": 1, "metadata": {"protocol_versions": ["6.0"]}})"))
      << m.dump();

  // SHA256SUMS lists the zips and the manifest, and their sums hold.
  std::ifstream sumsIn(out.Path() / sums);
  std::set<std::string> listed;
  std::string zipSum;
  for (std::string line; std::getline(sumsIn, line);) {
    std::smatch m2;
    ASSERT_TRUE(std::regex_match(line, m2, std::regex("([0-9a-f]{64})  (\\S+)"))) << line;
    listed.insert(m2[2].str());
    if (m2[2].str() == zip) zipSum = m2[1].str();
  }
  std::set<std::string> summed = zips;
  summed.insert(manifest);
  EXPECT_EQ(listed, summed);
  r = Shell("cd " + Quote(out.Path().string()) + " && sha256sum --check --strict " + Quote(sums));
  EXPECT_EQ(r.exit_code, 0) << r.text;

  // The signature: binary, detached, of SHA256SUMS as written, by the key named.
  const std::string sigBytes = ReadBytes(out.Path() / sig);
  ASSERT_FALSE(sigBytes.empty());
  EXPECT_EQ(sigBytes.find("-----BEGIN PGP"), std::string::npos) << "an armoured signature";
  r = key.Verify(out.Path() / sig, out.Path() / sums);
  EXPECT_EQ(r.exit_code, 0) << r.text;
  EXPECT_NE(r.text.find(std::string("Good signature from \"Valtorra release test <") +
                        ThrowawayKey::kUser + ">\""),
            std::string::npos)
      << r.text;
  TempDir tampered("valtorra-tampered-");
  std::ofstream(tampered.Path() / sums) << ReadBytes(out.Path() / sums) << "\n";
  r = key.Verify(out.Path() / sig, tampered.Path() / sums);
  EXPECT_NE(r.exit_code, 0) << "a changed SHA256SUMS passed:\n" << r.text;

  for (const std::string& platform : ReleasePlatforms()) {
    SCOPED_TRACE(platform);
    const std::string platformZip = prefix + platform + ".zip";
    const std::string debug = prefix + platform + ".debug";
    // The zip holds the binary alone, under the name hosts look for; small enough to download.
    r = Shell("unzip -Z1 " + Quote((out.Path() / platformZip).string()));
    ASSERT_EQ(r.exit_code, 0) << r.text;
    EXPECT_EQ(r.text, kName + "_v" + kVersion + "\n");
    EXPECT_LT(fs::file_size(out.Path() / platformZip), 8u << 20);

    TempDir unzipped("valtorra-unzipped-");
    r = Shell("unzip -q " + Quote((out.Path() / platformZip).string()) + " -d " +
              Quote(unzipped.Path().string()));
    ASSERT_EQ(r.exit_code, 0) << r.text;
    const fs::path binary = unzipped.Path() / (kName + "_v" + kVersion);
    // For the platform it is named for, whatever the machine that packed it.
    EXPECT_TRUE(e2e::IsStaticPIE(binary, platform == "linux_arm64" ? EM_AARCH64 : EM_X86_64));

    // The binary is stripped; its .gnu_debuglink names the .debug beside the zip, with its CRC.
    r = Shell("readelf -S -W " + Quote(binary.string()));
    ASSERT_EQ(r.exit_code, 0) << r.text;
    for (const char* section : {" .symtab ", " .debug_info ", " .debug_line "}) {
      EXPECT_EQ(r.text.find(section), std::string::npos) << section << " is in the zip's binary";
    }
    TempDir dump("valtorra-debuglink-");
    // The host's objcopy reads its own machine's ELF files only.
    const std::string objcopy = platform == "linux_arm64" ? "aarch64-linux-gnu-objcopy" : "objcopy";
    r = Shell(objcopy + " --dump-section .gnu_debuglink=" + Quote((dump.Path() / "link").string()) +
              " " + Quote(binary.string()) + " " + Quote((dump.Path() / "copy").string()));
    ASSERT_EQ(r.exit_code, 0) << r.text;
    // The file name, NUL-padded to four bytes, then the CRC-32, little-endian.
    const std::string link = ReadBytes(dump.Path() / "link");
    ASSERT_EQ(link.size(), (debug.size() + 4) / 4 * 4 + 4);
    EXPECT_EQ(link.substr(0, link.find('\0')), debug);
    uint32_t crc = 0;
    for (int i = 3; i >= 0; --i) {
      crc = crc << 8 | static_cast<unsigned char>(link[link.size() - 4 + i]);
    }
    EXPECT_EQ(crc, Crc32(ReadBytes(out.Path() / debug))) << "the .debug file is not the one linked";
    r = Shell("readelf -S -W " + Quote((out.Path() / debug).string()));
    EXPECT_NE(r.text.find(" .debug_info "), std::string::npos) << r.text;
  }

  TempDir home("valtorra-home-");

  // This machine's, unpacked into a mirror's version directory, as `providers mirror` leaves it.
  TempDir unpacked("valtorra-mirror-");
  const fs::path dir = unpacked.Path() / e2e::ProviderAddress() / kVersion / kPlatform;
  fs::create_directories(dir);
  r = Shell("unzip -q " + Quote((out.Path() / zip).string()) + " -d " + Quote(dir.string()));
  ASSERT_EQ(r.exit_code, 0) << r.text;

  e2e::Workspace ws1;
  UseMirror(ws1, home.Path(), unpacked.Path());
  const auto fromUnpacked = InitAndCheck(ws1);

  // Packed: the zip as it is, which the host unpacks itself.
  TempDir packed("valtorra-mirror-");
  fs::create_directories(packed.Path() / e2e::ProviderAddress());
  fs::copy_file(out.Path() / zip, packed.Path() / e2e::ProviderAddress() / zip);
  e2e::Workspace ws2;
  UseMirror(ws2, home.Path(), packed.Path());
  const auto fromPacked = InitAndCheck(ws2);

  // The host hashes the same package either way.
  EXPECT_EQ(WithPrefix(fromUnpacked, "h1:"), WithPrefix(fromPacked, "h1:"));
  // A host that records the archive's own hash records the one SHA256SUMS gives.
  for (const auto& h : WithPrefix(fromPacked, "zh:")) EXPECT_EQ(h, "zh:" + zipSum);
}

// Without SIGN_KEY: no signature, said so, and none left from an earlier run; the same
// build packs to the same bytes.
TEST(InstallTest, ReleaseWithoutSignKeySaysSoAndRepeatsItsBytes) {
  const std::string sig = kName + "_" + kVersion + "_SHA256SUMS.sig";
  TempDir first("valtorra-release-");
  std::ofstream(first.Path() / sig) << "left by an earlier run";
  auto r = Release(first.Path());
  ASSERT_EQ(r.exit_code, 0) << r.text;
  EXPECT_NE(r.text.find("No signature written: SIGN_KEY is not set"), std::string::npos) << r.text;
  EXPECT_FALSE(fs::exists(first.Path() / sig));

  TempDir second("valtorra-release-");
  r = Release(second.Path());
  ASSERT_EQ(r.exit_code, 0) << r.text;
  const std::string prefix = kName + "_" + kVersion + "_";
  std::vector<std::string> files = {prefix + "SHA256SUMS"};
  for (const std::string& platform : ReleasePlatforms()) {
    files.push_back(prefix + platform + ".zip");
    files.push_back(prefix + platform + ".debug");
  }
  for (const std::string& file : files) {
    ASSERT_TRUE(fs::exists(first.Path() / file)) << file;
    EXPECT_EQ(ReadBytes(first.Path() / file), ReadBytes(second.Path() / file)) << file;
  }
}

// Only a clean checkout at the tag of the build's version, with its changelog heading, is
// released; anything else is refused before any file is written, unless SNAPSHOT=1 asks for a
// snapshot. Each case is a git repository of its own holding release.sh and CHANGELOG.md.
TEST(InstallTest, ReleaseTakesOnlyACleanCheckoutAtItsTagUnlessASnapshot) {
  struct Case {
    const char* name;
    std::string setup;  // shell commands in the repository, after its first commit
    bool snapshot;
    std::string said;   // in the output; empty for a release
  };
  const std::string tag = "git tag -a v" + kVersion + " -m release";
  const std::vector<Case> cases = {
      {"at its tag", tag, false, ""},
      {"no tag", "", false, "the checkout is not at the tag v" + kVersion},
      {"another version's tag", "git tag -a v0.0.1 -m old", false, "not at the tag v" + kVersion},
      {"after its tag", tag + " && git commit -q --allow-empty -m next", false,
       "not at the tag v" + kVersion},
      {"changes not committed", tag + " && echo more >> CHANGELOG.md", false,
       "changes that are not committed"},
      {"files not committed", tag + " && touch new.cc", false, "changes that are not committed"},
      {"no changelog heading", "sed -i 's/^## /## 0.0./' CHANGELOG.md && git commit -qam x && " + tag,
       false, "CHANGELOG.md has no heading \"## " + kVersion + "\""},
      {"no git", "rm -rf .git", false, "is not a git checkout"},
      {"snapshot without a tag", "", true, "Snapshot, not a release: the checkout is not at the tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir repo("valtorra-checkout-");
    TempDir out("valtorra-release-");
    fs::create_directories(repo.Path() / "scripts");
    fs::copy_file(SourceDir() / "scripts/release.sh", repo.Path() / "scripts/release.sh");
    std::ofstream(repo.Path() / "CHANGELOG.md") << "## " << kVersion << " (Unreleased)\n";
    auto r = Shell("cd " + Quote(repo.Path().string()) +
                   " && export GIT_CONFIG_COUNT=2 GIT_CONFIG_KEY_0=user.name GIT_CONFIG_VALUE_0=t"
                   " GIT_CONFIG_KEY_1=user.email GIT_CONFIG_VALUE_1=t@example.invalid"
                   " && git init -q && git add -A && git commit -qm one" +
                   (c.setup.empty() ? "" : " && " + c.setup));
    ASSERT_EQ(r.exit_code, 0) << r.text;
    r = Shell(std::string(c.snapshot ? "SNAPSHOT=1 " : "") + "bash " +
              Quote((repo.Path() / "scripts/release.sh").string()) + " " +
              Quote(BuildDir().string()) + " " + Quote(out.Path().string()));
    const bool packed = fs::exists(out.Path() / (kName + "_" + kVersion + "_SHA256SUMS"));
    if (c.said.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.text;
      EXPECT_TRUE(packed) << r.text;
      EXPECT_EQ(r.text.find("Snapshot"), std::string::npos) << r.text;
    } else if (c.snapshot) {
      EXPECT_EQ(r.exit_code, 0) << r.text;
      EXPECT_TRUE(packed) << r.text;
      EXPECT_NE(Flat(r.text).find(c.said), std::string::npos) << r.text;
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.text;
      EXPECT_FALSE(packed) << r.text;
      EXPECT_NE(Flat(r.text).find(c.said), std::string::npos) << r.text;
      EXPECT_NE(r.text.find("SNAPSHOT=1"), std::string::npos) << r.text;
    }
  }
}

}  // namespace
