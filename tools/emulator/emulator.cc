#include "tools/emulator/emulator.h"

#include <csignal>
#include <cstdlib>

#include <httplib.h>

#include "tools/emulator/seed.h"
#include "tools/emulator/service.h"

namespace valtorra::emulator {
namespace {

constexpr size_t kMaxBody = 1 << 20;
constexpr size_t kKeepAliveRequests = 1000;

std::string StatusCode(int status) {
  switch (status) {
    case 413: return "payload_too_large";
    case 414: return "uri_too_long";
    case 404: return "not_found";
    default: return "bad_request";
  }
}

}  // namespace

Emulator::Emulator(Options options) : options_(std::move(options)) {}

Emulator::~Emulator() { Stop(); }

bool Emulator::Start(std::string* error) {
  // A client that hangs up must not end the process when we write to it.
  std::signal(SIGPIPE, SIG_IGN);
  auto clock = options_.clock ? options_.clock : [] { return Clock::now(); };
  service_ = std::make_unique<Service>(options_.seed.is_null() ? DefaultSeed() : options_.seed,
                                       options_.no_delays ? Settings::NoDelays() : Settings(),
                                       clock);
  if (!options_.tls_cert.empty() || !options_.tls_key.empty()) {
    server_ = std::make_unique<httplib::SSLServer>(options_.tls_cert.c_str(),
                                                   options_.tls_key.c_str());
    if (!server_->is_valid()) {
      if (error) {
        *error = "cannot serve HTTPS with the certificate \"" + options_.tls_cert +
                 "\" and the key \"" + options_.tls_key + "\" (both PEM, the key unencrypted)";
      }
      return false;
    }
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *server_;
  // Without it each answer waits on Nagle's algorithm and the client's delayed ACK, some
  // 40 ms. The packaged cpp-httplib is a compiled library, so its CPPHTTPLIB_TCP_NODELAY
  // default cannot be changed from here.
  // It is set on the listening socket, and Linux hands it on to every connection accepted
  // there, the HTTPS ones included.
  s.set_tcp_nodelay(true);
  // httplib closes a connection after five requests by default; the API's front end keeps one
  // open far longer, and a client's round trip is then one exchange, not a new handshake.
  s.set_keep_alive_max_count(kKeepAliveRequests);
  s.set_payload_max_length(kMaxBody);
  // A client that asks before sending its body ("Expect: 100-continue") is told at once when the
  // body is too large, instead of being invited to send it all for a 413. The connection then
  // closes, since the body was never read. Any other body is read after "100 Continue".
  s.set_expect_100_continue_handler([](const httplib::Request& req, httplib::Response& res) {
    const std::string length = req.get_header_value("Content-Length");
    char* end = nullptr;
    const unsigned long long announced = std::strtoull(length.c_str(), &end, 10);
    if (!length.empty() && *end == '\0' && announced > kMaxBody) {
      res.status = 413;
      res.set_header("Connection", "close");
      return 413;
    }
    return 100;
  });
  Service* service = service_.get();
  auto handle = [service](const httplib::Request& req, httplib::Response& res) {
    service->Handle(req, res);
  };
  s.Get(".*", handle).Post(".*", handle).Put(".*", handle).Delete(".*", handle).Patch(".*", handle);
  // What httplib refuses before our handlers run (too large, malformed) still gets the envelope.
  s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                             httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string id = res.get_header_value("X-Correlation-ID");
    if (id.empty()) {
      id = NewCorrelationId();
      res.set_header("X-Correlation-ID", id);
    }
    res.set_content(Dump({{"error",
                           {{"code", StatusCode(res.status)},
                            {"message", "The request was refused before it reached the API (HTTP " +
                                            std::to_string(res.status) + ")."},
                            {"correlation_id", id},
                            {"details", json::object()}}}}),
                    "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  if (options_.port == 0) {
    port_ = s.bind_to_any_port(options_.host);
  } else {
    port_ = s.bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    if (error) *error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
    return false;
  }
  thread_ = std::thread([&s] { s.listen_after_bind(); });
  // stop() only reaches a server that is already running.
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void Emulator::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string Emulator::BaseURL() const {
  const bool v6 = options_.host.find(':') != std::string::npos;
  const char* scheme = options_.tls_cert.empty() ? "http://" : "https://";
  return scheme + (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(port_);
}

void Emulator::SetInFlightHook(std::function<void()> hook) {
  service_->SetInFlightHook(std::move(hook));
}

}  // namespace valtorra::emulator
