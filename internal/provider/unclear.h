// A write whose repeats are safe (it carries an idempotency key) asked again while the API
// gives no clear answer to it.
#pragma once

#include <chrono>

#include "common/clock.h"
#include "common/context.h"
#include "internal/client/client.h"

namespace provider {

// How long to wait before asking again.
inline constexpr common::Duration kUnclearRetry = std::chrono::seconds(20);

// A success, or an answer that says the API did nothing (a 4xx but 429). Anything else, a
// lost connection or a run of 5xx after the client's own retries, leaves open whether the
// write was carried out.
inline bool clearAnswer(const common::Error& err) {
  const auto* e = common::As<client::APIError>(err);
  return e != nullptr && e->Status >= 400 && e->Status < 500 && e->Status != 429 &&
         e->Code != "idempotency_conflict";
}

// Runs `write` until its answer is clear or `budget` has passed. After an unclear answer a
// purchase or registration may have been made, and only its answer, which a repeat with the
// same key gets, tells what it made: giving up saves nothing, and the next apply would buy a
// second time. The waits end when `ctx` does; each write runs to its answer (the caller gives
// it a context of its own).
template <class Write>
auto untilClear(const common::Context& ctx, common::Clock& clock, common::Duration budget,
                Write write) -> decltype(write()) {
  const common::TimePoint deadline = clock.Now() + budget;
  auto result = write();
  while (!result && !clearAnswer(result.error()) && clock.Now() < deadline &&
         clock.Sleep(ctx, kUnclearRetry)) {
    result = write();
  }
  return result;
}

}  // namespace provider
