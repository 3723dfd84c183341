// The provider as users get it: `make install` into the home directory the
// hosts search by themselves, and the release archive put into a mirror.
#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kVersion = VALTORRA_VERSION_STR;
// What a snapshot of this build is named for: a pre-release, which only an exact constraint selects.
const std::string kSnapshot = kVersion + "-SNAPSHOT";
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

// Skips the comparison of the linked packages with Debian's updates, which needs fresh package
// lists (the network): every release test but the one of that comparison.
const std::string kSkipUpdateCheck = "VALTORRA_RELEASE_SKIP_UPDATE_CHECK=1";

// scripts/release.sh into `out`, from this build and the arm64 one when requested, as `make
// release` runs it, with `env` before it; signing with `sign_key` from `gnupg_home` when given.
// A snapshot: what is packed does not depend on the checkout's tags, which the test of the tag
// rule below covers.
Output Release(const fs::path& out, const std::string& sign_key = "",
               const fs::path& gnupg_home = {}, const std::string& env_before = kSkipUpdateCheck) {
  std::string env = env_before + " SNAPSHOT=1 SIGN_KEY=" + Quote(sign_key) + " ";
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

// "~> MAJOR.0": any release of this major version, as a user would pin it; a pre-release such
// as a snapshot only by its exact version.
std::string Constraint(const std::string& version) {
  if (version != kVersion) return version;
  return "~> " + kVersion.substr(0, kVersion.find('.')) + ".0";
}

std::string Config(const std::string& version) {
  return "terraform {\n  required_providers {\n    valtorra = {\n      source  = \"" +
         e2e::ProviderSource() + "\"\n      version = \"" + Constraint(version) +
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

// Inits `ws` with the configuration constrained to `version`, checks the lock file and
// that the installed provider runs; returns the hashes it recorded.
std::set<std::string> InitAndCheck(e2e::Workspace& ws, const std::string& version = kVersion) {
  ws.Write("main.tf", Config(version));
  auto r = ws.Tofu({"init", "-input=false", "-no-color"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string lock = ws.Read(".terraform.lock.hcl");
  EXPECT_NE(lock.find("provider \"" + e2e::ProviderAddress() + "\""), std::string::npos) << lock;
  EXPECT_NE(lock.find("version     = \"" + version + "\""), std::string::npos) << lock;
  EXPECT_NE(lock.find("constraints = \"" + Constraint(version) + "\""), std::string::npos) << lock;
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

  // The binary as released: stripped, a fraction of the build's own; stored once, the second
  // address a link to the first.
  const auto path = [&](const std::string& address) {
    return home.Path() / ".terraform.d/plugins" / address / kVersion / kPlatform /
           (kName + "_v" + kVersion);
  };
  const fs::path stored = path(kInstalledAddresses[0]);
  const fs::path linked = path(kInstalledAddresses[1]);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stored))) << stored;
  EXPECT_LT(fs::file_size(stored), 20u << 20);
  EXPECT_TRUE(e2e::ReadElf(stored).symbols.empty()) << stored << " has a symbol table";
  EXPECT_TRUE(fs::is_symlink(linked)) << linked;
  EXPECT_TRUE(fs::equivalent(linked, stored)) << linked;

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

// The first line of a command's output, without its newline; empty when it failed.
std::string FirstLine(const std::string& command) {
  auto r = Shell(command);
  if (r.exit_code != 0) return "";
  return r.text.substr(0, r.text.find('\n'));
}

// dpkg's source package and version of the binary package `pkg`: "SOURCE VERSION".
std::string SourceOf(const std::string& pkg) {
  return FirstLine("dpkg-query -W -f='${source:Package} ${source:Version}\\n' " + Quote(pkg));
}

// The binary package holding `file`, as `dpkg -S` names it.
std::string PackageOf(const fs::path& file) {
  const std::string line = FirstLine("dpkg -S " + Quote(file.string()));
  return line.substr(0, line.find(": "));
}

// The bill of materials `sbom` of the zip `zip` packed from `build`: SPDX 2.3 describing the
// provider in that zip; every static archive on the provider's link line (as ninja runs it) a
// file of it; and Debian's source packages of the libraries, the C library and the compiler
// named with the versions dpkg has, libcurl with the one scripts/build-curl.sh built.
void ExpectBillOfMaterials(const fs::path& sbom, const fs::path& zip, const fs::path& build) {
  SCOPED_TRACE(sbom.filename().string());
  std::ifstream in(sbom);
  const json doc = json::parse(in, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << ReadBytes(sbom);
  EXPECT_EQ(doc.value("spdxVersion", ""), "SPDX-2.3");
  EXPECT_EQ(doc.value("dataLicense", ""), "CC0-1.0");
  std::map<std::string, json> packages;
  for (const auto& p : doc["packages"]) packages[p.value("SPDXID", "")] = p;
  ASSERT_EQ(doc["documentDescribes"].size(), 1u);
  const std::string provider = doc["documentDescribes"][0];
  EXPECT_EQ(packages[provider].value("name", ""), kName);
  EXPECT_EQ(packages[provider].value("versionInfo", ""), kSnapshot);
  const std::string zipSum = FirstLine("sha256sum " + Quote(zip.string()) + " | cut -d' ' -f1");
  EXPECT_EQ(packages[provider]["checksums"],
            json::parse(R"([{"algorithm": "SHA256", "checksumValue": ")" + zipSum + "\"}]"));

  std::set<std::string> files, linked, tools;
  for (const auto& f : doc["files"]) files.insert(f.value("fileName", ""));
  for (const auto& rel : doc["relationships"]) {
    const std::string type = rel.value("relationshipType", "");
    if (type == "STATIC_LINK" && rel.value("spdxElementId", "") == provider) {
      linked.insert(rel.value("relatedSpdxElement", ""));
    }
    if (type == "BUILD_TOOL_OF" && rel.value("relatedSpdxElement", "") == provider) {
      tools.insert(rel.value("spdxElementId", ""));
    }
  }

  const std::string link =
      FirstLine("ninja -C " + Quote(build.string()) + " -t commands " + kName + " | tail -n 1");
  ASSERT_NE(link.find("-o " + kName), std::string::npos) << link;
  std::istringstream words(link);
  size_t archives = 0;
  std::string cxx;  // the compiler driver that links: the first word after ninja's ": &&"
  for (std::string w; words >> w;) {
    if (cxx.empty() && w != ":" && w != "&&") cxx = w;
    if (!w.ends_with(".a")) continue;
    const fs::path archive = (fs::path(w).is_absolute() ? fs::path(w) : build / w).lexically_normal();
    ++archives;
    // SPDX names files relative to a root: the build machine's.
    EXPECT_TRUE(files.contains("." + archive.string())) << archive << " is linked and not in the SBOM";
  }
  EXPECT_GT(archives, 20u) << link;

  // Each as a package of the SBOM: Debian's source package, its version, how it takes part.
  struct Expected {
    std::string what;
    std::string source;  // "SOURCE VERSION"
    bool is_linked;
  };
  const std::string arch = build == BuildDir() ? FirstLine("dpkg --print-architecture") : "arm64";
  std::vector<Expected> expected;
  for (const auto& [what, pkg] : std::vector<std::pair<std::string, std::string>>{
           {"c-ares", "libc-ares-dev"}, {"gRPC", "libgrpc++-dev"}, {"protobuf", "libprotobuf-dev"},
           {"abseil", "libabsl-dev"}, {"re2", "libre2-dev"}, {"OpenSSL", "libssl-dev"},
           {"zlib", "zlib1g-dev"}}) {
    expected.push_back({what, SourceOf(pkg + ":" + arch), true});
  }
  expected.push_back(
      {"curl", "curl " + FirstLine("dpkg-query -W -f='${Version}' libcurl4-openssl-dev"), true});
  const fs::path libc = FirstLine(Quote(cxx) + " -print-file-name=libc.a");
  expected.push_back({"the C library", SourceOf(PackageOf(fs::canonical(libc))), true});
  expected.push_back({"the compiler", SourceOf(PackageOf(fs::canonical(cxx))), false});
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.what);
    ASSERT_NE(e.source.find(' '), std::string::npos) << "dpkg has no source of it: " << e.source;
    const std::string name = e.source.substr(0, e.source.find(' '));
    const std::string version = e.source.substr(e.source.find(' ') + 1);
    std::string id;
    for (const auto& [pid, p] : packages) {
      if (p.value("name", "") == name && p.value("versionInfo", "") == version) id = pid;
    }
    EXPECT_FALSE(id.empty()) << "no package " << name << " " << version << " in " << sbom;
    if (e.is_linked) {
      EXPECT_TRUE(linked.contains(id)) << name << " is not said to be linked";
    } else {
      EXPECT_TRUE(tools.contains(id)) << name << " is not said to build the provider";
    }
  }
}

