/*
 * Keeps a JSON file of purchases and registrations that are being sent, in Terraform's data
 * directory, so that a run killed before Terraform saves the answer can be taken over or reported
 * by a later run. Begin notes a request, or takes over a stopped note's idempotency key. Answered
 * records the server a purchase returned. End, Settle, Abandoned and Held remove or mark notes.
 * Each change goes through update, which holds the in-process mutex and a lock file around
 * reading, changing and writing the whole list. held_ lists the keys this process is still using,
 * so they are never treated as stopped. Notes of the "held server" kind record servers that a
 * state holds while a purchase of the same account has no answer.
 */
#include "internal/provider/in_flight.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/file_lock.h"
#include "internal/client/client.h"
#include "internal/provider/helpers.h"

namespace provider {

namespace {

// The host that started this provider; it has gone when the provider's parent changes.
const pid_t kHost = ::getppid();

// The parent is captured once at static initialisation. If the host exits, the process is
// re-parented and getppid returns another ID.
bool hostGone() { return ::getppid() != kHost; }

// A note of the account about to send: never one of another key's, nor one whose key's hash
// could not be made.
bool sameAccount(const inFlight& n, const std::string& account) {
  // An empty account never matches, even against a note whose account is also empty.
  return !account.empty() && n.Account == account;
}

bool heldMark(const inFlight& n) { return n.Kind == kHeldServer; }

// A purchase whose answer never came: it names no server.
bool unanswered(const inFlight& n) { return n.Kind == "purchase" && n.ServiceID == 0; }

// gmtime_r is used rather than gmtime, which shares a static buffer. The 32-byte buffer holds the
// format with a four-digit year.
std::string utcTime(int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

}  // namespace

// The account tag is built from the base URL and the key, so notes from different keys or
// endpoints never match.
std::string accountOf(const client::Client& c) { return client::AccountTag(c.BaseURL, c.APIKey); }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inFlightNotes& inFlightNotes::Default() {
  // Without the host's data directory (not initialised, a test) nothing is noted.
  static inFlightNotes notes([] {
    const char* env = std::getenv("TF_DATA_DIR");
    const std::filesystem::path dir = env != nullptr && *env != '\0' ? env : ".terraform";
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec) ? dir / "valtorra-in-flight.json"
                                                  : std::filesystem::path();
  }());
  return notes;
}

std::expected<std::vector<inFlight>, common::Error> inFlightNotes::load() const {
  std::vector<inFlight> out;
  std::ifstream in(file_);
  // A file that cannot be opened, as when it does not exist yet, reads as an empty list.
  if (!in) return out;
  // Parsing without exceptions gives a discarded value on bad JSON, which then fails the array
  // check.
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  // Notes that cannot be read are kept as they are rather than written over.
  if (!doc.is_array())
    return std::unexpected(common::NewError(file_.string() + " holds no list of notes"));
  for (const auto& n : doc) {
    if (!n.is_object()) continue;
    // Missing members default to empty text or zero, and entries that are not objects are skipped.
    out.push_back({n.value("kind", ""), n.value("request", ""), n.value("key", ""),
                   n.value("started", int64_t{0}), n.value("pid", int64_t{0}),
                   n.value("service_id", int64_t{0}), n.value("account", "")});
  }
  return out;
}

common::Error inFlightNotes::store(const std::vector<inFlight>& notes) const {
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& n : notes)
    doc.push_back({{"kind", n.Kind}, {"request", n.Request}, {"key", n.Key},
                   {"started", n.Started}, {"pid", n.Pid}, {"service_id", n.ServiceID},
                   {"account", n.Account}});
  // The whole list is written again with one-space indentation, and ReplaceFile replaces the file.
  return common::ReplaceFile(file_, doc.dump(1));
}

// The order matters: the lock file is taken before loading and held until storing, so two
// processes cannot each load and then overwrite the other's change. When `change` returns false,
// nothing is written and no error is returned.
common::Error inFlightNotes::update(const std::function<bool(std::vector<inFlight>&)>& change) {
  auto lock = common::FileLock::Acquire(file_.string() + ".lock");
  if (!lock) return lock.error();
  auto notes = load();
  if (!notes) return notes.error();
  if (!change(*notes)) return nullptr;
  return store(*notes);
}

bool inFlightNotes::stopped(const inFlight& n) const {
  // A key this process is still using is never stopped, even though its pid is this process's.
  if (held_.contains(n.Key)) return false;
  // Pid 0 marks a note whose run ended interrupted, so it is always stopped.
  if (n.Pid == 0) return true;
  if (n.Pid == ::getpid()) return true;  // an earlier call of this process that ended
  // kill with signal 0 only checks existence. ESRCH means the process is gone. EPERM means it
  // exists under another user, which counts as still running.
  return ::kill(static_cast<pid_t>(n.Pid), 0) != 0 && errno == ESRCH;
}

