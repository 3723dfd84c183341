#include "tools/emulator/service.h"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>

#include <httplib.h>

#include "tools/emulator/api.h"

namespace valtorra::emulator {
namespace {

constexpr size_t kLogLimit = 10000;
constexpr char kSandboxPrefix[] = "vt_test_";

Answer ErrorAnswer(const ApiError& e, const std::string& correlation_id) {
  Answer a;
  a.status = e.status;
  a.retry_after = e.retry_after;
  a.body = Dump({{"error",
                  {{"code", e.code},
                   {"message", e.message},
                   {"correlation_id", correlation_id},
                   {"details", e.details.is_object() ? e.details : json::object()}}}});
  return a;
}

Answer SuccessAnswer(const Reply& r) {
  Answer a;
  a.status = r.status;
  a.simulated = r.simulated;
  a.body = Dump({{"data", r.data}, {"meta", r.meta}});
  return a;
}

void Write(httplib::Response& res, const Answer& a) {
  res.status = a.status;
  res.set_content(a.body, a.content_type.c_str());
  if (!a.mode.empty()) res.set_header("X-API-Mode", a.mode);
  if (a.simulated) res.set_header("X-API-Simulated", "true");
  if (a.retry_after > 0) res.set_header("Retry-After", std::to_string(a.retry_after));
  if (a.replayed) res.set_header("Idempotent-Replayed", "true");
}

std::string BearerKey(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  if (auth.size() < 7 || Lower(auth.substr(0, 7)) != "bearer ") return "";
  return Trim(auth.substr(7));
}

std::string ClientAddress(const httplib::Request& req) {
  const std::string mapped = "::ffff:";
  const std::string& a = req.remote_addr;
  return a.rfind(mapped, 0) == 0 ? a.substr(mapped.size()) : a;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

int Port(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

std::string Host(const sockaddr_storage& a, socklen_t len) {
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    return "";
  }
  return host;
}

// The client must see the connection fail without an answer although the work was done.
// httplib does not hand out the socket, so find the one connected to this request's client and
// shut it down; closing it stays httplib's job.
void DropConnection(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    struct stat info;
    if (fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_storage peer{}, local{};
    socklen_t peer_len = sizeof peer, local_len = sizeof local;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
      continue;
    }
    if (Port(peer) == req.remote_port && Port(local) == req.local_port &&
        Host(peer, peer_len) == req.remote_addr) {
      shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
  }
  closedir(dir);
}

}  // namespace

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string NewCorrelationId() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "req_";
  for (int i = 0; i < 20; ++i) id += kHex[rng() % 16];
  return id;
}

Service::Service(json seed, Settings settings, std::function<Clock::time_point()> now)
    : store_(std::move(seed), settings, std::move(now)) {
  AddCatalogRoutes(router_);
  AddServerRoutes(router_);
  AddDomainRoutes(router_);
}

void Service::SetInFlightHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  in_flight_hook_ = std::move(hook);
}

void Service::Handle(const httplib::Request& req, httplib::Response& res) {
  const std::string correlation_id = NewCorrelationId();
  res.set_header("X-Correlation-ID", correlation_id);
  if (req.path.rfind("/_emulator/", 0) == 0) {
    HandleAdmin(req, res);
    return;
  }
  const std::optional<Fault> fault = TakeFault(req);
  Answer answer;
  if (fault && fault->status > 0) {
    std::this_thread::sleep_for(fault->delay);
    answer = ErrorAnswer({fault->status, fault->code.empty() ? "injected_fault" : fault->code,
                          fault->message.empty() ? "Injected fault." : fault->message,
                          json::object(), fault->retry_after},
                         correlation_id);
    if (!fault->body.empty()) {
      answer.body = fault->body;
      answer.content_type = "text/html";
    }
  } else {
    answer = Serve(req, correlation_id, fault ? fault->delay : Millis(0));
  }
  Log(req, answer, correlation_id, fault ? fault->id : 0);
  Write(res, answer);
  if (fault && fault->drop) {
    DropConnection(req);
  }
}

Answer Service::Serve(const httplib::Request& req, const std::string& correlation_id,
                      Millis delay) {
  std::optional<std::pair<std::string, std::string>> claimed;
  Answer answer = Route(req, correlation_id, &claimed);
  if (claimed) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = in_flight_hook_;
    }
    if (hook) hook();
  }
  std::this_thread::sleep_for(delay);
  if (claimed) {
    std::lock_guard lock(mu_);
    auto it = idempotent_.find(*claimed);
    if (it != idempotent_.end()) {
      // Only work that was done is remembered; a refused request may be sent again as it was.
      if (answer.status < 300) {
        it->second.done = true;
        it->second.answer = answer;
      } else {
        idempotent_.erase(it);
      }
    }
  }
  return answer;
}

