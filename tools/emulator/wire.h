// What an API handler sees of a request and gives back, the route table, and the readers of
// request members that turn wrong input into the API's validation errors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/emulator/api_error.h"
#include "tools/emulator/model.h"
#include "tools/emulator/store.h"

namespace httplib {
struct Request;
}

namespace valtorra::emulator {

struct Reply {
  int status = 200;
  json data;
  json meta = json::object();
  bool simulated = false;  // sets X-API-Simulated
};

struct Ctx {
  Ctx(const httplib::Request& r, std::vector<std::string> a, ApiKey& k, bool s, Store& st)
      : req(r), args(std::move(a)), key(k), sandbox(s), store(st) {}

  const httplib::Request& req;
  std::vector<std::string> args;  // the variable segments of the path, decoded
  ApiKey& key;
  bool sandbox;  // writes are only simulated
  Store& store;

  State& st() { return store.state(); }
  // The body as a JSON object; an empty body is an empty object.
  const json& Body();
  // A query parameter, empty when absent.
  std::string Query(const char* name) const;

 private:
  std::optional<json> body_;
};

using Handler = std::function<Reply(Ctx&)>;

struct Route {
  std::string method;
  std::vector<std::string> pattern;  // "*" matches any one segment
  std::string permission;            // empty: any valid key
  Handler handler;
};

class Router {
 public:
  void Add(std::string method, const std::string& path, std::string permission, Handler handler);
  // The route for the request, its variable segments in `args`; none when nothing matches, and
  // then `path_known` tells whether the path exists under another method.
  const Route* Match(const std::string& method, const std::vector<std::string>& segments,
                     std::vector<std::string>* args, bool* path_known) const;

 private:
  std::vector<Route> routes_;
};

// Splits a request target into decoded path segments, the query left out.
std::vector<std::string> PathSegments(const std::string& target);
// The decoded query parameters of a request target; of a repeated name, the first.
std::map<std::string, std::string> QueryParams(const std::string& target);
std::string Lower(std::string s);
std::string Trim(const std::string& s);

// Members of a request body. Absent and null members are "not given"; a member of another type
// fails the request with 422.
std::optional<std::string> OptString(const json& o, const char* name);
std::optional<int64_t> OptInt(const json& o, const char* name);
std::optional<bool> OptBool(const json& o, const char* name);
std::optional<std::vector<std::string>> OptStrings(const json& o, const char* name);
std::string NeedString(const json& o, const char* name);
int64_t NeedInt(const json& o, const char* name);
bool NeedBool(const json& o, const char* name);
[[noreturn]] void Invalid(const std::string& field, const std::string& message);

// One page of `items` as the `page` and `per_page` parameters ask, with the paging block.
Reply Paged(const Ctx& ctx, const json& items);
// The currency the `currency` parameter asks for and its rate from the account's currency.
std::pair<std::string, double> AskedCurrency(Ctx& ctx);

}  // namespace valtorra::emulator