inFlightStart inFlightNotes::Begin(std::string_view kind, const std::string& account,
                                   const std::string& request, int64_t now) {
  inFlightStart out;
  std::lock_guard lock(mu_);
  if (!file_.empty()) {
    out.NotNoted = update([&](std::vector<inFlight>& notes) {
      for (inFlight& n : notes) {
        // A note is taken over only if it has the same kind, account and request, is younger than
        // kResumeSeconds, and its run has stopped. Reusing its key lets the API answer with the
        // first purchase instead of making a second one.
        if (n.Kind == kind && sameAccount(n, account) && n.Request == request &&
            now - n.Started < kResumeSeconds && stopped(n)) {
          n.Pid = ::getpid();
          out.Key = n.Key;
          out.Resumed = true;
          return true;
        }
      }
      out.Key = client::NewIdempotencyKey();
      notes.push_back({std::string(kind), request, out.Key, now, ::getpid(), 0, account});
      return true;
    });
  }
  // Without a notes file, or when writing the note failed (NotNoted holds that error), a fresh key
  // is used and the request is not resumed, even if a note was matched inside update.
  if (out.Key.empty() || out.NotNoted) {
    out.Key = client::NewIdempotencyKey();
    out.Resumed = false;
  }
  // Registering the key keeps stopped() from treating this request as abandoned while it is in
  // progress.
  held_.insert(out.Key);
  return out;
}

void inFlightNotes::Answered(const std::string& key, int64_t serviceID) {
  if (file_.empty()) return;
  std::lock_guard lock(mu_);
  (void)update([&](std::vector<inFlight>& notes) {
    for (inFlight& n : notes)
      if (n.Key == key) n.ServiceID = serviceID;
    return true;
  });
}

void inFlightNotes::End(const std::string& key, bool interrupted) {
  if (file_.empty()) return;
  std::lock_guard lock(mu_);
  held_.erase(key);
  (void)update([&](std::vector<inFlight>& notes) {
    // An interrupted run, or one whose host has gone, keeps its note with pid 0 so that a later
    // run can resume or report it. A normal end removes the note.
    if (interrupted || hostGone()) {
      for (inFlight& n : notes)
        if (n.Key == key) n.Pid = 0;
    } else {
      std::erase_if(notes, [&](const inFlight& n) { return n.Key == key; });
    }
    return true;
  });
}

abandonedNotes inFlightNotes::Abandoned(const std::string& account, int64_t now) {
  abandonedNotes out;
  std::error_code ec;
  // Most runs have no notes: they take no lock and make no file.
  if (file_.empty() || !std::filesystem::exists(file_, ec)) return out;
  std::lock_guard lock(mu_);
  (void)update([&](std::vector<inFlight>& notes) {
    const size_t before = notes.size();
    // The servers states hold matter only while a purchase of the account has no answer.
    const bool anyUnanswered = std::any_of(notes.begin(), notes.end(), [&](const inFlight& n) {
      return sameAccount(n, account) && unanswered(n);
    });
    std::erase_if(notes, [&](const inFlight& n) {
      // A held-server mark of this account is dropped once no purchase of the account is
      // unanswered, or once it reaches kKeepSeconds.
      if (heldMark(n))
        return sameAccount(n, account) && (!anyUnanswered || now - n.Started >= kKeepSeconds);
      // Notes are skipped when they belong to another account, belong to this process, or belong
      // to a run that is still going. Notes with an empty account are reported to every account.
      if (!(n.Account.empty() || sameAccount(n, account)) || n.Pid == ::getpid() || !stopped(n))
        return false;
      // A stopped note older than kKeepSeconds is reported once as dropped and then removed. A
      // younger one stays in the file and is reported as pending.
      if (now - n.Started >= kKeepSeconds) {
        out.Dropped.push_back(n);
        return true;
      }
      out.Pending.push_back(n);
      return false;
    });
    // The list is written again only when something was removed.
    return notes.size() != before;
  });
  return out;
}

void inFlightNotes::Held(const std::string& account,
                         const std::function<bool(const inFlight&)>& names, int64_t server) {
  std::error_code ec;
  if (file_.empty() || !std::filesystem::exists(file_, ec)) return;
  std::lock_guard lock(mu_);
  (void)update([&](std::vector<inFlight>& notes) {
    const size_t before = notes.size();
    // Stopped, non-mark notes of this account that `names` accepts are removed, because a state
    // already holds what they describe.
    std::erase_if(notes, [&](const inFlight& n) {
      return !heldMark(n) && (n.Account.empty() || sameAccount(n, account)) && stopped(n) &&
             names(n);
    });
    const auto mine = [&](const inFlight& n) { return sameAccount(n, account); };
    // A mark is added only for a non-zero server, only while a purchase of the account is
    // unanswered, and only when no mark for that server exists yet, so repeated calls do not
    // duplicate it.
    const bool remember =
        server != 0 &&
        std::any_of(notes.begin(), notes.end(),
                    [&](const inFlight& n) { return mine(n) && unanswered(n); }) &&
        std::none_of(notes.begin(), notes.end(), [&](const inFlight& n) {
          return mine(n) && heldMark(n) && n.ServiceID == server;
        });
    if (remember)
      notes.push_back({std::string(kHeldServer), std::to_string(server), "", unixNow(), 0,
                       server, account});
    return remember || notes.size() != before;
  });
}