TEST(InstallTest, ReleaseArtefactsAreSignedAndInstallFromAMirror) {
  ThrowawayKey key;
  TempDir out("valtorra-release-");
  auto r = Release(out.Path(), ThrowawayKey::kUser, key.Home());
  ASSERT_EQ(r.exit_code, 0) << r.text;
  EXPECT_EQ(r.text.find("No signature"), std::string::npos) << r.text;

  // A snapshot's files say so in their names, as the version they are for.
  const std::string prefix = kName + "_" + kSnapshot + "_";
  const std::string zip = prefix + kPlatform + ".zip";
  const std::string sums = prefix + "SHA256SUMS";
  const std::string sig = sums + ".sig";
  const std::string manifest = prefix + "manifest.json";
  std::set<std::string> files, summed = {manifest};
  for (const auto& e : fs::directory_iterator(out.Path())) files.insert(e.path().filename());
  std::set<std::string> expected = {sums, sig, manifest};
  for (const std::string& platform : ReleasePlatforms()) {
    expected.insert({prefix + platform + ".zip", prefix + platform + ".spdx.json",
                     prefix + platform + ".debug"});
    summed.insert({prefix + platform + ".zip", prefix + platform + ".spdx.json"});
  }
  EXPECT_EQ(files, expected);

  // The manifest is the repository's, which declares the plugin protocol the provider serves,
  // and says that this is a snapshot.
  std::ifstream in(out.Path() / manifest);
  json m = json::parse(in, nullptr, false);
  std::ifstream repoIn(SourceDir() / "terraform-registry-manifest.json");
  json repo = json::parse(repoIn, nullptr, false);
  EXPECT_EQ(repo, json::parse(R"({"version": 1, "metadata": {"protocol_versions": ["6.0"]}})"))
      << repo.dump();
  ASSERT_TRUE(m.is_object() && m["metadata"].contains("snapshot")) << m.dump();
  EXPECT_NE(m["metadata"]["snapshot"].get<std::string>().find("SNAPSHOT"), std::string::npos);
  m["metadata"].erase("snapshot");
  EXPECT_EQ(m, repo) << m.dump();

  // SHA256SUMS lists the zips, the manifest and the bills of materials, and their sums hold.
  std::ifstream sumsIn(out.Path() / sums);
  std::set<std::string> listed;
  std::string zipSum;
  for (std::string line; std::getline(sumsIn, line);) {
    std::smatch m2;
    ASSERT_TRUE(std::regex_match(line, m2, std::regex("([0-9a-f]{64})  (\\S+)"))) << line;
    listed.insert(m2[2].str());
    if (m2[2].str() == zip) zipSum = m2[1].str();
  }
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
    EXPECT_EQ(r.text, kName + "_v" + kSnapshot + "\n");
    EXPECT_LT(fs::file_size(out.Path() / platformZip), 8u << 20);

    TempDir unzipped("valtorra-unzipped-");
    r = Shell("unzip -q " + Quote((out.Path() / platformZip).string()) + " -d " +
              Quote(unzipped.Path().string()));
    ASSERT_EQ(r.exit_code, 0) << r.text;
    const fs::path binary = unzipped.Path() / (kName + "_v" + kSnapshot);
    // For the platform it is named for, whatever the machine that packed it, and hardened.
    EXPECT_TRUE(e2e::IsStaticPIE(binary, platform == "linux_arm64" ? EM_AARCH64 : EM_X86_64));
    EXPECT_TRUE(e2e::IsHardened(binary));

    ExpectBillOfMaterials(out.Path() / (prefix + platform + ".spdx.json"),
                          out.Path() / platformZip,
                          platform == "linux_arm64" ? e2e::Arm64ProviderBinary().parent_path()
                                                    : BuildDir());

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
  const fs::path dir = unpacked.Path() / e2e::ProviderAddress() / kSnapshot / kPlatform;
  fs::create_directories(dir);
  r = Shell("unzip -q " + Quote((out.Path() / zip).string()) + " -d " + Quote(dir.string()));
  ASSERT_EQ(r.exit_code, 0) << r.text;

  e2e::Workspace ws1;
  UseMirror(ws1, home.Path(), unpacked.Path());
  const auto fromUnpacked = InitAndCheck(ws1, kSnapshot);

  // Packed: the zip as it is, which the host unpacks itself.
  TempDir packed("valtorra-mirror-");
  fs::create_directories(packed.Path() / e2e::ProviderAddress());
  fs::copy_file(out.Path() / zip, packed.Path() / e2e::ProviderAddress() / zip);
  e2e::Workspace ws2;
  UseMirror(ws2, home.Path(), packed.Path());
  // The hosts read a packed zip's name lower-cased, so its pre-release too: 1.0.1-snapshot.
  std::string packedVersion = kSnapshot;
  std::transform(packedVersion.begin(), packedVersion.end(), packedVersion.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  const auto fromPacked = InitAndCheck(ws2, packedVersion);

  // The host hashes the same package either way.
  EXPECT_EQ(WithPrefix(fromUnpacked, "h1:"), WithPrefix(fromPacked, "h1:"));
  // A host that records the archive's own hash records the one SHA256SUMS gives.
  for (const auto& h : WithPrefix(fromPacked, "zh:")) EXPECT_EQ(h, "zh:" + zipSum);
}

// Without SIGN_KEY: no signature, said so, and none left from an earlier run; the same
// build packs to the same bytes.
TEST(InstallTest, ReleaseWithoutSignKeySaysSoAndRepeatsItsBytes) {
  const std::string sig = kName + "_" + kSnapshot + "_SHA256SUMS.sig";
  TempDir first("valtorra-release-");
  std::ofstream(first.Path() / sig) << "left by an earlier run";
  auto r = Release(first.Path());
  ASSERT_EQ(r.exit_code, 0) << r.text;
  EXPECT_NE(r.text.find("No signature written: SIGN_KEY is not set"), std::string::npos) << r.text;
  EXPECT_FALSE(fs::exists(first.Path() / sig));

  TempDir second("valtorra-release-");
  r = Release(second.Path());
  ASSERT_EQ(r.exit_code, 0) << r.text;
  const std::string prefix = kName + "_" + kSnapshot + "_";
  std::vector<std::string> files = {prefix + "SHA256SUMS", prefix + "manifest.json"};
  for (const std::string& platform : ReleasePlatforms()) {
    files.push_back(prefix + platform + ".zip");
    files.push_back(prefix + platform + ".spdx.json");
    files.push_back(prefix + platform + ".debug");
  }
  for (const std::string& file : files) {
    ASSERT_TRUE(fs::exists(first.Path() / file)) << file;
    EXPECT_EQ(ReadBytes(first.Path() / file), ReadBytes(second.Path() / file)) << file;
  }
}

// Only a clean checkout at the tag of the build's version, with its changelog heading, is
// released; anything else is refused before any file is written, unless SNAPSHOT=1 asks for a
// snapshot, named as one. Each case is a git repository of its own holding the release's
// scripts, the registry manifest and CHANGELOG.md.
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
      {"snapshot at its tag", tag, true, "Snapshot, not a release: SNAPSHOT=1 asked for one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir repo("valtorra-checkout-");
    TempDir out("valtorra-release-");
    fs::create_directories(repo.Path() / "scripts");
    for (const char* file :
         {"scripts/release.sh", "scripts/sbom.py", "terraform-registry-manifest.json"}) {
      fs::copy_file(SourceDir() / file, repo.Path() / file);
    }
    std::ofstream(repo.Path() / "CHANGELOG.md") << "## " << kVersion << " (Unreleased)\n";
    auto r = Shell("cd " + Quote(repo.Path().string()) +
                   " && export GIT_CONFIG_COUNT=2 GIT_CONFIG_KEY_0=user.name GIT_CONFIG_VALUE_0=t"
                   " GIT_CONFIG_KEY_1=user.email GIT_CONFIG_VALUE_1=t@example.invalid"
                   " && git init -q && git add -A && git commit -qm one" +
                   (c.setup.empty() ? "" : " && " + c.setup));
    ASSERT_EQ(r.exit_code, 0) << r.text;
    r = Shell(kSkipUpdateCheck + " " + (c.snapshot ? "SNAPSHOT=1 " : "") + "bash " +
              Quote((repo.Path() / "scripts/release.sh").string()) + " " +
              Quote(BuildDir().string()) + " " + Quote(out.Path().string()));
    const fs::path released = out.Path() / (kName + "_" + kVersion + "_SHA256SUMS");
    const fs::path snapshot = out.Path() / (kName + "_" + kSnapshot + "_SHA256SUMS");
    if (c.said.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.text;
      EXPECT_TRUE(fs::exists(released)) << r.text;
      EXPECT_FALSE(fs::exists(snapshot)) << r.text;
      EXPECT_EQ(r.text.find("Snapshot"), std::string::npos) << r.text;
      // A release's manifest is the repository's, byte for byte.
      EXPECT_EQ(ReadBytes(out.Path() / (kName + "_" + kVersion + "_manifest.json")),
                ReadBytes(SourceDir() / "terraform-registry-manifest.json"));
    } else if (c.snapshot) {
      EXPECT_EQ(r.exit_code, 0) << r.text;
      EXPECT_TRUE(fs::exists(snapshot)) << r.text;
      EXPECT_FALSE(fs::exists(released)) << r.text;
      EXPECT_NE(Flat(r.text).find(c.said), std::string::npos) << r.text;
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.text;
      EXPECT_TRUE(fs::is_empty(out.Path())) << r.text;
      EXPECT_NE(Flat(r.text).find(c.said), std::string::npos) << r.text;
      EXPECT_NE(r.text.find("SNAPSHOT=1"), std::string::npos) << r.text;
    }
  }
}

