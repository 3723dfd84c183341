#include "common/clock.h"

#include <cstdint>
#include <cstdio>

namespace common {
namespace {

class RealClockImpl : public Clock {
 public:
  TimePoint Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }
  bool Sleep(const Context& ctx, Duration d) override { return !ctx.WaitFor(d); }
};

}  // namespace

Clock& RealClock() {
  static RealClockImpl clock;
  return clock;
}

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::Sleep(const Context& ctx, Duration d) {
  if (ctx.Done()) return false;
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  now_ += d;
  return true;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

std::vector<Duration> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  char buf[64];
  if (u < 1000000000ULL) {
    // Below one second Go picks the largest unit that keeps a whole part.
    const char* unit = "ns";
    double v = double(u);
    if (u >= 1000000ULL) {
      unit = "ms";
      v = double(u) / 1e6;
    } else if (u >= 1000ULL) {
      unit = "\xC2\xB5s";
      v = double(u) / 1e3;
    }
    std::snprintf(buf, sizeof buf, "%.9g%s", v, unit);
    return sign + buf;
  }
  uint64_t hours = u / 3600000000000ULL;
  uint64_t minutes = (u / 60000000000ULL) % 60;
  uint64_t secNs = u % 60000000000ULL;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  uint64_t whole = secNs / 1000000000ULL, frac = secNs % 1000000000ULL;
  out += std::to_string(whole);
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, "%09llu", static_cast<unsigned long long>(frac));
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

}  // namespace common
