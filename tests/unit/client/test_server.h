// A scripted HTTP server on 127.0.0.1 for the client tests: it records every
// request and answers what the test scripts.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace client::testing {

struct Recorded {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw text after "?", empty when none
  std::string body;
  httplib::Headers headers;

  size_t Count(const std::string& name) const { return headers.count(name); }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  nlohmann::json Json() const { return nlohmann::json::parse(body); }
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Holds the answer back this long, or until the server stops.
  std::chrono::milliseconds delay{0};
  // A body of this many bytes streamed after `body` (for the read cap).
  size_t padding = 0;
  char padChar = ' ';
};

// An answer with the envelope {"data": data} plus any top-level members in `extra`.
inline Reply Data(const nlohmann::json& data, nlohmann::json extra = nlohmann::json::object()) {
  extra["data"] = data;
  return Reply{200, extra.dump()};
}

inline Reply Fail(int status, const nlohmann::json& error,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Reply{status, nlohmann::json{{"error", error}}.dump(), std::move(headers)};
}

class TestServer {
 public:
  TestServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Serve(req, res);
    };
    // Without it Nagle and delayed ACKs hold some answers back 40 ms.
    srv_.set_tcp_nodelay(true);
    const char* any = "/.*";
    srv_.Get(any, handler);
    srv_.Post(any, handler);
    srv_.Put(any, handler);
    srv_.Delete(any, handler);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() only works on a running server, so wait for the accept loop.
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~TestServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers in order; the last one repeats once the script runs out.
  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    script_ = std::move(replies);
    scriptStart_ = requests_.size();
    handler_ = nullptr;
  }
  void Handle(std::function<Reply(const Recorded&)> fn) {
    std::lock_guard lock(mu_);
    handler_ = std::move(fn);
  }

  std::vector<Recorded> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res) {
    // The raw target, so escapes in the path stay visible.
    Recorded r{req.method, req.target, "", req.body, req.headers};
    if (auto q = r.path.find('?'); q != std::string::npos) {
      r.query = r.path.substr(q + 1);
      r.path.resize(q);
    }
    Reply reply;
    {
      std::unique_lock lock(mu_);
      size_t n = requests_.size() - scriptStart_;
      requests_.push_back(r);
      if (handler_) {
        auto fn = handler_;
        lock.unlock();
        reply = fn(r);
        lock.lock();
      } else if (!script_.empty()) {
        reply = script_[std::min(n, script_.size() - 1)];
      }
      if (reply.delay.count() > 0) cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.padding > 0) {
      std::string head = reply.body;
      size_t total = head.size() + reply.padding;
      char pad = reply.padChar;
      res.set_content_provider(total, "application/json",
                               [head, pad](size_t offset, size_t length, httplib::DataSink& sink) {
                                 size_t n = std::min<size_t>(length, 1 << 16);
                                 std::string chunk;
                                 if (offset < head.size()) chunk = head.substr(offset, n);
                                 chunk.append(n - chunk.size(), pad);
                                 return sink.write(chunk.data(), chunk.size());
                               });
    } else if (!reply.body.empty()) {
      res.set_content(reply.body, "application/json");
    }
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Reply> script_;
  size_t scriptStart_ = 0;
  std::function<Reply(const Recorded&)> handler_;
  std::vector<Recorded> requests_;
};

}  // namespace client::testing
