// The binary of the release zip on machines other than the one that built it: in a root that
// holds nothing the host and the provider could lean on (no C library, no locale files, no
// system CA), and in a Debian 11 root (glibc 2.31). The host and the provider run in the root,
// entered with chroot; the emulator serves HTTPS outside it, on loopback, with a certificate for
// the name the root's /etc/hosts gives 127.0.0.1, and the provider learns its CA from
// SSL_CERT_FILE alone.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kHost = "api.valtorra.test";

// A record whose value comes from a data source: both kinds of read, and a write.
const std::string kConfig = R"(data "valtorra_servers" "active" {
  status = "active"
}

resource "valtorra_dns_record" "portable" {
  domain = "example.com"
  name   = "Portable"
  type   = "A"
  value  = data.valtorra_servers.active.servers[0].ip
}
)";

fs::path SourceDir() { return VALTORRA_SOURCE_DIR; }

// `path` as seen from inside `root`.
fs::path Inside(const fs::path& root, const fs::path& path) {
  return fs::path("/") / path.lexically_relative(root);
}

// Puts `from` at `to`: a hard link where both are on one file system (the host binary is
// large), else a copy.
void Place(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::create_hard_link(fs::canonical(from), to, ec);
  if (ec) fs::copy_file(fs::canonical(from), to);
}

// The records of example.com's zone the emulator holds with this name and type.
json ZoneRecords(const e2e::Emulator& emu, const std::string& name, const std::string& type) {
  json out = json::array();
  for (const json& r : emu.ZoneRecords("example.com"))
    if (r["name"] == name && r["type"] == type) out.push_back(r);
  return out;
}

class PortabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // chroot(2) needs root; a run that cannot enter the roots proves nothing, so it fails.
    ASSERT_EQ(geteuid(), 0u) << "this test enters roots with chroot, which needs root (CI runs "
                                "the tests as root); it cannot run as uid "
                             << geteuid();
  }

  // Init, apply, an empty plan and destroy of kConfig in `root`, with everything of this run
  // in `run`, a folder inside it: the host, the mirror holding the release zip, the CA, the
  // workspace and the provider's temporary folder.
  void ApplyInRoot(const fs::path& root, const fs::path& run) const {
    e2e::TestCA ca(kHost);
    e2e::Emulator emu(ca);
    ASSERT_FALSE(emu.URL().empty());

    e2e::TempDir release("valtorra-release-");
    // A snapshot: the binary under test, whatever the checkout's tags.
    // Debian's updates are the release's to check, not this test's.
    auto r = e2e::Shell("VALTORRA_RELEASE_SKIP_UPDATE_CHECK=1 SNAPSHOT=1 SIGN_KEY= bash " +
                        e2e::Quote((SourceDir() / "scripts/release.sh").string()) + " " +
                        e2e::Quote(e2e::ProviderBinary().parent_path().string()) + " " +
                        e2e::Quote(release.Path().string()));
    ASSERT_EQ(r.exit_code, 0) << r.text;
    fs::path zip;
    for (const auto& e : fs::directory_iterator(release.Path()))
      if (e.path().extension() == ".zip") zip = e.path();
    ASSERT_FALSE(zip.empty()) << r.text;

    // The packed layout: the host takes the zip itself from the mirror and unpacks it.
    Place(zip, run / "mirror" / e2e::ProviderAddress() / zip.filename());
    const fs::path host = run / "bin" / e2e::HostBinary().filename();
    Place(e2e::HostBinary(), host);
    Place(ca.CAFile(), run / "ca.pem");
    fs::create_directories(run / "work");
    fs::create_directories(run / "tmp");

    e2e::Workspace ws(e2e::Chroot{.root = root,
                                  .parent = run / "work",
                                  .host = Inside(root, host),
                                  .mirror = Inside(root, run / "mirror")});
    ws.SetEnv("VALTORRA_API_URL", emu.URLFor(kHost));
    ws.SetEnv("SSL_CERT_FILE", Inside(root, run / "ca.pem").string());
    // The plugin's socket: in this run's folder, not in a root others share.
    ws.SetEnv("TMPDIR", Inside(root, run / "tmp").string());
    // A snapshot is a pre-release, which only its exact version selects; the hosts read a
    // packed zip's name lower-cased.
    std::string block = e2e::ProviderBlock(e2e::DefaultKey());
    const std::string source = "source = \"" + e2e::ProviderSource() + "\"";
    std::string version = std::string(VALTORRA_VERSION_STR) + "-snapshot";
    block.replace(block.find(source), source.size(),
                  source + "\n      version = \"" + version + "\"");
    ws.Write("main.tf", block + kConfig);

    auto init = ws.Tofu({"init", "-input=false", "-no-color"});
    ASSERT_EQ(init.exit_code, 0) << init.out << init.err;

    auto apply = ws.Tofu({"apply", "-auto-approve", "-json", "-input=false"});
    ASSERT_EQ(apply.exit_code, 0) << apply.out << apply.err;
    EXPECT_TRUE(e2e::Summaries(apply, "error").empty()) << apply.out;
    const json made = ZoneRecords(emu, "portable.example.com.", "A");
    ASSERT_EQ(made.size(), 1u) << made.dump();
    EXPECT_EQ(made[0]["value"], "203.0.113.10");

    // Every request came over TLS by the name, which only the root's /etc/hosts resolves.
    const json requests = emu.Requests();
    ASSERT_FALSE(requests.empty());
    for (const json& req : requests)  // (the log holds the key: only the path is shown)
      EXPECT_EQ(e2e::RequestHeader(req, "Host").substr(0, kHost.size() + 1), kHost + ":")
          << req.value("method", "") << " " << req.value("path", "");

    EXPECT_TRUE(ws.PlansNoChanges());

    auto destroy = ws.Tofu({"destroy", "-auto-approve", "-json", "-input=false"});
    ASSERT_EQ(destroy.exit_code, 0) << destroy.out << destroy.err;
    EXPECT_EQ(ZoneRecords(emu, "portable.example.com.", "A"), json::array());
  }
};

