#include "internal/client/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <span>

#include "common/build_settings.h"
#include "common/log.h"
#include "internal/client/decode.h"
#include "internal/client/http.h"

namespace client {
namespace {

using common::Context;

std::string Prefix() { return std::string(kAPIName) + " API: "; }

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string BuildURL(std::string_view base, std::string_view path, const Query& query) {
  std::string url;
  url.reserve(base.size() + path.size() + 64);
  url.append(base).append(path);
  char sep = '?';
  for (const auto& [name, value] : query) {  // std::map: ascending order of name
    url += sep;
    sep = '&';
    AppendEscaped(url, name, URLPart::QueryValue);
    url += '=';
    AppendEscaped(url, value, URLPart::QueryValue);
  }
  return url;
}

// A base-10 integer number of seconds, as Retry-After may hold; else zero.
std::chrono::seconds ParseRetryAfter(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::chrono::seconds(0);
  return std::chrono::seconds(n);
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Why the request headers cannot carry these values, or null. A line break
// would let a value add headers of its own, and it fails every attempt alike.
// Sending it twice does no harm: reads, puts, deletes and keyed purchases.
bool repeatable(std::string_view method, std::string_view idempotencyKey) {
  return !(method == "POST" && idempotencyKey.empty());
}

Error UnsendableHeaders(const Client& c, std::string_view idempotencyKey) {
  struct Value {
    std::string_view what, value, hint;
  };
  const Value values[] = {
      {"the API key", c.APIKey, " (a key read from a file keeps the file's last line break)"},
      {"the user agent", c.UserAgent, ""},
      {"the idempotency key", idempotencyKey, ""},
  };
  for (const Value& v : values) {
    if (HasLineBreak(v.value)) {
      return common::NewError(Prefix() + std::string(v.what) +
                              " holds a line break or a NUL byte, which a request header cannot "
                              "carry, so nothing was sent" + std::string(v.hint));
    }
  }
  return nullptr;
}

// The longest wait between attempts, whatever Retry-After asks for.
constexpr std::chrono::seconds kMaxWait{60};

// What the log names an exchange by: the address after the base, with its query.
std::string_view LoggedPath(std::string_view base, std::string_view url) {
  if (url.starts_with(base)) url.remove_prefix(base.size());
  return url;
}

// `text` with every copy of `key` masked: an answer may quote the request.
std::string WithoutKey(std::string text, std::string_view key) {
  static constexpr std::string_view kMask = "[key]";
  if (key.empty()) return text;
  // The search goes on after the mask, which may itself hold a key like "k".
  for (size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + kMask.size())) {
    text.replace(at, key.size(), kMask);
  }
  return text;
}

// `value` with the key masked in every text it holds, member names included.
json WithoutKey(const json& value, std::string_view key) {
  if (key.empty()) return value;
  if (value.is_string()) return WithoutKey(value.get<std::string>(), key);
  if (value.is_array()) {
    json out = json::array();
    for (const json& v : value) out.push_back(WithoutKey(v, key));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [name, v] : value.items()) out[WithoutKey(name, key)] = WithoutKey(v, key);
    return out;
  }
  return value;
}

// Where a redirect from `url` to `location` leads, as far as a message may tell:
// the host alone, since the path and the query may hold anything. A relative
// location keeps the request's host; empty when there is no host.
std::string RedirectHost(const std::string& url, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (u == nullptr || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return "";
  }
  char* host = nullptr;
  std::string out;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) out = host;
  curl_free(host);
  return out;
}

// Why an attempt is repeated, as the log says it.
std::string RetryReason(const Error& err) {
  if (const APIError* e = common::As<APIError>(err)) {
    std::string reason = "HTTP " + std::to_string(e->Status) + " " + e->Code;
    if (e->RetryAfter.count() > 0) {
      reason += ", the API asked to wait " + std::to_string(e->RetryAfter.count()) + "s";
    }
    return reason;
  }
  return err ? err->Text() : std::string();
}

// The top-level object of an answer body. data and meta point into root's
// object, whose nodes stay put when the Envelope moves.
struct Envelope {
  json root;
  json* data = nullptr;
  const json* meta = nullptr;
  std::optional<APIError> error;  // the members of an `error` object
};

