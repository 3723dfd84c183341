#include "internal/provider/in_flight.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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
constexpr int64_t kDay = 24 * 3600;
const std::string kAccount = "http://127.0.0.1:1 aaaa";
const std::string kOtherKey = "http://127.0.0.1:1 bbbb";
const std::string kOtherAPI = "http://127.0.0.1:2 aaaa";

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
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    file = dir / "notes.json";
  }
  ~InFlightTest() override { std::filesystem::remove_all(dir); }

  // Notes as a run that stopped left them.
  void leave(const json& notes) const { std::ofstream(file) << notes.dump(); }
  json read() const { return json::parse(std::ifstream(file)); }
  static json note(std::string kind, std::string request, int64_t started, int64_t pid,
                   const std::string& account, int64_t serviceID = 0) {
    return {{"kind", std::move(kind)}, {"request", std::move(request)}, {"key", "k1"},
            {"started", started},      {"pid", pid},
            {"service_id", serviceID}, {"account", account}};
  }

  std::filesystem::path dir, file;
};

TEST_F(InFlightTest, ANoteLivesWhileItsCallDoesInAPrivateFile) {
  inFlightNotes notes(file);
  const inFlightStart first = notes.Begin("purchase", kAccount, R"({"product_id":2})", kNow);
  EXPECT_FALSE(first.Resumed);
  EXPECT_FALSE(first.NotNoted);
  EXPECT_EQ(first.Key.size(), 32u);
  ASSERT_EQ(read().size(), 1u);
  EXPECT_EQ(read()[0]["pid"], ::getpid());
  EXPECT_EQ(read()[0]["account"], kAccount);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same request from a call of this process running at the same time is another purchase.
  const inFlightStart second = notes.Begin("purchase", kAccount, R"({"product_id":2})", kNow);
  EXPECT_FALSE(second.Resumed);
  EXPECT_NE(second.Key, first.Key);

  notes.Answered(first.Key, 2001);
  EXPECT_EQ(read()[0]["service_id"], 2001);
  EXPECT_TRUE(notes.Abandoned(kAccount, kNow).Pending.empty());  // this process is alive
  notes.End(first.Key);
  notes.End(second.Key);
  EXPECT_EQ(read(), json::array());
  // Nothing but the notes and their lock is left beside them.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"notes.json", "notes.json.lock"}));
}

TEST_F(InFlightTest, OnlyTheSameAccountTakesOverWhatAStoppedRunLeftWithinADay) {
  const int64_t gone = deadPid();
  struct Case {
    const char* name;
    json note;
    bool pending, resumed;
  };
  const std::vector<Case> cases = {
      {"same purchase", note("purchase", "body", kNow - 60, gone, kAccount), true, true},
      {"host gone after the answer", note("purchase", "body", kNow - 60, 0, kAccount), true, true},
      {"another purchase", note("purchase", "other body", kNow - 60, gone, kAccount), true, false},
      {"a registration of the same text", note("registration", "body", kNow - 60, gone, kAccount),
       true, false},
      {"another key", note("purchase", "body", kNow - 60, gone, kOtherKey), false, false},
      {"another API address", note("purchase", "body", kNow - 60, gone, kOtherAPI), false, false},
      {"an older version's note", note("purchase", "body", kNow - 60, gone, ""), true, false},
      {"almost a day old", note("purchase", "body", kNow - kDay + 1, gone, kAccount), true, true},
      {"a day old", note("purchase", "body", kNow - kDay, gone, kAccount), true, false},
      {"its provider still runs", note("purchase", "body", kNow - 60, ::getppid(), kAccount), false,
       false},
  };
  for (const auto& c : cases) {
    leave(json::array({c.note}));
    inFlightNotes notes(file);
    EXPECT_EQ(notes.Abandoned(kAccount, kNow).Pending.size(), c.pending ? 1u : 0u) << c.name;
    const inFlightStart start = notes.Begin("purchase", kAccount, "body", kNow);
    EXPECT_EQ(start.Resumed, c.resumed) << c.name;
    EXPECT_EQ(start.Key == "k1", c.resumed) << c.name;
    // Never dropped by a purchase: the note stays beside the new one.
    EXPECT_EQ(read().size(), c.resumed ? 1u : 2u) << c.name;
    // Taken over, a note belongs to this run and is no longer abandoned.
    if (c.resumed) {
      EXPECT_TRUE(notes.Abandoned(kAccount, kNow).Pending.empty()) << c.name;
    }
    notes.End(start.Key);
  }
}

