// The Valtorra API client: one exchange under the retry policy (Do), the key
// check, API errors, list paging, action polling and the endpoint operations.
// A Client is written only while the provider is configured (CheckKey) and
// then shared read-only by every call, on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "internal/client/api.h"

namespace client {

using common::Error;
template <class T>
using Expected = std::expected<T, Error>;

// The API's name, which starts the texts of the errors the client makes.
inline constexpr std::string_view kAPIName = "Valtorra";

// Query parameters, one value per name; std::map keeps them in the ascending
// order of name that the wire format wants.
using Query = std::map<std::string, std::string>;

// What the API says of the key (the data of GET /v1/token).
struct Token {
  std::string Type;
  std::string Mode;
  std::vector<std::string> Permissions;
  bool WritesSimulated = false;
};

// The paging block of a list answer.
struct Meta {
  int64_t Page = 0;
  int64_t PerPage = 0;
  int64_t Total = 0;
  int64_t TotalPages = 0;
};

// What a successful exchange reports besides its data.
struct Result {
  client::Meta Meta;       // all zero when the answer has none
  bool Simulated = false;  // X-API-Simulated is "true" in any letter case
  std::string Mode;        // X-API-Mode
};

// An asynchronous operation of the API; "done" and "failed" end it.
struct Action {
  std::string ID;
  std::string Type;
  std::string Target;
  std::string Status;
  std::string Result;  // the `result` member's JSON text as it came; empty when absent
};

// A failed answer (status 300 or above). Text() is the one-line text users
// read in diagnostics.
class APIError : public common::ErrorValue {
 public:
  int Status = 0;
  std::string Code;  // the error code, or the status's reason phrase without an error object
  std::string Message;
  std::string CorrelationID;
  std::optional<nlohmann::json> Details;  // an object when present
  std::chrono::seconds RetryAfter{0};

  std::string Text() const override { return Error(); }
  std::string Error() const;
  // The `reason` member of Details when it is a JSON string; empty otherwise.
  std::string Reason() const;
};

// True when `err` is or wraps an APIError whose Code or Reason equals `code`.
bool HasCode(const common::Error& err, std::string_view code);
// True when `err` is or wraps an APIError with status 404.
bool IsNotFound(const common::Error& err);

// The standard reason phrase of an HTTP status ("Not Found"); empty when unknown.
std::string_view StatusText(int status);

// The part of a request's address a text goes into.
enum class URLPart {
  // One path segment, as Go's url.PathEscape writes it: "$&+:=@" stay too.
  PathSegment,
  // A query parameter's name or value, as Go's url.QueryEscape writes it: a
  // space becomes "+".
  QueryValue,
};

// Appends `text` percent-encoded for `part`: ASCII letters, digits and
// "-_.~" stay, every other byte becomes "%XX". libcurl's encoders keep
// neither the segment's extra characters nor the query's "+" for a space.
void AppendEscaped(std::string& out, std::string_view text, URLPart part);

// A new idempotency key: 32 lower-case hexadecimal digits.
std::string NewIdempotencyKey();

// Who the API takes a write from, without the key: the base address and the key's SHA-256 in
// hexadecimal. The API keeps idempotency keys per API key, so a repeat is the same write only
// for the same account. Empty when the hash cannot be made.
std::string AccountTag(std::string_view baseURL, std::string_view apiKey);

// The API base address: VALTORRA_API_URL when set, else the production
// address of the build. A plain http:// address is refused unless its host
// is a loopback address, since the key travels in every request.
Expected<std::string> BaseURLFromEnv();

// Carries the exchanges (libcurl); safe for concurrent use, reuses
// connections. Defined in http.h.
class HTTPClient;

// A JSON member kept as it came: its exact text and its parsed value (which
// a sink may move from). Both are empty (text "", value null) when the
// member was absent.
struct RawJSON {
  std::string_view text;
  nlohmann::json* value = nullptr;
  bool empty() const { return value == nullptr; }
};

// Where Do puts an answer's `data`; called only when the answer has one.
using DataSink = std::function<Error(const RawJSON& data)>;
// Receives the raw `data` of each page of a list (empty when a page has none).
using PageHandler = std::function<Error(const RawJSON& data)>;

// The zone listings a Client keeps (Client::DNSRecords); defined in api.cc.
struct ZoneListings;
std::shared_ptr<ZoneListings> NewZoneListings();

class Client {
 public:
  std::string BaseURL;  // never ends in "/"
  std::string APIKey;
  std::string UserAgent;
  std::shared_ptr<HTTPClient> HTTP;  // 60-second limit per exchange
  int MaxRetries = 4;
  std::optional<client::Token> Token;  // set by CheckKey during configuration
  // Time for the retry waits and the action polls; the provider's own waits
  // use it too, so tests can drive them.
  common::Clock* clock = &common::RealClock();
  // The zones listed through this client, kept until a write to the zone. The host
  // configures a fresh provider, so a fresh client, for each command it runs.
  std::shared_ptr<ZoneListings> Zones = NewZoneListings();