Answer Service::Route(const httplib::Request& req, const std::string& correlation_id,
                      std::optional<std::pair<std::string, std::string>>* claimed) {
  std::lock_guard lock(mu_);
  store_.Advance();
  std::string mode;
  try {
    ApiKey* key = store_.FindKey(BearerKey(req));
    if (!key || key->revoked) {
      Fail(401, "unauthorized", "The API key is missing, not valid or revoked.");
    }
    const bool sandbox = key->key.rfind(kSandboxPrefix, 0) == 0;
    mode = sandbox ? "test" : "live";
    if (!key->allowed_ips.empty() && !Has(key->allowed_ips, ClientAddress(req))) {
      Fail(403, "ip_not_allowed", "This API key cannot be used from " + ClientAddress(req) + ".");
    }
    std::vector<std::string> args;
    bool path_known = false;
    const std::vector<std::string> segments = PathSegments(req.target);
    const emulator::Route* route = router_.Match(req.method, segments, &args, &path_known);
    if (!route && path_known) {
      Fail(405, "method_not_allowed", req.method + " is not allowed on " + req.path + ".");
    }
    if (!route) Fail(404, "not_found", "There is no endpoint " + req.method + " " + req.path + ".");
    if (!route->permission.empty() && !Has(key->permissions, route->permission)) {
      Fail(403, "insufficient_scope",
           "This operation needs the " + route->permission + " permission.",
           {{"required_permission", route->permission}});
    }
    const std::string idempotency_key = req.get_header_value("Idempotency-Key");
    if (req.method == "POST" && !idempotency_key.empty()) {
      const std::pair<std::string, std::string> id{key->key, idempotency_key};
      const std::string request = req.method + " " + req.path + "\n" + req.body;
      auto [it, fresh] = idempotent_.try_emplace(id, Idempotent{request});
      if (!fresh) {
        if (it->second.request != request) {
          Fail(422, "idempotency_key_reused", "This Idempotency-Key was used for another request.");
        }
        if (!it->second.done) {
          throw ApiError{409, "idempotency_conflict",
                         "A request with this Idempotency-Key is still being processed.",
                         json::object(), 1};
        }
        Answer replay = it->second.answer;
        replay.replayed = true;
        return replay;
      }
      *claimed = id;
    }
    Ctx ctx{req, std::move(args), *key, sandbox, store_};
    Answer a = SuccessAnswer(route->handler(ctx));
    a.mode = mode;
    return a;
  } catch (const ApiError& e) {
    Answer a = ErrorAnswer(e, correlation_id);
    a.mode = mode;
    return a;
  } catch (const json::exception& e) {
    Answer a = ErrorAnswer({422, "validation_failed", e.what(), json::object(), 0}, correlation_id);
    a.mode = mode;
    return a;
  } catch (const std::exception& e) {
    Answer a = ErrorAnswer({500, "internal_error", e.what(), json::object(), 0}, correlation_id);
    a.mode = mode;
    return a;
  }
}

std::optional<Fault> Service::TakeFault(const httplib::Request& req) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    const bool method = it->method.empty() || it->method == req.method;
    const bool path = it->prefix ? req.path.rfind(it->path, 0) == 0 : req.path == it->path;
    if (!method || !path) continue;
    if (it->skip > 0) {
      // Let by, as if this fault were not there yet: a later one may still take it.
      --it->skip;
      continue;
    }
    Fault f = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void Service::Log(const httplib::Request& req, const Answer& a, const std::string& correlation_id,
                  int64_t fault) {
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    headers[name] = value;
  }
  json query = json::object();
  for (const auto& [name, value] : QueryParams(req.target)) query[name] = value;
  std::lock_guard lock(mu_);
  log_.push_back({{"id", next_log_id_++},
                  {"method", req.method},
                  {"path", req.path},
                  {"query", query},
                  {"headers", headers},
                  {"body", req.body},
                  {"status", a.status},
                  {"correlation_id", correlation_id},
                  {"fault", fault}});
  if (log_.size() > kLogLimit) log_.erase(log_.begin());
}

}  // namespace valtorra::emulator
