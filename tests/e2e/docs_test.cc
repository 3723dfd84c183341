// The user documentation against the built provider: the committed pages under docs/
// are what scripts/gen-docs.py makes of the schema the host prints; every example
// under examples/ (but the demo) passes `validate`; every resource example imports (with
// the command and with its `import` blocks), applies and destroys against the emulator as
// its page says.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path& SourceRoot() {
  // Not __FILE__: ccache with a base_dir makes it relative to the build directory.
  static const fs::path root = VALTORRA_SOURCE_DIR;
  return root;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `argv` (looked up on the PATH) with its output in `log`; returns its exit status.
int RunCommand(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, args[0], &files, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (err != 0) return 127;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The relative paths of the Markdown files under `dir`.
std::set<std::string> Pages(const fs::path& dir) {
  std::set<std::string> pages;
  if (!fs::exists(dir)) return pages;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".md")
      pages.insert(fs::relative(e.path(), dir).string());
  }
  return pages;
}

TEST(DocsTest, CommittedPagesAreWhatTheSchemaGives) {
  e2e::Workspace ws;
  ws.Write("main.tf", e2e::RequiredProviders());
  ws.Init();
  const auto schema = ws.Tofu({"providers", "schema", "-json"});
  ASSERT_EQ(schema.exit_code, 0) << schema.out << schema.err;
  ws.Write("schema.json", schema.out);

  const fs::path fresh = ws.Dir() / "docs";
  const fs::path log = ws.Dir() / "gen-docs.log";
  ASSERT_EQ(RunCommand({"python3", (SourceRoot() / "scripts/gen-docs.py").string(), "--schema",
                 (ws.Dir() / "schema.json").string(), "--out", fresh.string()},
                log),
            0)
      << Slurp(log);

  const fs::path committed = SourceRoot() / "docs";
  const std::set<std::string> made = Pages(fresh);
  // Three resources and six data sources, and the provider's own page.
  EXPECT_EQ(made.size(), 10u);
  std::vector<std::string> stale;
  for (const std::string& page : made) {
    if (!fs::exists(committed / page)) {
      stale.push_back(page + ": missing");
    } else if (Slurp(committed / page) != Slurp(fresh / page)) {
      stale.push_back(page + ": differs (diff -u docs/" + page + " " + (fresh / page).string() +
                      " with VALTORRA_E2E_KEEP=1)");
    }
  }
  for (const char* folder : {"resources", "data-sources"}) {
    for (const std::string& page : Pages(committed / folder)) {
      const std::string rel = std::string(folder) + "/" + page;
      if (!made.contains(rel)) stale.push_back(rel + ": no such type in the provider");
    }
  }
  std::string report;
  for (const auto& s : stale) report += "\n  " + s;
  EXPECT_TRUE(stale.empty()) << "docs/ is out of date; run `make docs`:" << report;
}