// Decodes the envelope; nullopt when the body is not JSON of that form.
std::optional<Envelope> DecodeEnvelope(std::string_view body) {
  Envelope env;
  auto root = ParseJSON(body);
  if (!root || !(root->is_object() || root->is_null())) return std::nullopt;
  env.root = std::move(*root);
  if (env.root.is_null()) return env;
  if (auto it = env.root.find("data"); it != env.root.end()) env.data = &*it;
  if (auto it = env.root.find("meta"); it != env.root.end()) env.meta = &*it;
  if (auto it = env.root.find("error"); it != env.root.end() && !it->is_null()) {
    APIError e;
    json details;
    if (Fields(*it, F("code", e.Code), F("message", e.Message),
               F("correlation_id", e.CorrelationID), F("details", details))) {
      return std::nullopt;
    }
    if (!details.is_null() && !details.is_object()) return std::nullopt;
    if (details.is_object()) e.Details = std::move(details);
    env.error = std::move(e);
  }
  return env;
}

bool IsRedirect(const HTTPResponse& resp) {
  return resp.status >= 300 && resp.status < 400 && !resp.Header("location").empty();
}

// The error of a failed answer to `url`. Its texts reach diagnostics and the log
// as they are, and an answer may quote the request's key: it is masked here, once.
std::shared_ptr<APIError> FailureOf(const std::string& url, const HTTPResponse& resp,
                                    std::optional<Envelope>& env, std::string_view key) {
  auto e = std::make_shared<APIError>();
  if (env && env->error) {
    *e = std::move(*env->error);
  } else {
    e->Code = StatusText(resp.status);
    // The client follows no redirect, and an empty text would leave users guessing.
    if (IsRedirect(resp)) {
      const std::string host = RedirectHost(url, resp.Header("location"));
      e->Message = "the answer redirects " + (host.empty() ? "elsewhere" : "to " + host) +
                   ", and the provider follows no redirect";
    }
  }
  e->Status = resp.status;
  if (e->CorrelationID.empty()) e->CorrelationID = resp.Header("x-correlation-id");
  if (std::string ra = resp.Header("retry-after"); !ra.empty()) e->RetryAfter = ParseRetryAfter(ra);
  e->Code = WithoutKey(std::move(e->Code), key);
  e->Message = WithoutKey(std::move(e->Message), key);
  e->CorrelationID = WithoutKey(std::move(e->CorrelationID), key);
  if (e->Details) e->Details = WithoutKey(*e->Details, key);
  return e;
}

}  // namespace

Error Read(const json& j, Meta& m) {
  return Fields(j, F("page", m.Page), F("per_page", m.PerPage), F("total", m.Total),
                F("total_pages", m.TotalPages));
}

Error Read(const json& j, Token& t) {
  return Fields(j, F("type", t.Type), F("mode", t.Mode), F("permissions", t.Permissions),
                F("writes_simulated", t.WritesSimulated));
}

// APIError

