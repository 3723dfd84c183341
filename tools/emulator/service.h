// The request pipeline: faults, the key check, routing, idempotency, the envelope and the log,
// around the API's handlers; and the admin interface under /_emulator/.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/emulator/store.h"
#include "tools/emulator/wire.h"

namespace httplib {
struct Response;
}

namespace valtorra::emulator {

// One answer, ready to send; kept whole so that an idempotent replay is the same answer.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool simulated = false;
  std::string mode;
  int retry_after = 0;
  bool replayed = false;
};

struct Fault {
  int64_t id = 0;
  std::string method;  // empty: any
  std::string path;
  bool prefix = false;  // path is a prefix rather than the whole path
  int status = 0;       // 0: the request is carried out
  std::string code;
  std::string message;
  std::string body;  // sent as it is instead of the error envelope
  int retry_after = 0;
  Millis delay{0};
  int64_t times = 1;  // 0: until removed
  int64_t skip = 0;   // matching requests let by before it hits the first
  bool drop = false;  // carry the request out, then close the connection without an answer
};

std::string Dump(const json& j);
// A fresh id for one request, sent as X-Correlation-ID and in error bodies.
std::string NewCorrelationId();

class Service {
 public:
  Service(json seed, Settings settings, std::function<Clock::time_point()> now);

  void Handle(const httplib::Request& req, httplib::Response& res);
  void SetInFlightHook(std::function<void()> hook);

 private:
  struct Idempotent {
    std::string request;
    bool done = false;
    Answer answer;
  };

  Answer Serve(const httplib::Request& req, const std::string& correlation_id, Millis delay);
  Answer Route(const httplib::Request& req, const std::string& correlation_id,
               std::optional<std::pair<std::string, std::string>>* claimed);
  std::optional<Fault> TakeFault(const httplib::Request& req);
  // `fault`: the id of the fault that hit the request, 0 for none.
  void Log(const httplib::Request& req, const Answer& a, const std::string& correlation_id,
           int64_t fault);
  // Admin interface (admin.cc).
  void HandleAdmin(const httplib::Request& req, httplib::Response& res);
  json AdminRequest(const httplib::Request& req, const std::vector<std::string>& path, int* status);

  std::mutex mu_;
  Store store_;
  Router router_;
  std::vector<Fault> faults_;
  int64_t next_fault_id_ = 1;
  json log_ = json::array();
  int64_t next_log_id_ = 1;
  std::map<std::pair<std::string, std::string>, Idempotent> idempotent_;
  std::function<void()> in_flight_hook_;
};

}  // namespace valtorra::emulator
