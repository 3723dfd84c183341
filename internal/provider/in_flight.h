// Purchases and registrations sent and not yet handed back to the host. The plugin protocol
// saves a state only when a call returns, so a provider killed in between (SIGKILL, the host's
// second Ctrl-C) leaves what it paid for in no state. A note in the working directory, written
// before the request is sent, lets the next run ask again with the same key, which the API
// answers with the first answer instead of paying twice, and name what it cannot take over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tfplugin/tfplugin.h"

namespace provider {

struct inFlight {
  std::string Kind;       // "purchase" or "registration"
  std::string Request;    // what identifies it: the purchase body, the domain name
  std::string Key;        // its idempotency key
  int64_t Started = 0;    // Unix seconds
  int64_t Pid = 0;        // the provider that sent it; 0 once that one is known to have stopped
  int64_t ServiceID = 0;  // the server the answer named
};

class inFlightNotes {
 public:
  explicit inFlightNotes(std::filesystem::path file) : file_(std::move(file)) {}
  // The notes of the working directory: valtorra-in-flight.json in TF_DATA_DIR, else .terraform.
  static inFlightNotes& Default();

  // The key to send `request` with: the one of the same request left by a run that stopped
  // less than an hour before `now` (`resumed` then true), else a new one. Noted either way.
  std::string Begin(std::string_view kind, const std::string& request, int64_t now,
                    bool& resumed);
  void Answered(const std::string& key, int64_t serviceID);
  // The call is over: its state, if any, goes back to the host. A note whose host has gone
  // meanwhile stays, since that state is saved nowhere.
  void End(const std::string& key);
  // The notes of runs that stopped less than an hour before `now`.
  std::vector<inFlight> Abandoned(int64_t now) const;

 private:
  std::vector<inFlight> load() const;
  void store(const std::vector<inFlight>& notes) const;
  bool stopped(const inFlight& n) const;

  std::filesystem::path file_;
  mutable std::mutex mu_;
  std::set<std::string> held_;  // keys this process is sending
};

// Ends a note when the call that holds it returns.
class inFlightEnd {
 public:
  explicit inFlightEnd(std::string key) : key_(std::move(key)) {}
  ~inFlightEnd() { inFlightNotes::Default().End(key_); }
  inFlightEnd(const inFlightEnd&) = delete;
  inFlightEnd& operator=(const inFlightEnd&) = delete;

 private:
  std::string key_;
};

// The warning of a Create that took over what a killed run paid for; `what` is "purchase" or
// "registration".
void warnResumed(tfplugin::Diagnostics& diags, std::string summary, std::string_view what);

// Unix seconds now.
int64_t unixNow();

// One warning per abandoned note: what may be in no state, and how to take it over.
void warnAbandoned(tfplugin::Diagnostics& diags, const std::vector<inFlight>& notes);

}  // namespace provider
