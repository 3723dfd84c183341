// An exchange cancelled while its host name is still being looked up. libcurl
// looks names up on a thread of its own, and a lookup can take the resolver's
// whole timeout (tens of seconds when a name server does not answer); the call
// must end when its context does, not when the lookup gives up.
//
// This binary stands in for the C library's getaddrinfo, so it is a program of
// its own: one name's lookups are held until the test lets them go.
#include <dlfcn.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "internal/client/http.h"

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kHeldName = "held.lookup.test";

struct HeldLookups {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  int ended = 0;
  bool released = false;
};
HeldLookups g_lookups;

}  // namespace

// Holds lookups of kHeldName until released (or a minute has passed, against a
// hang); every other name goes to the C library.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  if (node != nullptr && node == kHeldName) {
    std::unique_lock lock(g_lookups.mu);
    ++g_lookups.entered;
    g_lookups.cv.notify_all();
    g_lookups.cv.wait_for(lock, 60s, [] { return g_lookups.released; });
    ++g_lookups.ended;
    return EAI_AGAIN;
  }
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, res);
}

namespace client {
namespace {

TEST(LookupCancel, TheCallEndsWhileTheLookupIsStillHeld) {
  // No proxy: the lookup must be of the API's own name.
  const char* old = std::getenv("NO_PROXY");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("NO_PROXY", "*", 1);
  auto http = NewHTTPClient();
  saved ? setenv("NO_PROXY", saved->c_str(), 1) : unsetenv("NO_PROXY");

  auto ctx = common::Context::WithCancel(common::Context::Background());
  std::thread canceller([&] {
    {
      std::unique_lock lock(g_lookups.mu);
      g_lookups.cv.wait_for(lock, 60s, [] { return g_lookups.entered > 0; });
    }
    ctx.Cancel();
  });
  const std::string url = "http://" + std::string(kHeldName) + "/v1/token";
  auto res = http->Send(ctx, HTTPRequest{.method = "GET", .url = url});
  int ended_before;
  {
    std::lock_guard lock(g_lookups.mu);
    ended_before = g_lookups.ended;
    g_lookups.released = true;
  }
  g_lookups.cv.notify_all();
  canceller.join();

  ASSERT_FALSE(res);
  EXPECT_TRUE(common::IsCanceled(res.error())) << res.error()->Text();
  EXPECT_EQ(g_lookups.entered, 1);
  EXPECT_EQ(ended_before, 0) << "the call waited for the lookup to give up";

  // The handle the abandoned lookup belonged to serves the next exchange.
  auto again = http->Send(common::Context::Background(), HTTPRequest{.method = "GET", .url = url});
  ASSERT_FALSE(again);
  EXPECT_FALSE(common::IsCanceled(again.error())) << again.error()->Text();
}

}  // namespace
}  // namespace client