  // One logical request under the retry policy. `query` may be empty, `body`
  // null, `idempotencyKey` empty and `into` empty.
  Expected<Result> Do(const common::Context& ctx, std::string_view method, std::string_view path,
                      const Query& query, const nlohmann::json* body,
                      std::string_view idempotencyKey, const DataSink& into) const;

  // GET /v1/token; stores the Token on success, leaves it as it was on failure.
  Expected<client::Token> CheckKey(const common::Context& ctx);
  // The names the Token does not hold, in the order given; empty without a Token.
  std::vector<std::string> Missing(const std::vector<std::string>& permissions) const;

  // Reads every page of a list (at most 1000), 100 items a page.
  Error ListAll(const common::Context& ctx, std::string_view path, const Query& query,
                const PageHandler& handle) const;
  // Polls an action at once and then every 10 seconds until it ends or
  // `limit` has passed. Returns the last Action read, with the failure or
  // time-out error when there is one; no Action on other errors.
  std::pair<std::optional<client::Action>, Error> WaitAction(const common::Context& ctx,
                                                             std::string_view id,
                                                             common::Duration limit) const;

  // Catalogue and availability.
  Expected<std::vector<client::Product>> Products(const common::Context& ctx,
                                                  std::string_view currency) const;
  Expected<ProductDetail> Product(const common::Context& ctx, int64_t id,
                                  std::string_view currency) const;
  Expected<std::vector<client::TLD>> TLDs(const common::Context& ctx, std::string_view extension,
                                          std::string_view currency) const;
  Expected<client::Availability> Availability(const common::Context& ctx,
                                              std::string_view domain) const;

  // Servers.
  Expected<std::vector<client::Server>> Servers(const common::Context& ctx,
                                                std::string_view status) const;
  Expected<client::Server> Server(const common::Context& ctx, int64_t id) const;
  Expected<client::Purchase> Purchase(const common::Context& ctx, const nlohmann::json& body,
                                      std::string_view idempotencyKey) const;
  // POST /v1/servers/{id}/{action} ("start", "stop") with a fresh idempotency key.
  Expected<PowerAction> Power(const common::Context& ctx, int64_t id,
                              std::string_view action) const;
  Expected<TimezoneInfo> Timezone(const common::Context& ctx, int64_t id) const;
  Expected<PowerAction> SetTimezone(const common::Context& ctx, int64_t id,
                                    std::string_view timezone) const;
  // IP address -> host name (empty when the API gives none).
  Expected<std::map<std::string, std::string>> ReverseDNS(const common::Context& ctx,
                                                          int64_t id) const;
  Error SetReverseDNS(const common::Context& ctx, int64_t id,
                      const std::map<std::string, std::string>& names) const;

  // Domains.
  Expected<client::Domain> Domain(const common::Context& ctx, std::string_view name) const;
  Expected<Registration> Register(const common::Context& ctx, const nlohmann::json& body,
                                  std::string_view idempotencyKey) const;
  Expected<std::vector<std::string>> Nameservers(const common::Context& ctx,
                                                 std::string_view name) const;
  Error SetNameservers(const common::Context& ctx, std::string_view name,
                       const std::vector<std::string>& nameservers) const;
  Expected<bool> Lock(const common::Context& ctx, std::string_view name) const;
  Error SetLock(const common::Context& ctx, std::string_view name, bool locked) const;
  Error SetAutoRenew(const common::Context& ctx, std::string_view name, bool autoRenew) const;

  // DNS records.
  Expected<std::vector<DNSRecord>> DNSRecords(const common::Context& ctx,
                                              std::string_view name) const;
  Expected<DNSRecord> CreateDNSRecord(const common::Context& ctx, std::string_view name,
                                      const DNSRecordInput& input) const;
  Expected<DNSRecord> UpdateDNSRecord(const common::Context& ctx, std::string_view name,
                                      std::string_view id, const DNSRecordInput& input) const;
  // A record or zone already gone (404) counts as deleted.
  Error DeleteDNSRecord(const common::Context& ctx, std::string_view name,
                        std::string_view id) const;

 private:
  // Exactly one exchange, the `attempt`th (from 1) of its request; only Do calls it.
  Expected<Result> once(const common::Context& ctx, std::string_view method,
                        const std::string& url, int attempt, std::string_view idempotencyKey,
                        const std::string* body, const DataSink& into) const;
};

// A Client for `base` (trailing "/" removed) with a new HTTP client, 4 retries
// and no Token.
std::shared_ptr<Client> New(std::string_view base, std::string_view key,
                            std::string_view userAgent);

}  // namespace client
