#include "tools/emulator/wire.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

#include <httplib.h>

namespace valtorra::emulator {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string PercentDecode(const std::string& s, bool plus_is_space = false) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (plus_is_space && s[i] == '+') {
      out += ' ';
      continue;
    }
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexDigit(s[i + 1]);
      const int lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

const json* Member(const json& o, const char* name) {
  auto it = o.find(name);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}

int64_t PositiveQuery(const Ctx& ctx, const char* name, int64_t fallback, int64_t max) {
  const std::string text = ctx.Query(name);
  if (text.empty()) return fallback;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > max) {
    Fail(422, "invalid_parameter",
         std::string(name) + " must be a whole number from 1 to " + std::to_string(max) + ".",
         {{"field", name}});
  }
  return v;
}

}  // namespace

const json& Ctx::Body() {
  if (!body_) {
    if (Trim(req.body).empty()) {
      body_ = json::object();
    } else {
      json parsed = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
      if (parsed.is_discarded()) Fail(400, "invalid_json", "The request body is not valid JSON.");
      if (!parsed.is_object()) Fail(400, "invalid_json", "The request body must be a JSON object.");
      body_ = std::move(parsed);
    }
  }
  return *body_;
}

std::string Ctx::Query(const char* name) const {
  const auto params = QueryParams(req.target);
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

void Router::Add(std::string method, const std::string& path, std::string permission,
                 Handler handler) {
  routes_.push_back({std::move(method), PathSegments(path), std::move(permission),
                     std::move(handler)});
}

const Route* Router::Match(const std::string& method, const std::vector<std::string>& segments,
                           std::vector<std::string>* args, bool* path_known) const {
  *path_known = false;
  for (const Route& r : routes_) {
    if (r.pattern.size() != segments.size()) continue;
    std::vector<std::string> found;
    bool same = true;
    for (size_t i = 0; i < segments.size() && same; ++i) {
      if (r.pattern[i] == "*") {
        same = !segments[i].empty();  // an empty segment names nothing
        found.push_back(segments[i]);
      } else {
        same = r.pattern[i] == segments[i];
      }
    }
    if (!same) continue;
    *path_known = true;
    if (r.method == method) {
      *args = std::move(found);
      return &r;
    }
  }
  return nullptr;
}

std::vector<std::string> PathSegments(const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  // Every segment counts, the empty ones too: "/v1/domains//dns" is not "/v1/domains/dns".
  size_t start = path.starts_with('/') ? 1 : 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(PercentDecode(path.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::map<std::string, std::string> QueryParams(const std::string& target) {
  std::map<std::string, std::string> out;
  const size_t mark = target.find('?');
  if (mark == std::string::npos) return out;
  std::stringstream pairs(target.substr(mark + 1));
  for (std::string pair; std::getline(pairs, pair, '&');) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    out.emplace(PercentDecode(pair.substr(0, eq), true),
                eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1), true));
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  const char* space = " \t\r\n\f\v";
  const size_t begin = s.find_first_not_of(space);
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(space) - begin + 1);
}

void Invalid(const std::string& field, const std::string& message) {
  Fail(422, "validation_failed", message, {{"field", field}});
}

std::optional<std::string> OptString(const json& o, const char* name) {
  const json* v = Member(o, name);
  if (!v) return std::nullopt;
  if (!v->is_string()) Invalid(name, std::string(name) + " must be a string.");
  return v->get<std::string>();
}

std::optional<int64_t> OptInt(const json& o, const char* name) {
  const json* v = Member(o, name);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) Invalid(name, std::string(name) + " must be an integer.");
  if (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX) {
    Invalid(name, std::string(name) + " is out of range.");
  }
  return v->get<int64_t>();
}

std::optional<bool> OptBool(const json& o, const char* name) {
  const json* v = Member(o, name);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) Invalid(name, std::string(name) + " must be true or false.");
  return v->get<bool>();
}

std::optional<std::vector<std::string>> OptStrings(const json& o, const char* name) {
  const json* v = Member(o, name);
  if (!v) return std::nullopt;
  const std::string wrong = std::string(name) + " must be a list of strings.";
  if (!v->is_array()) Invalid(name, wrong);
  std::vector<std::string> out;
  for (const json& e : *v) {
    if (!e.is_string()) Invalid(name, wrong);
    out.push_back(e.get<std::string>());
  }
  return out;
}

template <typename T>
static T Need(std::optional<T> v, const char* name) {
  if (!v) Invalid(name, std::string(name) + " is required.");
  return std::move(*v);
}

std::string NeedString(const json& o, const char* name) { return Need(OptString(o, name), name); }
int64_t NeedInt(const json& o, const char* name) { return Need(OptInt(o, name), name); }
bool NeedBool(const json& o, const char* name) { return Need(OptBool(o, name), name); }

Reply Paged(const Ctx& ctx, const json& items) {
  const int64_t page = PositiveQuery(ctx, "page", 1, 1'000'000);
  const int64_t per_page = PositiveQuery(ctx, "per_page", 25, 100);
  const int64_t total = static_cast<int64_t>(items.size());
  json data = json::array();
  for (int64_t i = (page - 1) * per_page; i < std::min(total, page * per_page); ++i) {
    data.push_back(items[static_cast<size_t>(i)]);
  }
  Reply r;
  r.data = std::move(data);
  r.meta = {{"page", page},
            {"per_page", per_page},
            {"total", total},
            {"total_pages", (total + per_page - 1) / per_page}};
  return r;
}

std::pair<std::string, double> AskedCurrency(Ctx& ctx) {
  const Account& account = ctx.st().account;
  // Compared exactly, as the API does: "usd" is no currency code.
  const std::string asked = ctx.Query("currency");
  if (asked.empty() || asked == account.currency) return {account.currency, 1.0};
  auto it = account.exchange_rates.find(asked);
  if (it == account.exchange_rates.end()) {
    Fail(422, "invalid_currency", "Prices are not available in " + asked + ".",
         {{"field", "currency"}});
  }
  return {asked, it->second};
}

}  // namespace valtorra::emulator
