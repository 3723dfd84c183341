#include "tools/emulator/store.h"

#include <algorithm>
#include <cstdio>

#include "tools/emulator/api_error.h"

namespace valtorra::emulator {

Settings Settings::NoDelays() {
  Settings s;
  s.provision = s.power_settle = s.registration = s.action = Millis(0);
  return s;
}

json SettingsJson(const Settings& s) {
  return {{"provision_ms", s.provision.count()},
          {"power_settle_ms", s.power_settle.count()},
          {"registration_ms", s.registration.count()},
          {"action_ms", s.action.count()},
          {"availability_per_minute", s.availability_per_minute}};
}

void UpdateSettings(Settings& s, const json& j) {
  auto millis = [&](const char* name, Millis& out) {
    if (j.contains(name)) out = Millis(std::max<int64_t>(0, j.at(name).get<int64_t>()));
  };
  millis("provision_ms", s.provision);
  millis("power_settle_ms", s.power_settle);
  millis("registration_ms", s.registration);
  millis("action_ms", s.action);
  if (j.contains("availability_per_minute")) {
    s.availability_per_minute = j.at("availability_per_minute").get<int>();
  }
}

Store::Store(json seed, Settings settings, std::function<Clock::time_point()> now)
    : seed_(std::move(seed)),
      initial_settings_(settings),
      now_(std::move(now)),
      rng_(std::random_device{}()) {
  Reset();
}

void Store::Reset() {
  settings_ = initial_settings_;
  Replace(seed_);
}

void Store::Replace(const json& state) {
  State fresh = state.get<State>();
  state_ = std::move(fresh);
  pending_.clear();
  availability_queries_.clear();
  moment_ = now_();
}

void Store::Advance() {
  const Clock::time_point now = now_();
  for (;;) {
    auto earlier = [](const Pending& a, const Pending& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    };
    auto next = std::min_element(pending_.begin(), pending_.end(), earlier);
    if (next == pending_.end() || next->due > now) break;
    Pending p = std::move(*next);
    pending_.erase(next);
    moment_ = p.due;
    p.change(*this);
  }
  moment_ = now;
}

void Store::After(Millis delay, std::function<void(Store&)> change) {
  pending_.push_back({moment_ + delay, pending_seq_++, std::move(change)});
}

std::string Store::RandomHex(int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < digits; ++i) out += kHex[rng_() % 16];
  return out;
}

std::string Store::Date(int months_from_now) {
  using namespace std::chrono;
  const year_month_day today{floor<days>(system_clock::now())};
  year_month_day d = today + months(months_from_now);
  if (!d.ok()) d = year_month_day_last(d.year(), month_day_last(d.month()));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

Action& Store::NewAction(const std::string& type, const std::string& target) {
  state_.actions.push_back({"act_" + RandomHex(16), type, target, "running", nullptr});
  return state_.actions.back();
}

void Store::FinishActionAfter(Millis delay, const std::string& action_id, json result) {
  After(delay, [action_id, result](Store& s) {
    Action* a = s.FindAction(action_id);
    if (a && a->status == "running") {
      a->status = "done";
      a->result = result;
    }
  });
}

Action* Store::FindAction(const std::string& id) {
  for (Action& a : state_.actions) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

Server* Store::FindServer(int64_t id) {
  for (Server& s : state_.servers) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

Domain* Store::FindDomain(const std::string& name) {
  for (Domain& d : state_.domains) {
    if (d.domain == name) return &d;
  }
  return nullptr;
}

ApiKey* Store::FindKey(const std::string& key) {
  for (ApiKey& k : state_.keys) {
    if (k.key == key) return &k;
  }
  return nullptr;
}

void Store::Charge(ApiKey& key, double amount) {
  const std::string& currency = state_.account.currency;
  if (key.spending_limit > 0 && key.spent + amount > key.spending_limit + 1e-9) {
    Fail(403, "spending_limit_exceeded",
         "The operation goes over the spending limit of this API key.",
         {{"spending_limit", key.spending_limit},
          {"spent", Round2(key.spent)},
          {"amount", amount},
          {"currency", currency}});
  }
  if (state_.account.credit + 1e-9 < amount) {
    Fail(402, "insufficient_credit", "The account does not have enough credit.",
         {{"required", amount},
          {"available", state_.account.credit},
          {"currency", currency},
          {"add_funds_url", state_.account.add_funds_url}});
  }
  state_.account.credit = Round2(state_.account.credit - amount);
  key.spent = Round2(key.spent + amount);
}

int Store::CountAvailabilityQuery(const std::string& key) {
  const Clock::time_point now = now_();
  auto& times = availability_queries_[key];
  while (!times.empty() && now - times.front() >= std::chrono::minutes(1)) times.pop_front();
  if (static_cast<int>(times.size()) >= settings_.availability_per_minute) {
    const auto wait =
        std::chrono::ceil<std::chrono::seconds>(times.front() + std::chrono::minutes(1) - now);
    return std::max<int>(1, static_cast<int>(wait.count()));
  }
  times.push_back(now);
  return 0;
}

}  // namespace valtorra::emulator
