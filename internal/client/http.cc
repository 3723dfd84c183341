#include "internal/client/http.h"

#include <curl/curl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/client/client.h"

namespace client {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// One easy handle in a multi handle of its own: the multi lets a waiting
// exchange be woken at once when its context ends, and keeps the handle's
// connections for the next exchange that takes this slot.
struct Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

struct Transfer {
  HTTPResponse resp;
  bool capped = false;
  const common::Context* ctx = nullptr;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = kMaxBody - t->resp.body.size();
  if (len > room) {
    // Keep the first kMaxBody bytes and stop reading; the short count ends
    // the transfer, which Send then treats as a complete read.
    t->resp.body.append(data, room);
    t->capped = true;
    return room;
  }
  t->resp.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();  // a new response (after 1xx): forget the last one's headers
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->resp.headers.emplace_back(Lower(TrimOWS(line.substr(0, colon))),
                                 std::string(TrimOWS(line.substr(colon + 1))));
  }
  return size * n;
}

// The environment's list with the loopback names added. curl reads "*" as
// "no proxy at all" only when it stands alone, so it is kept alone.
std::string NoProxyList(std::string_view env) {
  if (TrimOWS(env) == "*") return "*";
  std::string out = env.empty() ? "" : std::string(env) + ",";
  return out + "localhost,127.0.0.0/8,::1";
}

// The bundle files and certificate folders of the main distributions, in the
// order Go's crypto/x509 tries them.
constexpr std::array<const char*, 6> kCAFiles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};
constexpr std::array<const char*, 2> kCADirs = {
    "/etc/ssl/certs",      // SLES
    "/etc/pki/tls/certs",  // Fedora, RHEL
};

std::string APIPrefix() { return std::string(kAPIName) + " API: "; }

bool IsHTTPS(std::string_view url) { return Lower(url.substr(0, 8)) == "https://"; }

