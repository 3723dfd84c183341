// The transport under Client: one HTTP exchange over libcurl with a limit on
// the whole exchange, cancellation through the context, a cap on the body
// read and connections reused across calls and threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace client {

// Only this much of an answer body is read.
inline constexpr size_t kMaxBody = size_t{32} << 20;
// The longest request address sent; web servers commonly refuse longer request lines.
inline constexpr size_t kMaxURL = 8192;

struct HTTPRequest {
  std::string_view method;  // "GET", "POST", "PUT", "DELETE"
  std::string_view url;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* body = nullptr;  // null: no body
  // Carried out at most once: never sent over a reused connection, which
  // libcurl would quietly send again if it turned out dead after the send.
  bool sendOnce = false;
};

struct HTTPResponse {
  int status = 0;
  std::string body;  // at most kMaxBody bytes; the rest is left unread
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  // The first value of header `name` (lower case), or empty.
  std::string Header(std::string_view name) const;
};

// A request that cannot be carried out as it stands (a malformed address, a
// scheme other than http and https, no CA certificates to check the server by,
// a server whose certificate is not trusted): sending it again would fail alike.
class UnsendableError : public common::ErrorValue {
 public:
  explicit UnsendableError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// Where the certificates of TLS servers (the API's, an HTTPS proxy's) are
// checked against: a file of PEM certificates and folders of them.
struct CACertificates {
  std::string file;               // empty: none
  std::vector<std::string> dirs;  // searched by OpenSSL's subject-hash names
};

// What CA discovery looks at, injected so that a test can stand for any system.
struct CASystem {
  std::function<std::string(const char* name)> env;  // empty when unset
  std::function<bool(const std::string& path)> isFile;    // a regular file we may read
  std::function<bool(const std::string& path)> hasFiles;  // a folder holding any entry
};

// The running system's environment and file system.
CASystem ThisSystem();

// The CA certificates found the way Go programs find them: SSL_CERT_FILE in
// place of the distributions' bundle files, SSL_CERT_DIR (folders separated
// by ":") in place of their certificate folders; the first file found and
// every folder found are used together. An UnsendableError when there is
// neither, since a static executable has no CA path of its own to fall back on.
std::expected<CACertificates, common::Error> FindCACertificates(const CASystem& sys);

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Transport failures, the time limit and the end of `ctx` are errors; any
  // status is a response. A cancelled exchange returns ctx.Err().
  virtual std::expected<HTTPResponse, common::Error> Send(const common::Context& ctx,
                                                          const HTTPRequest& req) = 0;
};

// A libcurl client with `limit` for one whole exchange and TLS verification on,
// against the CA certificates FindCACertificates gives, found at the first
// https:// exchange. A certificate that is not trusted fails at once with an
// UnsendableError that names SSL_CERT_FILE.
std::shared_ptr<HTTPClient> NewHTTPClient(
    std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace client