// Every example directory, as a path relative to examples/.
std::vector<std::string> ExampleDirs() {
  std::vector<std::string> dirs = {"provider"};
  for (const char* kind : {"resources", "data-sources"}) {
    const fs::path base = SourceRoot() / "examples" / kind;
    if (!fs::exists(base)) continue;
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(base)) {
      if (e.is_directory()) found.push_back(std::string(kind) + "/" + e.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    dirs.insert(dirs.end(), found.begin(), found.end());
  }
  return dirs;
}

// The example of a resource's `import` blocks, beside its resource.tf.
constexpr const char* kImportBlocks = "import-by-string-id.tf";

// A workspace holding the example's .tf files, with the provider's source added when the
// example does not declare it (only the provider example does). `import_blocks` false leaves
// out the example of `import` blocks.
void CopyExample(const e2e::Workspace& ws, const std::string& dir, bool import_blocks = true) {
  bool declares = false;
  for (const auto& e : fs::directory_iterator(SourceRoot() / "examples" / dir)) {
    if (e.path().extension() != ".tf") continue;
    if (!import_blocks && e.path().filename() == kImportBlocks) continue;
    const std::string text = Slurp(e.path());
    declares = declares || text.find("required_providers") != std::string::npos;
    ws.Write(e.path().filename().string(), text);
  }
  if (!declares) ws.Write("versions.tf", e2e::RequiredProviders());
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class ExampleTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ExampleTest, Validates) {
  e2e::Workspace ws;
  CopyExample(ws, GetParam());
  ws.Init();
  const auto r = ws.Tofu({"validate", "-json", "-no-color"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const json result = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(result.is_object()) << r.out << r.err;
  EXPECT_TRUE(result.value("valid", false)) << r.out;
  EXPECT_EQ(result.value("error_count", -1), 0) << r.out;
  EXPECT_EQ(result.value("warning_count", -1), 0) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleTest, ::testing::ValuesIn(ExampleDirs()), TestName);

// The configuration blocks of the README, together, make one valid configuration.
TEST(ReadmeTest, ConfigurationBlocksValidate) {
  std::istringstream in(Slurp(SourceRoot() / "README.md"));
  std::string config;
  int blocks = 0;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!inside && line == "```hcl") {
      inside = true;
      ++blocks;
    } else if (inside && line == "```") {
      inside = false;
    } else if (inside) {
      config += line + "\n";
    }
  }
  ASSERT_GT(blocks, 0) << "no ```hcl block in README.md";
  e2e::Workspace ws;
  ws.Write("main.tf", config);
  ws.Init();
  const auto r = ws.Tofu({"validate", "-json", "-no-color"});
  const json result = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(result.is_object()) << r.out << r.err;
  EXPECT_TRUE(result.value("valid", false)) << r.out;
  EXPECT_EQ(result.value("warning_count", -1), 0) << r.out;
}

TEST(ExampleLayoutTest, EveryResourceHasAnImportExampleAndEveryTypeAnExample) {
  const fs::path examples = SourceRoot() / "examples";
  for (const char* type : {"valtorra_vps", "valtorra_domain", "valtorra_dns_record"}) {
    EXPECT_TRUE(fs::exists(examples / "resources" / type / "resource.tf")) << type;
    EXPECT_TRUE(fs::exists(examples / "resources" / type / "import.sh")) << type;
    EXPECT_TRUE(fs::exists(examples / "resources" / type / kImportBlocks)) << type;
  }
  for (const char* type : {"valtorra_catalog_products", "valtorra_catalog_product",
                           "valtorra_catalog_tlds", "valtorra_domain_availability",
                           "valtorra_servers", "valtorra_dns_records"}) {
    EXPECT_TRUE(fs::exists(examples / "data-sources" / type / "data-source.tf")) << type;
  }
  EXPECT_TRUE(fs::exists(examples / "provider" / "provider.tf"));
}

// The `terraform import ADDRESS ID` lines of a resource's import.sh.
std::vector<std::pair<std::string, std::string>> ImportCommands(const std::string& type) {
  std::vector<std::pair<std::string, std::string>> commands;
  std::istringstream in(Slurp(SourceRoot() / "examples/resources" / type / "import.sh"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string terraform, import, address, id;
    if (words >> terraform >> import >> address >> id && terraform == "terraform" &&
        import == "import")
      commands.emplace_back(address, id);
  }
  return commands;
}

// The `to` and `id` of each `import` block of a resource's import-by-string-id.tf.
std::vector<std::pair<std::string, std::string>> ImportBlocks(const std::string& type) {
  std::vector<std::pair<std::string, std::string>> blocks;
  std::istringstream in(Slurp(SourceRoot() / "examples/resources" / type / kImportBlocks));
  const std::regex to(R"re(^\s*to\s*=\s*(\S+)\s*$)re");
  const std::regex id(R"re(^\s*id\s*=\s*"([^"]*)"\s*$)re");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, to)) {
      blocks.emplace_back(m[1], "");
    } else if (std::regex_match(line, m, id) && !blocks.empty()) {
      blocks.back().second = m[1];
    }
  }
  return blocks;
}

// The count of a `change_summary` member ("import", "add"...) of a -json run; -1 when absent.
int ChangeCount(const e2e::RunResult& r, const std::string& kind) {
  for (const json& line : r.JSONLines()) {
    if (line.value("type", "") == "change_summary") return line["changes"].value(kind, -1);
  }
  return -1;
}

// What the resource pages say of import and destroy, per type, for either way of importing.
struct ResourceCase {
  std::string type;
  // The warning each destroyed resource gives; empty when destroy deletes instead.
  std::string destroy_warning;
  // The `import` blocks of the example, instead of the commands of its import.sh.
  bool blocks = false;
};

void PrintTo(const ResourceCase& c, std::ostream* os) {
  *os << c.type << (c.blocks ? " (import blocks)" : " (import command)");
}

class ResourceExampleTest : public e2e::Scenario,
                            public ::testing::WithParamInterface<ResourceCase> {};

// The walk-through of the README, for each resource example: the ids of its import.sh, and of
// its `import` blocks, name objects of the emulator's built-in account, so the commands and
// the blocks work as written; the example then applies, the next plan has no changes, and
// destroy does what the page says.
TEST_P(ResourceExampleTest, ImportsAppliesAndDestroysAsDocumented) {
  const ResourceCase& c = GetParam();
  const auto imports = c.blocks ? ImportBlocks(c.type) : ImportCommands(c.type);
  ASSERT_FALSE(imports.empty()) << "no import in the example of " << c.type;
  ws_.SetEnv("VALTORRA_API_KEY", "vt_live_demo");
  CopyExample(ws_, "resources/" + c.type, c.blocks);
  ws_.Init();

  // Each object is in the state under the import's address, as the API has it.
  auto imported = [&](const std::string& address, const std::string& id) {
    const json values = e2e::Values(ws_.State(), address);
    ASSERT_TRUE(values.is_object()) << address << " not in the state after its import";
    // The state's id is the import id's last part (the record id of domain/record_id).
    const std::string state_id = values.value("id", "");
    EXPECT_TRUE(!state_id.empty() && id.ends_with(state_id)) << id << " -> " << values.dump();
    EXPECT_EQ(values["simulated"], false) << values.dump();
  };
  if (!c.blocks) {
    for (const auto& [address, id] : imports) {
      const auto r = ws_.Tofu({"import", "-input=false", "-no-color", address, id});
      ASSERT_EQ(r.exit_code, 0) << address << " " << id << "\n" << r.out << r.err;
      imported(address, id);
    }
    EXPECT_TRUE(e2e::Writes(emu_.Requests()).empty()) << "an import wrote:\n"
                                                      << emu_.Requests().dump(2);
  }

  const auto applied = Apply();
  ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
  EXPECT_TRUE(e2e::Summaries(applied, "error").empty()) << applied.out;
  if (c.blocks) {
    // The blocks imported every object they name, rather than buying or creating it.
    EXPECT_EQ(ChangeCount(applied, "import"), static_cast<int>(imports.size())) << applied.out;
    for (const auto& [address, id] : imports) imported(address, id);
  }
  EXPECT_TRUE(ws_.PlansNoChanges());

  // The example's resources of this type; a budget check beside them has no API object.
  size_t managed = 0;
  const json state = ws_.State();
  for (const json& res : state["values"]["root_module"]["resources"])
    managed += res.value("type", "") == c.type;
  ClearLog();
  const auto destroyed = Destroy();
  ASSERT_EQ(destroyed.exit_code, 0) << destroyed.out << destroyed.err;
  const json writes = e2e::Writes(emu_.Requests());
  const auto warnings = e2e::Summaries(destroyed, "warning");
  if (c.destroy_warning.empty()) {
    EXPECT_TRUE(warnings.empty()) << destroyed.out;
    EXPECT_EQ(writes.size(), managed) << writes.dump(2);
    for (const json& w : writes) EXPECT_EQ(w.value("method", ""), "DELETE") << w.dump();
  } else {
    EXPECT_EQ(warnings, std::vector<std::string>(managed, c.destroy_warning)) << destroyed.out;
    EXPECT_TRUE(writes.empty()) << "destroy wrote:\n" << writes.dump(2);
  }
}

// The availability example's output for each kind of answer: a price, a name sold in
// MyValtorra only, a taken name, an unknown extension, and an extension without a price for
// one year, whose null price the output must not put in its text.
class AvailabilityExampleTest : public e2e::Scenario {};

TEST_F(AvailabilityExampleTest, OutputSaysWhatEachAnswerMeans) {
  const std::string dir = "data-sources/valtorra_domain_availability";
  const std::string example = Slurp(SourceRoot() / "examples" / dir / "data-source.tf");
  const std::string named = "\"my-new-shop.dev\"";
  ASSERT_NE(example.find(named), std::string::npos) << example;
  ws_.SetEnv("VALTORRA_API_KEY", e2e::DefaultKey());
  CopyExample(ws_, dir);
  ws_.Init();

  struct Case {
    std::string domain, said;
    bool no_yearly_price = false;  // the extension .dev loses its price for one year first
  };
  const std::vector<Case> cases = {
      {"my-new-shop.dev", "free for 14.99 EUR a year"},
      {"premium.dev", "free, but registered in MyValtorra only"},
      {"taken.dev", "registered"},
      {"my-new-shop.zz", "unknown"},
      {"my-new-shop.dev", "free, with no price for one year", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    if (c.no_yearly_price) {
      json state = emu_.EmulatorState();
      for (json& tld : state["tlds"])
        if (tld.value("extension", "") == ".dev") tld["register_prices"].erase("1");
      emu_.AdminPut("/_emulator/state", state);
    }
    std::string config = example;
    config.replace(config.find(named), named.size(), "\"" + c.domain + "\"");
    ws_.Write("data-source.tf", config);
    const auto applied = Apply();
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    const auto output = ws_.Tofu({"output", "-raw", "shop_dev"});
    EXPECT_EQ(output.out, c.said) << output.err;
  }
  EXPECT_TRUE(ws_.PlansNoChanges());
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ResourceExampleTest,
    ::testing::Values(ResourceCase{"valtorra_vps", "Server kept in the account"},
                      ResourceCase{"valtorra_domain", "Domain kept in the account"},
                      ResourceCase{"valtorra_dns_record", ""},
                      ResourceCase{"valtorra_vps", "Server kept in the account", true},
                      ResourceCase{"valtorra_domain", "Domain kept in the account", true},
                      ResourceCase{"valtorra_dns_record", "", true}),
    [](const ::testing::TestParamInfo<ResourceCase>& info) {
      return info.param.type + (info.param.blocks ? "_ImportBlocks" : "_ImportCommand");
    });

}  // namespace