// Failures of the server's certificate: another attempt meets the same certificate.
bool Untrusted(CURLcode rc) {
  return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_ISSUER_ERROR ||
         rc == CURLE_SSL_INVALIDCERTSTATUS;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

class CurlClient : public HTTPClient {
 public:
  explicit CurlClient(std::chrono::milliseconds limit) : limit_(limit) {
    // Like the environment's proxy settings elsewhere, but loopback addresses
    // (a local emulator) are always reached directly.
    const char* env = std::getenv("NO_PROXY");
    if (env == nullptr) env = std::getenv("no_proxy");
    noProxy_ = NoProxyList(env != nullptr ? env : "");
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~CurlClient() override {
    idle_.clear();
    curl_share_cleanup(share_);
  }

  std::expected<HTTPResponse, common::Error> Send(const common::Context& ctx,
                                                  const HTTPRequest& req) override {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    // Only an https:// exchange needs the CA certificates: a loopback
    // emulator over plain http never pays for looking them up.
    const CACertificates* ca = nullptr;
    if (IsHTTPS(req.url)) {
      std::call_once(caOnce_, [this] {
        ca_ = FindCACertificates(ThisSystem());
        if (ca_) {
          for (const std::string& dir : ca_->dirs) caPath_ += (caPath_.empty() ? "" : ":") + dir;
        }
      });
      if (!ca_) return std::unexpected(ca_.error());
      ca = &*ca_;
    }
    std::shared_ptr<Slot> slot = Acquire();
    if (slot->multi == nullptr || slot->easy == nullptr) {
      return std::unexpected(common::NewError("cannot start an HTTP exchange"));
    }
    CURL* h = slot->easy;
    curl_easy_reset(h);

    Transfer t;
    t.ctx = &ctx;
    std::string url(req.url);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    bool hasContentType = false;
    for (const auto& [name, value] : req.headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
      hasContentType = hasContentType || Lower(name) == "content-type";
    }
    // libcurl adds headers of its own to some requests; these lines remove them.
    headers = curl_slist_append(headers, "Expect:");
    if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Every segment reaches the API as it was built: a record id ".." must not
    // turn the path into its parent's.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, req.sendOnce ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A cancelled exchange leaves a name lookup still running to finish on its
    // own: the lookup may take the resolver's whole timeout to give up.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(limit_.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy_.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (ca != nullptr) {
      // Given explicitly, also when empty: a path compiled into libcurl names
      // one distribution's layout, wrong on the others.
      const char* file = ca->file.empty() ? nullptr : ca->file.c_str();
      const char* path = caPath_.empty() ? nullptr : caPath_.c_str();
      curl_easy_setopt(h, CURLOPT_CAINFO, file);
      curl_easy_setopt(h, CURLOPT_CAPATH, path);
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, file);
      curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, path);
    }
    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(req.method).c_str());
    }
    if (req.body != nullptr || req.method == "POST") {
      const char* data = req.body != nullptr ? req.body->data() : "";
      curl_off_t size = req.body != nullptr ? curl_off_t(req.body->size()) : 0;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    }

    CURLcode rc = Perform(ctx, slot);
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Drop the references to this call's buffers before the slot is reused, and the share
    // (which a reset keeps): a slot can outlive the client in a cancellation's wake-up
    // callback, and a share still in use by a handle is never freed.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_SHARE, nullptr);
    Release(std::move(slot));

    if (ctx.Done()) return std::unexpected(ctx.Err());
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.capped)) {
      std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      // An address is shown whole up to a line's length, never a megabyte of it.
      std::string shown = url.size() > 200 ? url.substr(0, 200) + "..." : url;
      std::string text = std::string(req.method) + " \"" + shown + "\": " + detail;
      if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
        return std::unexpected(std::make_shared<UnsendableError>(std::move(text)));
      }
      if (Untrusted(rc)) {
        return std::unexpected(std::make_shared<UnsendableError>(
            APIPrefix() + std::string(req.method) + " \"" + shown +
            "\": the server's certificate is not trusted (" + detail +
            "). If the API is reached through a certificate authority of your own, set "
            "SSL_CERT_FILE to a file of its PEM certificates"));
      }
      if (rc == CURLE_SSL_CACERT_BADFILE) {
        return std::unexpected(std::make_shared<UnsendableError>(
            APIPrefix() + std::string(req.method) + " \"" + shown +
            "\": the CA certificates cannot be read (" + detail +
            "); SSL_CERT_FILE must name a file of PEM certificates"));
      }
      return std::unexpected(common::NewError(std::move(text)));
    }
    t.resp.status = int(status);
    return std::move(t.resp);
  }

 private:
  // Runs the slot's transfer to its end, waking at once when ctx ends.
  static CURLcode Perform(const common::Context& ctx, const std::shared_ptr<Slot>& slot) {
    CURLM* m = slot->multi;
    if (curl_multi_add_handle(m, slot->easy) != CURLM_OK) return CURLE_FAILED_INIT;
    // The callback holds the slot so a late wake-up never touches a freed handle.
    auto wake = ctx.OnDone([slot] { curl_multi_wakeup(slot->multi); });
    CURLcode rc = CURLE_OK;
    for (;;) {
      if (ctx.Done()) {
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        }
        break;
      }
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    wake.reset();
    curl_multi_remove_handle(m, slot->easy);
    return rc;
  }

  std::shared_ptr<Slot> Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    return std::make_shared<Slot>();
  }

  void Release(std::shared_ptr<Slot> slot) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(slot));
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlClient*>(user)->locks_[size_t(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlClient*>(user)->locks_[size_t(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  std::chrono::milliseconds limit_;
  std::string noProxy_;
  std::once_flag caOnce_;
  std::expected<CACertificates, common::Error> ca_;
  std::string caPath_;  // ca_'s folders as one list for OpenSSL
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Slot>> idle_;
};

}  // namespace

std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

CASystem ThisSystem() {
  return {
      [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v != nullptr ? v : "");
      },
      [](const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0;
      },
      [](const std::string& path) {
        DIR* d = opendir(path.c_str());
        if (d == nullptr) return false;
        bool any = false;
        while (const dirent* e = readdir(d)) {
          if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            any = true;
            break;
          }
        }
        closedir(d);
        return any;
      },
  };
}

std::expected<CACertificates, common::Error> FindCACertificates(const CASystem& sys) {
  CACertificates found;
  std::vector<std::string> files(kCAFiles.begin(), kCAFiles.end());
  if (std::string f = sys.env("SSL_CERT_FILE"); !f.empty()) files = {f};
  for (const std::string& f : files) {
    if (sys.isFile(f)) {
      found.file = f;
      break;
    }
  }
  std::vector<std::string> dirs(kCADirs.begin(), kCADirs.end());
  if (std::string d = sys.env("SSL_CERT_DIR"); !d.empty()) {
    // OpenSSL's separator, which Go follows too.
    dirs.clear();
    for (size_t start = 0; start <= d.size();) {
      size_t colon = std::min(d.find(':', start), d.size());
      dirs.push_back(d.substr(start, colon - start));
      start = colon + 1;
    }
  }
  for (const std::string& d : dirs) {
    if (!d.empty() && std::ranges::find(found.dirs, d) == found.dirs.end() && sys.hasFiles(d)) {
      found.dirs.push_back(d);
    }
  }
  if (found.file.empty() && found.dirs.empty()) {
    return std::unexpected(std::make_shared<UnsendableError>(
        APIPrefix() +
        "no CA certificates found; set SSL_CERT_FILE to a file of PEM certificates or "
        "SSL_CERT_DIR to a folder of them"));
  }
  return found;
}

std::shared_ptr<HTTPClient> NewHTTPClient(std::chrono::milliseconds limit) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlClient>(limit);
}

}  // namespace client