// A release links the fixes Debian has published: a build whose linked packages apt offers in
// a newer version is refused before anything is packed, naming them and the command that
// upgrades them. apt is faked: apt-cache answers as this machine's does, with each case's
// change made by awk; apt-get update does nothing.
TEST(InstallTest, ReleaseRefusesABuildWhoseLinkedPackagesDebianHasUpdated) {
  struct Case {
    const char* name;
    std::string awk;  // over `apt-cache policy`'s output; `installed` holds the Installed: version
    std::vector<std::string> said;  // empty: packed
  };
  const std::string current = R"(/^  Installed:/ { installed = $2 } /^  Candidate:/ { $0 = "  Candidate: " installed })";
  const std::vector<Case> cases = {
      {"every package current", current + " { print }", {}},
      {"an OpenSSL update", current + R"( /^  Candidate:/ && stanza == "libssl-dev:" { $0 = "  Candidate: 9.9.9-1" } { print })",
       {"Debian has updates of packages this build linked",
        "libssl-dev:" + FirstLine("dpkg --print-architecture") + ": linked " +
            FirstLine("dpkg-query -W -f='${Version}' libssl-dev:$(dpkg --print-architecture)") +
            ", apt offers 9.9.9-1",
        "make deps UPGRADE=1"}},
      {"no security archive", current + " /bookworm-security/ { next } { print }",
       {"apt has no bookworm-security source"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fake("valtorra-apt-");
    std::ofstream(fake.Path() / "apt-cache")
        << "#!/bin/sh\napt-cache \"$@\" | awk '/^[^ ].*:$/ { stanza = $0 } " << c.awk << "'\n";
    fs::permissions(fake.Path() / "apt-cache", fs::perms::owner_all);
    TempDir out("valtorra-release-");
    auto r = Release(out.Path(), "", {},
                     "VALTORRA_APT_GET=true VALTORRA_APT_CACHE=" +
                         Quote((fake.Path() / "apt-cache").string()));
    const bool packed = fs::exists(out.Path() / (kName + "_" + kSnapshot + "_SHA256SUMS"));
    if (c.said.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.text;
      EXPECT_TRUE(packed) << r.text;
      EXPECT_NE(r.text.find("linked packages are at the versions apt offers"), std::string::npos)
          << r.text;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.text;
    EXPECT_TRUE(fs::is_empty(out.Path())) << r.text;
    for (const std::string& said : c.said) {
      EXPECT_NE(r.text.find(said), std::string::npos) << said << "\n" << r.text;
    }
  }
}

}  // namespace
