// Injected time: retry back-off and every poll wait on a Clock, so tests drive
// time instead of sleeping.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"

namespace common {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Waits `d`, or less when `ctx` ends first; returns false in that case.
  virtual bool Sleep(const Context& ctx, Duration d) = 0;
};

// The process's real monotonic clock.
Clock& RealClock();

// A clock for tests: Sleep returns at once, advancing the time by the wait and
// recording it. A cancelled context makes Sleep return false without advancing.
class FakeClock : public Clock {
 public:
  TimePoint Now() const override;
  bool Sleep(const Context& ctx, Duration d) override;
  void Advance(Duration d);
  std::vector<Duration> Sleeps() const;

 private:
  mutable std::mutex mu_;
  TimePoint now_{};
  std::vector<Duration> sleeps_;
};

// A duration in Go's notation: "30m0s", "1h30m0s", "1.5s", "0s".
std::string FormatDuration(Duration d);

}  // namespace common
