// The account's state over time: what the seed gives, what requests changed, and the changes
// that become true later (provisioning, registration, power actions). Not thread-safe; the
// request pipeline holds one lock around every use.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tools/emulator/model.h"

namespace valtorra::emulator {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

struct Settings {
  Millis provision{5000};     // purchase -> server exists
  Millis power_settle{3000};  // new server: power state "unknown" -> "running"
  Millis registration{5000};  // "pending_registration" -> "active"
  Millis action{2000};        // power and time-zone actions -> "done"
  int availability_per_minute = 30;

  static Settings NoDelays();
};
json SettingsJson(const Settings& s);
// Members left out keep their value; a member of the wrong type throws json::exception.
void UpdateSettings(Settings& s, const json& j);

class Store {
 public:
  Store(json seed, Settings settings, std::function<Clock::time_point()> now);

  State& state() { return state_; }
  Settings& settings() { return settings_; }

  // Back to the seed: state, settings and everything pending.
  void Reset();
  // Takes a new state in the seed format; throws json::exception when it does not fit.
  void Replace(const json& state);

  // Carries out every change whose time has come. Called before each request is served.
  void Advance();
  // Runs `change` `delay` after the current moment: the request being served, or the change
  // being carried out, so that chains of changes keep their spacing.
  void After(Millis delay, std::function<void(Store&)> change);

  std::string RandomHex(int digits);
  int64_t NextId(int64_t Counters::*counter) { return ++(state_.next_ids.*counter); }
  // A date as the API writes it, this many months from today.
  static std::string Date(int months_from_now);

  Action& NewAction(const std::string& type, const std::string& target);
  // Marks the action done later, unless someone ended it another way first.
  void FinishActionAfter(Millis delay, const std::string& action_id, json result);
  Action* FindAction(const std::string& id);
  Server* FindServer(int64_t id);
  Domain* FindDomain(const std::string& name);
  ApiKey* FindKey(const std::string& key);

  // Takes the amount from the credit, within the key's spending limit; throws ApiError when it
  // cannot, and then nothing is charged.
  void Charge(ApiKey& key, double amount);

  // Counts one availability query of the key; returns the seconds to wait when over the limit.
  int CountAvailabilityQuery(const std::string& key);

 private:
  struct Pending {
    Clock::time_point due;
    uint64_t seq;
    std::function<void(Store&)> change;
  };

  json seed_;
  Settings initial_settings_;
  Settings settings_;
  std::function<Clock::time_point()> now_;
  State state_;
  std::vector<Pending> pending_;
  uint64_t pending_seq_ = 0;
  Clock::time_point moment_;
  std::map<std::string, std::deque<Clock::time_point>> availability_queries_;
  std::mt19937_64 rng_;
};

}  // namespace valtorra::emulator