bool inFlightNotes::HeldByAState(const std::string& account, int64_t server) const {
  std::error_code ec;
  if (file_.empty() || server == 0 || !std::filesystem::exists(file_, ec)) return false;
  std::lock_guard lock(mu_);
  // Only reads, but it takes the lock file so that it never reads a file another process is
  // rewriting. Any failure answers false.
  auto lock_file = common::FileLock::Acquire(file_.string() + ".lock");
  if (!lock_file) return false;
  auto notes = load();
  if (!notes) return false;
  return std::any_of(notes->begin(), notes->end(), [&](const inFlight& n) {
    return heldMark(n) && sameAccount(n, account) && n.ServiceID == server;
  });
}

void inFlightNotes::Settle(const std::string& key) {
  if (file_.empty()) return;
  std::lock_guard lock(mu_);
  held_.erase(key);
  (void)update([&](std::vector<inFlight>& notes) {
    // The list is written only when a note with the key was actually removed.
    return std::erase_if(notes, [&](const inFlight& n) { return n.Key == key; }) > 0;
  });
}

void warnResumed(tfplugin::Diagnostics& diags, std::string summary, std::string_view what) {
  const std::string w(what);
  diags.AddWarning(std::move(summary),
                   "A run of the provider stopped before Terraform could save this " + w +
                       ". Asked again with the same request key, the API answered with that " + w +
                       ", so nothing was paid twice.");
}

void warnNotNoted(tfplugin::Diagnostics& diags, const common::Error& err, std::string_view what) {
  const std::string w(what);
  diags.AddWarning("The " + w + " could not be noted",
                   "The provider notes each " + w + " in the working directory before sending it, "
                   "so that a run killed before Terraform saves the answer is taken over by the "
                   "next apply instead of paid for twice. The note could not be written (" +
                       (err ? err->Text() : std::string()) +
                       "), so the " + w +
                       " goes ahead without it: do not interrupt this run.");
}

namespace {

// What a pending note says to do; `resumable` while the API still answers its key.
std::string pendingDetail(const inFlight& n, bool resumable) {
  const std::string when = utcTime(n.Started);
  const std::string portal(kPortalName);
  // There are three cases: a registration, a purchase whose answer named a server, and a purchase
  // with no answer. Each suggests a different next step depending on whether the key can still be
  // resumed.
  if (n.Kind == "registration") {
    const std::string next =
        resumable ? "The next apply of a valtorra_domain for " + n.Request +
                        " takes it over without registering it again; otherwise import it "
                        "with terraform import <address> " + n.Request + "."
                  : "Import it with terraform import <address> " + n.Request +
                        " (or an import block) if the account holds it.";
    return "A run of the provider stopped while registering " + n.Request + " (" + when +
           "), before Terraform could save it. " + next;
  }
  if (n.ServiceID != 0) {
    const std::string id = std::to_string(n.ServiceID);
    const std::string next = resumable ? "The next apply of the same valtorra_vps takes it over "
                                         "without buying again; otherwise manage it with "
                                       : "Manage it with ";
    return "A run of the provider stopped after buying server " + id + " (" + when +
           "), before Terraform could save it. " + next + "server_id = " + id +
           " or terraform import <address> " + id + ".";
  }
  const std::string next =
      resumable ? "The next apply of the same valtorra_vps asks again with the same request "
                  "key, which gets the first purchase instead of a second one; otherwise look "
                  "for a new server in " + portal + " and manage it with server_id or "
                  "terraform import."
                : "The API no longer answers that request key with the first purchase, so "
                  "another apply of the same valtorra_vps would buy again: look for a server "
                  "bought at that time in " + portal +
                      " and manage it with server_id or terraform import.";
  return "A run of the provider stopped while buying a server (" + when + ", request " +
         n.Request + "), before the API's answer came back, so it may have been bought. " + next;
}

}  // namespace

void warnAbandoned(tfplugin::Diagnostics& diags, const abandonedNotes& notes, int64_t now) {
  for (const inFlight& n : notes.Pending) {
    // Resumable means younger than kResumeSeconds, the same limit Begin uses when taking over a
    // note.
    const bool resumable = now - n.Started < kResumeSeconds;
    std::string detail = pendingDetail(n, resumable);
    // Past the resume window, the warning states when the note will be dropped, which is its start
    // time plus kKeepSeconds.
    if (!resumable)
      detail += " This warning shows at every plan until then, and for a week after the run (" +
                utcTime(n.Started + kKeepSeconds) + ").";
    diags.AddWarning(n.Kind == "registration" ? "A registration may be missing from the state"
                                              : "A purchase may be missing from the state",
                     std::move(detail));
  }
  // Dropped notes have already been removed by Abandoned, so this final warning appears only once.
  for (const inFlight& n : notes.Dropped) {
    diags.AddWarning(
        n.Kind == "registration" ? "Note of a registration dropped" : "Note of a purchase dropped",
        pendingDetail(n, false) + " The note of it is a week old and is dropped now: no plan "
                                  "names it again.");
  }
}

}  // namespace provider
