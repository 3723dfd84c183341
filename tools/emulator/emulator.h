// A local, stateful emulator of the Valtorra REST API, served over HTTP (or HTTPS with a
// certificate given) on a loopback address.
// It runs in-process (tests) or as the valtorra-emulator program (demo, end-to-end tests).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace valtorra::emulator {

class Service;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  bool no_delays = false;
  // PEM files of a certificate and its key: both set, the API and the admin interface are
  // served over TLS only.
  std::string tls_cert;
  std::string tls_key;
  nlohmann::json seed;  // null: the default account
  // The time that the emulator's delays and rate limits run on; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class Emulator {
 public:
  explicit Emulator(Options options);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Binds the address and serves in the background. Throws nlohmann::json::exception when the
  // seed does not fit; returns false, with `error` set, when the address cannot be bound.
  bool Start(std::string* error);
  void Stop();
  // Such as "http://127.0.0.1:40123", or "https://..." with a certificate.
  std::string BaseURL() const;

  // Runs while a request with an idempotency key is in flight: its work done, its key still
  // taken, its answer not yet sent. Lets a test look at that moment without sleeping.
  void SetInFlightHook(std::function<void()> hook);

 private:
  Options options_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace valtorra::emulator