TEST_F(InFlightTest, ANoteIsDroppedAWeekAfterItsRunAndSaysSo) {
  const int64_t gone = deadPid();
  leave(json::array({note("purchase", "old", kNow - 7 * kDay, gone, kAccount, 2001),
                     note("purchase", "recent", kNow - 2 * kDay, gone, kAccount, 2002)}));
  inFlightNotes notes(file);
  const abandonedNotes found = notes.Abandoned(kAccount, kNow);
  ASSERT_EQ(found.Dropped.size(), 1u);
  EXPECT_EQ(found.Dropped[0].Request, "old");
  ASSERT_EQ(found.Pending.size(), 1u);
  EXPECT_EQ(found.Pending[0].Request, "recent");
  ASSERT_EQ(read().size(), 1u);
  EXPECT_EQ(read()[0]["request"], "recent");

  tfplugin::Diagnostics diags;
  warnAbandoned(diags, found, kNow);
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0].summary, "A purchase may be missing from the state");
  EXPECT_NE(diags[0].detail.find("server_id = 2002"), std::string::npos) << diags[0].detail;
  EXPECT_NE(diags[0].detail.find("every plan"), std::string::npos) << diags[0].detail;
  EXPECT_EQ(diags[1].summary, "Note of a purchase dropped");
  EXPECT_NE(diags[1].detail.find("server_id = 2001"), std::string::npos) << diags[1].detail;
}

TEST_F(InFlightTest, AnImportSettlesTheNoteThatNamesWhatItImported) {
  const int64_t gone = deadPid();
  leave(json::array({note("purchase", "body", kNow - 60, gone, kAccount, 2001),
                     note("purchase", "body", kNow - 60, gone, kAccount, 2002)}));
  inFlightNotes notes(file);
  notes.Held(kAccount, [](const inFlight& n) { return n.ServiceID == 2001; });
  ASSERT_EQ(read().size(), 1u);
  EXPECT_EQ(read()[0]["service_id"], 2002);
  notes.Held(kOtherKey, [](const inFlight& n) { return n.ServiceID == 2002; });
  EXPECT_EQ(read().size(), 1u);  // another account's import settles nothing of this one
}

// A second Ctrl-C makes the host exit without saving what the call returned: the note of a
// call the host asked to stop stays until a state is seen to hold its server.
TEST_F(InFlightTest, ANoteOfAnInterruptedCallStaysUntilAStateHoldsIt) {
  inFlightNotes notes(file);
  const inFlightStart start = notes.Begin("purchase", kAccount, "body", kNow);
  notes.Answered(start.Key, 2001);
  notes.End(start.Key, /*interrupted=*/true);
  ASSERT_EQ(read().size(), 1u);
  EXPECT_EQ(read()[0]["pid"], 0);
  const abandonedNotes found = notes.Abandoned(kAccount, kNow);
  ASSERT_EQ(found.Pending.size(), 1u);
  EXPECT_EQ(found.Pending[0].ServiceID, 2001);
  // The next run's refresh of the server it bought settles it.
  notes.Held(kAccount, [](const inFlight& n) { return n.ServiceID == 2001; });
  EXPECT_EQ(read(), json::array());
}