std::string APIError::Reason() const {
  if (!Details || !Details->is_object()) return "";
  auto it = Details->find("reason");
  if (it == Details->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string APIError::Error() const {
  std::string text;
  if (Code == "rate_limited") {
    text = "too many requests, the API asked to wait";
    if (RetryAfter.count() > 0) text += " " + std::to_string(RetryAfter.count()) + " seconds";
  } else if (Code == "unauthorized") {
    text =
        "the API key is missing, not valid, revoked or expired. Check the key or create another "
        "one in MyValtorra";
  } else if (Code == "insufficient_scope") {
    text = "the API key does not have the permission this operation needs: " + Message;
  } else if (Code == "insufficient_credit") {
    text = "the account does not have enough credit, nothing was charged";
    if (Details && Details->is_object()) {
      auto it = Details->find("add_funds_url");
      if (it != Details->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        text += ". Add funds at " + it->get<std::string>() + " and run again";
      }
    }
  } else if (Code == "account_email_domain") {
    text =
        "this change touches the mail of the domain of the account email and must be made in "
        "MyValtorra";
  } else if (Code == "spending_limit_exceeded") {
    text = "the operation goes over the spending limit of the API key, nothing was charged";
  } else {
    text = Message;
  }
  if (std::string reason = Reason(); !reason.empty() && Code != "account_email_domain") {
    text += " (reason: " + reason + ")";
  }
  std::string out = std::string(kAPIName) + " API error " + std::to_string(Status) + " " + Code +
                    ": " + text;
  if (!CorrelationID.empty()) out += " [correlation_id " + CorrelationID + "]";
  return out;
}

bool HasCode(const common::Error& err, std::string_view code) {
  const APIError* e = common::As<APIError>(err);
  return e != nullptr && (e->Code == code || e->Reason() == code);
}

bool IsNotFound(const common::Error& err) {
  const APIError* e = common::As<APIError>(err);
  return e != nullptr && e->Status == 404;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

void AppendEscaped(std::string& out, std::string_view text, URLPart part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (part == URLPart::PathSegment && std::string_view("$&+:=@").find(char(c)) !=
                                             std::string_view::npos)) {
      out += char(c);
    } else if (c == ' ' && part == URLPart::QueryValue) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string AccountTag(std::string_view baseURL, std::string_view apiKey) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  std::string out(baseURL);
  out += ' ';
  if (EVP_Digest(apiKey.data(), apiKey.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    return "";  // no hash: no account to match, so nothing is taken for another's
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string NewIdempotencyKey() {
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) == 1) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buf) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  }
  // Without randomness the time still tells one write from the next.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  uint64_t u = uint64_t(ns);
  std::string out;
  do {
    out += "0123456789abcdefghijklmnopqrstuvwxyz"[u % 36];
    u /= 36;
  } while (u != 0);
  std::ranges::reverse(out);
  return out;
}

namespace {

bool IsLoopbackHost(std::string host) {
  for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "[::1]") return true;
  // IPv4 dotted quad in 127.0.0.0/8.
  int parts = 0;
  size_t i = 0;
  int first = -1;
  while (i <= host.size()) {
    size_t dot = host.find('.', i);
    if (dot == std::string::npos) dot = host.size();
    std::string_view part(host.data() + i, dot - i);
    int v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || v > 255) {
      return false;
    }
    if (parts == 0) first = v;
    ++parts;
    i = dot + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace

Expected<std::string> BaseURLFromEnv() {
  const char* env = std::getenv("VALTORRA_API_URL");
  if (env == nullptr || *env == '\0') return std::string(build::kAPIBaseURL);
  const std::string url = env;
  // libcurl reads the address as it will when it sends, user info, brackets
  // and port included; its scheme comes back in lower case.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(parsed.get(), which, &text, 0) == CURLUE_OK) out = text;
    curl_free(text);
    return out;
  };
  if (parsed != nullptr &&
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK) {
    const std::string scheme = part(CURLUPART_SCHEME);
    if (scheme == "https") return url;
    if (scheme == "http" && IsLoopbackHost(part(CURLUPART_HOST))) return url;
  }
  return std::unexpected(common::NewError(
      Prefix() + "VALTORRA_API_URL \"" + url +
      "\" must be an https:// address; plain http:// is accepted only for a loopback host "
      "(127.0.0.1, ::1, localhost), since the API key travels in every request"));
}

std::shared_ptr<Client> New(std::string_view base, std::string_view key,
                            std::string_view userAgent) {
  auto c = std::make_shared<Client>();
  while (base.ends_with('/')) base.remove_suffix(1);
  c->BaseURL = base;
  c->APIKey = key;
  c->UserAgent = userAgent;
  c->HTTP = NewHTTPClient();
  c->MaxRetries = 4;
  return c;
}

// Client

Expected<Result> Client::Do(const Context& ctx, std::string_view method, std::string_view path,
                            const Query& query, const json* body,
                            std::string_view idempotencyKey, const DataSink& into) const {
  std::string encoded;
  if (body != nullptr) {
    try {
      encoded = body->dump();
    } catch (const json::exception& e) {
      return std::unexpected(common::NewError(Prefix() + "cannot encode the request: " + e.what()));
    }
  }
  if (Error err = UnsendableHeaders(*this, idempotencyKey)) return std::unexpected(err);
  const std::string url = BuildURL(BaseURL, path, query);
  // Servers refuse longer request lines, and libcurl fails on far longer
  // ones with "Out of memory" after every retry: say what is wrong at once.
  if (url.size() > kMaxURL) {
    return std::unexpected(std::make_shared<UnsendableError>(
        Prefix() + "the address of " + std::string(method) + " " + std::string(path.substr(0, 60)) +
        (path.size() > 60 ? "..." : "") + " would be " + std::to_string(url.size()) +
        " bytes long, more than the " + std::to_string(kMaxURL) +
        " the API takes: a value in it is too long, so nothing was sent"));
  }
  // A POST without a key may have been carried out even when it failed, so
  // only a 429 (refused before any work) repeats it.
  const bool mayRepeat = repeatable(method, idempotencyKey);

  Error last;
  for (int attempt = 0; attempt <= MaxRetries; ++attempt) {
    if (attempt > 0) {
      // Capped while still in seconds: a huge Retry-After must not overflow
      // the clock's finer unit.
      std::chrono::seconds wait{int64_t{1} << std::min(attempt - 1, 6)};
      if (const APIError* e = common::As<APIError>(last); e != nullptr && e->RetryAfter.count() > 0) {
        wait = e->RetryAfter;
      }
      wait = std::min(wait, kMaxWait);
      if (common::Logger* log = common::LoggerAt(common::LogLevel::Info)) {
        log->Write(common::LogLevel::Info, "waiting before retrying an API request",
                   {{"method", method},
                    {"path", LoggedPath(BaseURL, url)},
                    {"attempt", attempt + 1},
                    {"wait", common::FormatDuration(wait)},
                    {"reason", RetryReason(last)}});
      }
      if (!clock->Sleep(ctx, wait)) {
        Error err = ctx.Err();
        return std::unexpected(err ? err : common::Canceled());
      }
    }
    auto res = once(ctx, method, url, attempt + 1, idempotencyKey,
                    body != nullptr ? &encoded : nullptr, into);
    if (res) return res;
    last = res.error();

    bool retry;
    if (const APIError* e = common::As<APIError>(last)) {
      retry = e->Status == 429 || (e->Status >= 500 && mayRepeat) ||
              (e->Code == "idempotency_conflict" && !idempotencyKey.empty());
    } else {
      retry = mayRepeat && !common::As<UnsendableError>(last);
    }
    if (!retry) break;
  }
  return std::unexpected(last);
}

Expected<Result> Client::once(const Context& ctx, std::string_view method, const std::string& url,
                              int attempt, std::string_view idempotencyKey,
                              const std::string* body, const DataSink& into) const {
  HTTPRequest req{method, url, {}, body};
  req.sendOnce = !repeatable(method, idempotencyKey);
  req.headers = {
      {"Authorization", "Bearer " + APIKey},
      {"Accept", "application/json"},
      {"Accept-Language", "en"},
      {"User-Agent", UserAgent},
  };
  if (body != nullptr) req.headers.emplace_back("Content-Type", "application/json");
  if (!idempotencyKey.empty()) req.headers.emplace_back("Idempotency-Key", idempotencyKey);
  // Do has made sure that no value holds a line break.

  // The headers are never logged: they carry the key.
  if (common::Logger* trace = common::LoggerAt(common::LogLevel::Trace)) {
    trace->Write(common::LogLevel::Trace, "sending an API request",
                 {{"method", method},
                  {"path", LoggedPath(BaseURL, url)},
                  {"attempt", attempt},
                  {"body_bytes", body != nullptr ? body->size() : size_t{0}},
                  {"idempotency_key", !idempotencyKey.empty()}});
  }
  common::Logger* log = common::LoggerAt(common::LogLevel::Debug);
  const common::TimePoint start = log != nullptr ? clock->Now() : common::TimePoint{};
  auto sent = HTTP->Send(ctx, req);
  if (!sent) {
    if (log != nullptr) {
      log->Write(common::LogLevel::Debug, "API exchange failed",
                 {{"method", method},
                  {"path", LoggedPath(BaseURL, url)},
                  {"attempt", attempt},
                  {"duration", common::FormatDuration(clock->Now() - start)},
                  {"error", sent.error() ? sent.error()->Text() : std::string()}});
    }
    return std::unexpected(sent.error());
  }
  HTTPResponse& resp = *sent;

  std::optional<Envelope> env;
  if (!resp.body.empty()) {
    env = DecodeEnvelope(resp.body);
  }
  const bool failed = resp.status >= 300;
  std::shared_ptr<APIError> failure;
  if (failed) failure = FailureOf(url, resp, env, APIKey);
  if (log != nullptr) {
    // A failed answer's line adds the API's own words of what failed, as the
    // diagnostic will quote them.
    const std::string correlationID =
        failed ? failure->CorrelationID : WithoutKey(resp.Header("x-correlation-id"), APIKey);
    const std::string none, &code = failed ? failure->Code : none,
                            &message = failed ? failure->Message : none;
    const std::string duration = common::FormatDuration(clock->Now() - start);
    const common::LogField fields[] = {{"method", method},
                                       {"path", LoggedPath(BaseURL, url)},
                                       {"attempt", attempt},
                                       {"status", resp.status},
                                       {"duration", duration},
                                       {"correlation_id", correlationID},
                                       {"error_code", code},
                                       {"error_message", message}};
    log->Write(common::LogLevel::Debug, "API exchange",
               std::span(fields).first(failed ? std::size(fields) : std::size(fields) - 2));
  }
  if (!env && !resp.body.empty() && !failed) {
    return std::unexpected(common::NewError(Prefix() + "response is not JSON (HTTP " +
                                            std::to_string(resp.status) + ")"));
  }

  if (!failed) {
    Result r;
    r.Simulated = EqualFold(resp.Header("x-api-simulated"), "true");
    r.Mode = resp.Header("x-api-mode");
    if (env && env->meta != nullptr) {
      client::Meta m;
      if (!Read(*env->meta, m)) r.Meta = m;
    }
    if (env && env->data != nullptr && into) {
      RawJSON raw{RawMember(resp.body, "data").value_or(""), env->data};
      if (Error err = into(raw)) {
        // A path in the answer may name a member after the key.
        return std::unexpected(common::Wrap(
            Prefix() + "cannot read the response: " + WithoutKey(err->Text(), APIKey), err));
      }
    }
    return r;
  }

  return std::unexpected(std::move(failure));
}

Expected<client::Token> Client::CheckKey(const Context& ctx) {
  client::Token t;
  auto res = Do(ctx, "GET", "/v1/token", {}, nullptr, "", Into(t));
  if (!res) return std::unexpected(res.error());
  Token = t;
  return t;
}

std::vector<std::string> Client::Missing(const std::vector<std::string>& permissions) const {
  std::vector<std::string> out;
  if (!Token) return out;
  for (const auto& p : permissions) {
    if (std::ranges::find(Token->Permissions, p) == Token->Permissions.end()) out.push_back(p);
  }
  return out;
}

Error Client::ListAll(const Context& ctx, std::string_view path, const Query& query,
                      const PageHandler& handle) const {
  constexpr int64_t kMaxPages = 1000;
  Query q = query;
  q["per_page"] = "100";
  for (int64_t page = 1;; ++page) {
    q["page"] = std::to_string(page);
    std::string text;
    json data;
    bool hasData = false;
    auto res = Do(ctx, "GET", path, q, nullptr, "", [&](const RawJSON& raw) {
      text = raw.text;
      data = std::move(*raw.value);
      hasData = true;
      return Error();
    });
    if (!res) return res.error();
    if (Error err = handle(hasData ? RawJSON{text, &data} : RawJSON{})) return err;
    if (res->Meta.TotalPages <= page || page >= kMaxPages) return nullptr;
  }
}

Error Read(const json& j, Action& a) {
  return Fields(j, F("id", a.ID), F("type", a.Type), F("target", a.Target),
                F("status", a.Status));
}

std::pair<std::optional<client::Action>, Error> Client::WaitAction(const Context& ctx,
                                                                   std::string_view id,
                                                                   common::Duration limit) const {
  const common::TimePoint start = clock->Now();
  const common::TimePoint deadline = start + limit;
  const std::string path = "/v1/actions/" + escSegment(id);
  for (int poll = 1;; ++poll) {
    client::Action a;
    auto res = Do(ctx, "GET", path, {}, nullptr, "", [&a](const RawJSON& raw) {
      client::Action fresh;  // nothing of a failed attempt's answer is kept
      if (Error err = Read(*raw.value, fresh)) return err;
      // The outcome is quoted as it came, so it stays undecoded.
      if (raw.value->is_object()) fresh.Result = RawMember(raw.text, "result").value_or("");
      a = std::move(fresh);
      return Error();
    });
    if (!res) return {std::nullopt, res.error()};
    if (common::Logger* log = common::LoggerAt(common::LogLevel::Debug)) {
      log->Write(common::LogLevel::Debug, "polled an action",
                 {{"action_id", id},
                  {"action_type", a.Type},
                  {"action_status", a.Status},
                  {"poll", poll},
                  {"elapsed", common::FormatDuration(clock->Now() - start)},
                  {"limit", common::FormatDuration(limit)}});
    }
    if (a.Status == "done") return {a, nullptr};
    // The action's words are the API's, and may quote the request's key.
    if (a.Status == "failed") {
      return {a, common::NewError(WithoutKey(
                     Prefix() + "action " + std::string(id) + " failed: " + a.Result, APIKey))};
    }
    // Also true for a zero limit, which gives exactly one poll.
    if (clock->Now() >= deadline) {
      return {a, common::NewError(WithoutKey(Prefix() + "action " + std::string(id) + " still " +
                                                 a.Status + " after " +
                                                 common::FormatDuration(limit),
                                             APIKey))};
    }
    if (!clock->Sleep(ctx, std::chrono::seconds(10))) {
      Error err = ctx.Err();
      return {std::nullopt, err ? err : common::Canceled()};
    }
  }
}

}  // namespace client
