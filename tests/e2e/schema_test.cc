// The schema of every type as the host prints it (`providers schema -json`), held against
// testdata/schema.json type by type: descriptions and their kinds, flags, types, nested
// attributes. A type the provider offers without an entry there fails too.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <common/build_settings.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using nlohmann::json;

// The golden file, with the build's settings put in for their placeholders.
json Golden() {
  const std::filesystem::path file =
      std::filesystem::path(VALTORRA_SOURCE_DIR) / "tests/e2e/testdata/schema.json";
  std::ifstream in(file);
  EXPECT_TRUE(in.good()) << file;
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"${docs_url}", build::kDocsURL},
      {"${portal_url}", build::kPortalURL},
      {"${sandbox_key_prefix}", build::kSandboxKeyPrefix},
      {"${live_key_prefix}", build::kLiveKeyPrefix},
  };
  for (const auto& [name, value] : settings) {
    for (size_t at = s.find(name); at != std::string::npos; at = s.find(name, at + value.size()))
      s.replace(at, name.size(), value);
  }
  json golden = json::parse(s);
  golden.erase("_about");
  return golden;
}

// Every difference between two JSON values, one line each, named by its path.
void Diff(const std::string& path, const json& want, const json& got,
          std::vector<std::string>& out) {
  if (want.is_object() && got.is_object()) {
    std::set<std::string> keys;
    for (const auto& [k, _] : want.items()) keys.insert(k);
    for (const auto& [k, _] : got.items()) keys.insert(k);
    for (const std::string& k : keys) {
      const std::string at = path + "." + k;
      if (!got.contains(k)) {
        out.push_back(at + ": missing, want " + want[k].dump());
      } else if (!want.contains(k)) {
        out.push_back(at + ": unexpected " + got[k].dump());
      } else {
        Diff(at, want[k], got[k], out);
      }
    }
    return;
  }
  if (want != got) out.push_back(path + ": got " + got.dump() + ", want " + want.dump());
}

class SchemaTest : public e2e::Scenario {};

TEST_F(SchemaTest, EveryTypeMatchesItsGoldenEntry) {
  Configure("");
  const auto r = ws_.Tofu({"providers", "schema", "-json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json printed = json::parse(r.out);

  // One provider, under the registry host that the host uses.
  const json* schemas = nullptr;
  for (const auto& [address, s] : printed["provider_schemas"].items()) {
    if (address.ends_with("/valtorra/valtorra")) schemas = &s;
  }
  ASSERT_NE(schemas, nullptr) << r.out;

  const json golden = Golden();
  std::vector<std::string> diffs;
  Diff("provider", golden["provider"], (*schemas)["provider"], diffs);
  for (const char* section : {"resource_schemas", "data_source_schemas"}) {
    const json& want = golden[section];
    const json got = schemas->value(section, json::object());
    for (const auto& [type, schema] : got.items()) {
      if (!want.contains(type)) diffs.push_back(type + ": offered, but has no golden entry");
    }
    for (const auto& [type, schema] : want.items()) {
      if (!got.contains(type)) {
        diffs.push_back(type + ": has a golden entry, but the provider does not offer it");
        continue;
      }
      Diff(type, schema, got[type], diffs);
    }
  }
  std::string report;
  for (const std::string& d : diffs) report += "\n  " + d;
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " difference(s):" << report;
}

}  // namespace
