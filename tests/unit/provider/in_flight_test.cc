#include "internal/provider/in_flight.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace provider {
namespace {

using nlohmann::json;

constexpr int64_t kNow = 1'800'000'000;

// The pid of a process that has ended.
int64_t deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class InFlightTest : public ::testing::Test {
 protected:
  InFlightTest() {
    dir = std::filesystem::temp_directory_path() /
          ("valtorra-in-flight-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    file = dir / "notes.json";
  }
  ~InFlightTest() override { std::filesystem::remove_all(dir); }

  // Notes as a run that stopped left them.
  void leave(const json& notes) const { std::ofstream(file) << notes.dump(); }
  json read() const { return json::parse(std::ifstream(file)); }

  std::filesystem::path dir, file;
};

TEST_F(InFlightTest, ANoteLivesWhileItsCallDoes) {
  inFlightNotes notes(file);
  bool resumed = true;
  const std::string key = notes.Begin("purchase", R"({"product_id":2})", kNow, resumed);
  EXPECT_FALSE(resumed);
  EXPECT_EQ(key.size(), 32u);
  ASSERT_EQ(read().size(), 1u);
  EXPECT_EQ(read()[0]["pid"], ::getpid());

  // The same request from a call of this process running at the same time is another purchase.
  const std::string second = notes.Begin("purchase", R"({"product_id":2})", kNow, resumed);
  EXPECT_FALSE(resumed);
  EXPECT_NE(second, key);

  notes.Answered(key, 2001);
  EXPECT_EQ(read()[0]["service_id"], 2001);
  EXPECT_TRUE(notes.Abandoned(kNow).empty());  // this process is alive
  notes.End(key);
  notes.End(second);
  EXPECT_EQ(read(), json::array());
}

TEST_F(InFlightTest, WhatAStoppedRunLeftIsTakenOverWithinTheHour) {
  const int64_t gone = deadPid();
  struct Case {
    const char* name;
    std::string kind, request;
    int64_t started, pid;
    bool abandoned, resumed;
  };
  const std::vector<Case> cases = {
      {"same purchase", "purchase", "body", kNow - 60, gone, true, true},
      {"host gone after the answer", "purchase", "body", kNow - 60, 0, true, true},
      {"another purchase", "purchase", "other body", kNow - 60, gone, true, false},
      {"a registration of the same text", "registration", "body", kNow - 60, gone, true, false},
      {"older than an hour", "purchase", "body", kNow - 3601, gone, false, false},
      {"its provider still runs", "purchase", "body", kNow - 60, ::getppid(), false, false},
  };
  for (const auto& c : cases) {
    leave(json::array({{{"kind", c.kind}, {"request", c.request}, {"key", "k1"},
                        {"started", c.started}, {"pid", c.pid}, {"service_id", 0}}}));
    inFlightNotes notes(file);
    EXPECT_EQ(notes.Abandoned(kNow).size(), c.abandoned ? 1u : 0u) << c.name;
    bool resumed = false;
    const std::string key = notes.Begin("purchase", "body", kNow, resumed);
    EXPECT_EQ(resumed, c.resumed) << c.name;
    EXPECT_EQ(key == "k1", c.resumed) << c.name;
    // Taken over, a note belongs to this run and is no longer abandoned.
    if (c.resumed) {
      EXPECT_TRUE(notes.Abandoned(kNow).empty()) << c.name;
    }
  }
}

TEST(InFlightWarnings, NameWhatMayBeInNoStateAndHowToTakeItOver) {
  const std::vector<inFlight> notes = {
      {"purchase", R"({"product_id":2})", "k1", 1'800'000'000, 0, 2001},
      {"purchase", R"({"product_id":3})", "k2", 1'800'000'000, 0, 0},
      {"registration", "new-site.dev", "k3", 1'800'000'000, 0, 0},
  };
  tfplugin::Diagnostics diags;
  warnAbandoned(diags, notes);
  ASSERT_EQ(diags.size(), 3u);
  for (const auto& d : diags) EXPECT_EQ(d.severity, tfplugin::Severity::Warning);
  EXPECT_EQ(diags[0].summary, "A purchase may be missing from the state");
  EXPECT_NE(diags[0].detail.find("server_id = 2001 or terraform import <address> 2001"),
            std::string::npos)
      << diags[0].detail;
  EXPECT_NE(diags[0].detail.find("2027-01-15 08:00 UTC"), std::string::npos) << diags[0].detail;
  EXPECT_NE(diags[1].detail.find("may have been bought"), std::string::npos) << diags[1].detail;
  EXPECT_NE(diags[1].detail.find(R"({"product_id":3})"), std::string::npos) << diags[1].detail;
  EXPECT_EQ(diags[2].summary, "A registration may be missing from the state");
  EXPECT_NE(diags[2].detail.find("terraform import <address> new-site.dev"), std::string::npos)
      << diags[2].detail;
}

TEST(InFlightNotesWithoutADataDirectory, NoteNothing) {
  inFlightNotes notes{std::filesystem::path()};
  bool resumed = true;
  const std::string a = notes.Begin("purchase", "body", kNow, resumed);
  EXPECT_FALSE(resumed);
  EXPECT_NE(notes.Begin("purchase", "body", kNow, resumed), a);
  EXPECT_TRUE(notes.Abandoned(kNow).empty());
}

}  // namespace
}  // namespace provider