// A purchase whose answer never came names no server: a server a state is seen to hold
// meanwhile (imported as the warning says) is remembered, so that taking the purchase over
// cannot hand that server to a second resource.
TEST_F(InFlightTest, AServerAStateHoldsIsRememberedWhileAPurchaseHasNoAnswer) {
  const int64_t gone = deadPid();
  leave(json::array({note("purchase", "body", kNow - 60, gone, kAccount)}));
  inFlightNotes notes(file);
  auto held = [](int64_t id) { return [id](const inFlight& n) { return n.ServiceID == id; }; };
  notes.Held(kAccount, held(1002), 1002);
  EXPECT_TRUE(notes.HeldByAState(kAccount, 1002));
  EXPECT_FALSE(notes.HeldByAState(kOtherKey, 1002));
  EXPECT_FALSE(notes.HeldByAState(kAccount, 1003));
  notes.Held(kAccount, held(1002), 1002);  // remembered once
  ASSERT_EQ(read().size(), 2u);
  // Never a note to warn of or to take over.
  EXPECT_EQ(notes.Abandoned(kAccount, kNow).Pending.size(), 1u);
  const inFlightStart start = notes.Begin("purchase", kAccount, "body", kNow);
  ASSERT_TRUE(start.Resumed);
  // Taken over, the purchase turns out to be that server: settled, and the marks go with it.
  notes.Settle(start.Key);
  EXPECT_TRUE(notes.Abandoned(kAccount, kNow).Pending.empty());
  EXPECT_EQ(read(), json::array());
  // With every purchase answered, nothing is remembered.
  notes.Held(kAccount, held(1004), 1004);
  EXPECT_FALSE(notes.HeldByAState(kAccount, 1004));
}

TEST_F(InFlightTest, NotesThatCannotBeReadAreKeptAndThePurchaseIsWarned) {
  std::ofstream(file) << "[{\"kind\": \"purchase\", truncated";
  inFlightNotes notes(file);
  const inFlightStart start = notes.Begin("purchase", kAccount, "body", kNow);
  ASSERT_TRUE(start.NotNoted);
  EXPECT_FALSE(start.Resumed);
  EXPECT_EQ(start.Key.size(), 32u);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "[{\"kind\": \"purchase\", truncated");

  tfplugin::Diagnostics diags;
  warnNotNoted(diags, start.NotNoted, "purchase");
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].severity, tfplugin::Severity::Warning);
  EXPECT_EQ(diags[0].summary, "The purchase could not be noted");
}

// Two provider processes of one directory (aliased provider blocks) note at the same time.
TEST_F(InFlightTest, ProcessesNotingAtOnceLoseNoNote) {
  constexpr int kProcesses = 4, kEach = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      inFlightNotes notes(file);
      for (int i = 0; i < kEach; ++i)
        (void)notes.Begin("purchase", kAccount, "p" + std::to_string(p) + "-" + std::to_string(i),
                          kNow);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(read().size(), static_cast<size_t>(kProcesses * kEach));
}

TEST(InFlightWarnings, NameWhatMayBeInNoStateAndHowToTakeItOver) {
  abandonedNotes notes;
  notes.Pending = {
      {"purchase", R"({"product_id":2})", "k1", kNow, 0, 2001, kAccount},
      {"purchase", R"({"product_id":3})", "k2", kNow, 0, 0, kAccount},
      {"registration", "new-site.dev", "k3", kNow, 0, 0, kAccount},
      {"purchase", R"({"product_id":4})", "k4", kNow - 2 * kDay, 0, 0, kAccount},
  };
  tfplugin::Diagnostics diags;
  warnAbandoned(diags, notes, kNow);
  ASSERT_EQ(diags.size(), 4u);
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
  // Past a day the key no longer gets the first purchase: the next apply would buy again.
  EXPECT_NE(diags[3].detail.find("would buy again"), std::string::npos) << diags[3].detail;
  EXPECT_NE(diags[3].detail.find("2027-01-20 08:00 UTC"), std::string::npos) << diags[3].detail;
}

TEST(InFlightNotesWithoutADataDirectory, NoteNothing) {
  inFlightNotes notes{std::filesystem::path()};
  const inFlightStart a = notes.Begin("purchase", kAccount, "body", kNow);
  EXPECT_FALSE(a.Resumed);
  EXPECT_FALSE(a.NotNoted);
  EXPECT_NE(notes.Begin("purchase", kAccount, "body", kNow).Key, a.Key);
  EXPECT_TRUE(notes.Abandoned(kAccount, kNow).Pending.empty());
}

}  // namespace
}  // namespace provider
