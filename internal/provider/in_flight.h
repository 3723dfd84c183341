// Purchases and registrations sent and not yet handed back to the host. The plugin protocol
// saves a state only when a call returns, so a provider killed in between (SIGKILL, the host's
// second Ctrl-C) leaves what it paid for in no state. A note in the working directory, written
// before the request is sent, lets the next run ask again with the same key, which the API
// answers with the first answer instead of paying twice, and name what it cannot take over.
//
// A note is the same purchase only for the same API address, the same API key (the API keeps
// idempotency keys per key; the note holds a hash of it, never the key) and the same request.
// The provider cannot see the workspace: two workspaces of one directory with the same key and
// the same purchase are one purchase to the API, and share its note.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "internal/client/client.h"
#include "tfplugin/tfplugin.h"

namespace provider {

struct inFlight {
  std::string Kind;       // "purchase" or "registration"; kHeldServer marks a server a state holds
  std::string Request;    // what identifies it: the purchase body, the domain name
  std::string Key;        // its idempotency key
  int64_t Started = 0;    // Unix seconds
  int64_t Pid = 0;        // the provider that sent it; 0 once that one is known to have stopped
  int64_t ServiceID = 0;  // the server the answer named
  std::string Account;    // client::AccountTag of the key it was sent with; empty in older notes
};

// The kind of the entries that remember a server a state holds (ServiceID).
inline constexpr std::string_view kHeldServer = "held";

// How long a note is asked again with its key: as long as the API keeps the key's answer.
inline constexpr int64_t kResumeSeconds = 24 * 3600;
// How long a note that can no longer be asked again is still named at every plan.
inline constexpr int64_t kKeepSeconds = 7 * 24 * 3600;

// What Begin gives a purchase or registration about to be sent.
struct inFlightStart {
  std::string Key;          // the idempotency key to send it with
  bool Resumed = false;     // the key of a stopped run's note: its answer is the first one
  common::Error NotNoted;   // the note could not be written: a kill now would lose the answer
};

// The notes a plan must name: those a stopped run left that may still be taken over or
// imported, and those dropped now, a week after their run.
struct abandonedNotes {
  std::vector<inFlight> Pending;
  std::vector<inFlight> Dropped;
};

class inFlightNotes {
 public:
  explicit inFlightNotes(std::filesystem::path file) : file_(std::move(file)) {}
  // The notes of the working directory: valtorra-in-flight.json in TF_DATA_DIR, else .terraform.
  static inFlightNotes& Default();

  // The key to send `request` with under `account`: the one of the same request left by a run
  // that stopped less than a day before `now` (Resumed), else a new one. Noted either way.
  [[nodiscard]] inFlightStart Begin(std::string_view kind, const std::string& account,
                                    const std::string& request, int64_t now);
  void Answered(const std::string& key, int64_t serviceID);
  // The call is over: its state, if any, goes back to the host. A note whose host has gone
  // meanwhile stays, since that state is saved nowhere, and so does one of a call the host
  // asked to stop (`interrupted`): a second Ctrl-C makes the host exit without saving what
  // the call returns. A state that holds it settles it later (Held).
  void End(const std::string& key, bool interrupted = false);
  // The notes of stopped runs of `account` (and those of older versions, which name none);
  // notes older than a week are dropped, and returned as such.
  abandonedNotes Abandoned(const std::string& account, int64_t now);
  // What a state holds (an import, a refresh): the notes of `account` that `names` accepts
  // are settled. While a purchase of the account has no answer, the server a state holds
  // (`server`, 0 for none) is remembered, so that taking that purchase over cannot give it to
  // a second resource.
  void Held(const std::string& account, const std::function<bool(const inFlight&)>& names,
            int64_t server = 0);
  // Whether a state was seen to hold `server` while a purchase of `account` had no answer.
  [[nodiscard]] bool HeldByAState(const std::string& account, int64_t server) const;
  // The note of `key` is settled: what it paid for is in a state.
  void Settle(const std::string& key);

 private:
  [[nodiscard]] std::expected<std::vector<inFlight>, common::Error> load() const;
  [[nodiscard]] common::Error store(const std::vector<inFlight>& notes) const;
  // Runs `change` on the notes under the lock between processes and stores them when it
  // says so; the error of a note that could not be stored.
  common::Error update(const std::function<bool(std::vector<inFlight>&)>& change);
  bool stopped(const inFlight& n) const;

  std::filesystem::path file_;
  mutable std::mutex mu_;
  std::set<std::string> held_;  // keys this process is sending
};

// The account a note of `c`'s writes belongs to.
std::string accountOf(const client::Client& c);

// Ends a note when the call that holds it returns.
class inFlightEnd {
 public:
  inFlightEnd(std::string key, const common::Context& ctx) : key_(std::move(key)), ctx_(ctx) {}
  ~inFlightEnd() { inFlightNotes::Default().End(key_, ctx_.Done()); }
  inFlightEnd(const inFlightEnd&) = delete;
  inFlightEnd& operator=(const inFlightEnd&) = delete;

 private:
  std::string key_;
  const common::Context& ctx_;
};

// The warning of a Create that took over what a killed run paid for; `what` is "purchase" or
// "registration".
void warnResumed(tfplugin::Diagnostics& diags, std::string summary, std::string_view what);

// The warning of a purchase or registration sent without a note.
void warnNotNoted(tfplugin::Diagnostics& diags, const common::Error& err, std::string_view what);

// Unix seconds now.
int64_t unixNow();

// One warning per note a plan must name: what may be in no state, and how to take it over.
void warnAbandoned(tfplugin::Diagnostics& diags, const abandonedNotes& notes, int64_t now);

}  // namespace provider
