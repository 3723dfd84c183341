// An exchange cancelled while its host name is still being looked up. libcurl
// looks names up with c-ares, which asks the name servers again and again when
// they do not answer (over a minute with the usual settings); the call must end
// when its context does, not when the lookup gives up.
//
// The link wraps c-ares' lookup (ares_getaddrinfo) for this binary alone, so it
// is a program of its own: lookups of one name go to a name server of the
// test's that reads no question and answers none.
#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  int entered = 0;  // lookups of kHeldName waiting on the silent name server
  int ended = 0;    // of those, the ones c-ares gave up on by itself
  bool released = false;
  std::string server;  // "127.0.0.1:port" of the silent name server
};
HeldLookups g_lookups;

// A bound UDP socket that is never read: questions sent to it get no answer and,
// unlike a closed port, no refusal either.
struct SilentNameServer {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SilentNameServer() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no UDP socket for the name server";
      return;
    }
    std::lock_guard lock(g_lookups.mu);
    g_lookups.server = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~SilentNameServer() {
    if (fd >= 0) close(fd);
  }
};

struct Forward {
  ares_addrinfo_callback callback;
  void* arg;
};

void OnHeldLookupDone(void* arg, int status, int timeouts, ares_addrinfo* result) {
  auto* fwd = static_cast<Forward*>(arg);
  if (status != ARES_ECANCELLED && status != ARES_EDESTRUCTION) {
    std::lock_guard lock(g_lookups.mu);
    ++g_lookups.ended;
  }
  fwd->callback(fwd->arg, status, timeouts, result);
  delete fwd;
}

}  // namespace

extern "C" {

void __real_ares_getaddrinfo(ares_channel channel, const char* name, const char* service,
                             const ares_addrinfo_hints* hints, ares_addrinfo_callback callback,
                             void* arg);

// Lookups of kHeldName ask the silent name server until released, and fail at once
// afterwards; every other name is c-ares' own business.
void __wrap_ares_getaddrinfo(ares_channel channel, const char* name, const char* service,
                             const ares_addrinfo_hints* hints, ares_addrinfo_callback callback,
                             void* arg) {
  if (name == nullptr || name != kHeldName) {
    __real_ares_getaddrinfo(channel, name, service, hints, callback, arg);
    return;
  }
  std::string server;
  {
    std::lock_guard lock(g_lookups.mu);
    if (!g_lookups.released) server = g_lookups.server;
  }
  if (server.empty() || ares_set_servers_ports_csv(channel, server.c_str()) != ARES_SUCCESS) {
    callback(arg, ARES_ENOTFOUND, 0, nullptr);
    return;
  }
  __real_ares_getaddrinfo(channel, name, service, hints, &OnHeldLookupDone,
                          new Forward{callback, arg});
  std::lock_guard lock(g_lookups.mu);
  ++g_lookups.entered;
  g_lookups.cv.notify_all();
}

}  // extern "C"

namespace client {
namespace {

TEST(LookupCancel, TheCallEndsWhileTheLookupIsStillHeld) {
  SilentNameServer server;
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