TEST_F(PortabilityTest, ReleaseBinaryRunsInAnEmptyRoot) {
  e2e::TempDir root("valtorra-root-");
  // What the hosts need of a system, and no more: /etc/hosts for the API's name, /tmp for the
  // plugin's socket, /dev/null for the standard input OpenTofu gives the provider.
  fs::create_directories(root.Path() / "etc");
  std::ofstream(root.Path() / "etc/hosts") << "127.0.0.1\t" << kHost << "\n";
  fs::create_directories(root.Path() / "tmp");
  fs::create_directories(root.Path() / "dev");
  ASSERT_EQ(mknod((root.Path() / "dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0)
      << "cannot make " << root.Path() / "dev/null" << ": " << std::strerror(errno);
  ApplyInRoot(root.Path(), root.Path());
}

TEST_F(PortabilityTest, ReleaseBinaryRunsInDebian11) {
  // Made once into the cache, and reused; its output ends with the root's path.
  auto made = e2e::Shell("bash " + e2e::Quote((SourceDir() / "scripts/debian11-root.sh").string()));
  ASSERT_EQ(made.exit_code, 0) << "no Debian 11 root: " << made.text;
  std::string text = made.text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const fs::path root = text.substr(text.rfind('\n') + 1);
  std::ifstream version(root / "etc/debian_version");
  std::string release;
  std::getline(version, release);
  ASSERT_TRUE(release.starts_with("11.")) << root << " holds Debian " << release;

  // This run's folder, removed afterwards: the root stays as the script made it.
  e2e::TempDir run("valtorra-run-", root / "tmp");
  ApplyInRoot(root, run.Path());
}

}  // namespace
