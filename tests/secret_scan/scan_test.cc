// The scan must find a key wherever a run could leak it, and only there:
// planted keys in the kinds of output the harness records.
#include "tests/secret_scan/scan.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/build_settings.h"
#include "tests/test_keys.h"

namespace secretscan {
namespace {

// Planted here only; no test hands it to the provider.
const std::string kPlanted = "vt_live_planted" + std::string(testkeys::kSuffix);

struct Case {
  std::string name;
  std::string text;
  size_t hits;
};

TEST(SecretScan, FindsAPlantedKeyInEveryKindOfOutput) {
  const std::vector<Case> cases = {
      {"hclog line", "2026-01-01T00:00:00Z [DEBUG] provider: key=" + kPlanted + " @module=provider",
       1},
      {"diagnostic", R"({"type":"diagnostic","diagnostic":{"detail":"Bearer )" + kPlanted + R"("}})",
       1},
      {"state", R"({"version":4,"resources":[{"instances":[{"attributes":{"x":")" + kPlanted +
                    R"("}}]}]})",
       1},
      {"twice", kPlanted + "\n" + kPlanted, 2},
      {"plan's planned values",
       R"({"format_version":"1.2","planned_values":{"k":")" + kPlanted +
           R"("},"configuration":{}})",
       1},
      {"plan's configuration, which the user wrote",
       R"({"format_version":"1.2","configuration":{"provider_config":{"valtorra":{"expressions":{"api_key":{"constant_value":")" +
           kPlanted + R"("}}}}}})",
       0},
      {"diagnostic's snippet, a quote of main.tf",
       R"({"type":"diagnostic","diagnostic":{"summary":"Invalid API key","snippet":{"code":"  api_key = \")" +
           kPlanted + R"(\""}}})",
       0},
      {"diagnostic's text beside its snippet",
       R"({"diagnostic":{"detail":")" + kPlanted + R"(","snippet":{"code":"x"}}})", 1},
      {"human diagnostic quoting main.tf",
       "\xe2\x94\x82 Error: Invalid API key\n\xe2\x94\x82   on main.tf line 10:\n"
       "\xe2\x94\x82   10:   api_key = \"" + kPlanted + "\"\n",
       0},
      {"human diagnostic's detail", "\xe2\x94\x82 The key " + kPlanted + " is wrong.\n", 1},
      {"nothing", "", 0},
  };
  for (const Case& c : cases) {
    auto hits = ScanText(c.text, {kPlanted}, c.name);
    EXPECT_EQ(hits.size(), c.hits) << c.name;
    for (const Hit& h : hits) EXPECT_EQ(h.where.find(c.name), 0u) << c.name;
  }
}

// A key that no list names, one a test made up or a real one, is found by its shape: a key
// prefix of the build with key characters after it.
TEST(SecretScan, FindsKeyShapedTextThatNoListNames) {
  const std::string live = build::kLiveKeyPrefix;
  const std::string sandbox = build::kSandboxKeyPrefix;
  const std::vector<Case> cases = {
      {"a made-up production key", "Authorization: Bearer " + live + "other-key_1", 1},
      {"a made-up sandbox key in JSON", R"({"api_key":")" + sandbox + R"(abc"})", 1},
      {"two of them", live + "a " + sandbox + "b", 2},
      {"a part of a listed key", kPlanted.substr(0, kPlanted.size() - 1), 1},
      {"a listed key, counted once", "key=" + kPlanted + ".", 1},
      {"a listed key inside a longer one, counted once", kPlanted + "x", 1},
      {"the prefix alone, as descriptions write it", "With a `" + sandbox + "` key it is simulated.",
       0},
      {"the prefixes as the docs write them", "API key (`" + sandbox + "...` or `" + live + "...`)",
       0},
      {"a key quoted from main.tf", "\xe2\x94\x82   10:   api_key = \"" + live + "other\"\n", 0},
      {"a key in the plan's configuration",
       R"({"format_version":"1.2","configuration":{"k":")" + live + R"(other"}})", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ScanText(c.text, {kPlanted}, c.name).size(), c.hits) << c.name;
  const std::string made_up = live + "made-up-for-the-mask";
  const auto hits = ScanText("x " + made_up, {}, "out");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].secret.find(made_up), std::string::npos) << hits[0].secret;
}

TEST(SecretScan, ReportNeverRepeatsTheKey) {
  auto hits = ScanText("a\nb\nx" + kPlanted, {kPlanted}, "out");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].line, 3u);
  EXPECT_EQ(hits[0].secret.find(kPlanted), std::string::npos) << hits[0].secret;
  EXPECT_EQ(hits[0].secret.find(std::string(testkeys::kSuffix)), std::string::npos);
}

TEST(SecretScan, ShortKeysAreNotSearched) {
  EXPECT_TRUE(ScanText("vt_live_ vt_x", {"vt_x"}, "out").empty());
}

class ScanTreeTest : public ::testing::Test {
 protected:
  ScanTreeTest() {
    root_ = fs::temp_directory_path() /
            ("secret-scan-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "Test.A" / "ws1");
  }
  ~ScanTreeTest() override { fs::remove_all(root_); }
  void Write(const fs::path& rel, const std::string& text) {
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  fs::path root_;
};

TEST_F(ScanTreeTest, ReadsTheListsAndScansEverythingElse) {
  Write("Test.A/secrets.list", kPlanted + "\n");
  Write("Test.A/001-apply.out", "clean");
  Write("Test.A/002-plan.err", "clean too");
  Write("Test.A/ws1/host.log", std::string("\0bin\xff\n", 6) + kPlanted);
  const auto secrets = ListedSecrets(root_);
  ASSERT_EQ(secrets, std::vector<std::string>{kPlanted});
  size_t files = 0;
  auto hits = ScanTree(root_, secrets, files);
  EXPECT_EQ(files, 3u);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(fs::path(hits[0].where).filename(), "host.log");
  EXPECT_EQ(hits[0].line, 2u);
}

TEST_F(ScanTreeTest, AMissingDirectoryHasNothing) {
  size_t files = 0;
  EXPECT_TRUE(ScanTree(root_ / "none", {kPlanted}, files).empty());
  EXPECT_EQ(files, 0u);
  EXPECT_TRUE(ListedSecrets(root_ / "none").empty());
}

}  // namespace
}  // namespace secretscan
