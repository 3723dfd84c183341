// The admin interface under /_emulator/: state, reset, settings, faults, the request log and
// action outcomes. Plain JSON, no key, loopback clients only.
#include <httplib.h>

#include <algorithm>

#include "tools/emulator/service.h"

namespace valtorra::emulator {
namespace {

bool IsLoopback(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
}

json FaultJson(const Fault& f) {
  return {{"id", f.id},
          {"method", f.method},
          {"path", f.path},
          {"match", f.prefix ? "prefix" : "exact"},
          {"status", f.status},
          {"code", f.code},
          {"message", f.message},
          {"body", f.body},
          {"retry_after", f.retry_after},
          {"delay_ms", f.delay.count()},
          {"times", f.times},
          {"skip", f.skip},
          {"drop", f.drop}};
}

Fault FaultFromJson(const json& j) {
  Fault f;
  f.method = j.value("method", "");
  f.path = j.at("path").get<std::string>();
  const std::string match = j.value("match", "exact");
  if (match != "exact" && match != "prefix") {
    throw std::invalid_argument("match is exact or prefix");
  }
  f.prefix = match == "prefix";
  f.status = j.value("status", 0);
  if (f.status != 0 && (f.status < 100 || f.status > 599)) {
    throw std::invalid_argument("status is an HTTP status");
  }
  f.code = j.value("code", "");
  f.message = j.value("message", "");
  f.body = j.value("body", "");
  f.retry_after = j.value("retry_after", 0);
  f.delay = Millis(std::max<int64_t>(0, j.value("delay_ms", int64_t{0})));
  f.times = std::max<int64_t>(0, j.value("times", int64_t{1}));
  f.skip = std::max<int64_t>(0, j.value("skip", int64_t{0}));
  f.drop = j.value("drop", false);
  return f;
}

double NeedPrice(const json& entry, const char* name) {
  const json& v = entry.at(name);
  if (!v.is_number() || v.get<double>() < 0) {
    throw std::invalid_argument(std::string(name) + " is a number of at least 0");
  }
  return v.get<double>();
}

// One entry of PUT prices: a product's cycle, a choice's monthly price, or an extension's
// price for some years and its unlisted fee. Prices are kept as given, to any number of
// decimals: the catalogue shows each rounded to cents, a charge rounds only its total.
void SetPrice(State& st, const json& entry) {
  if (entry.contains("extension")) {
    const std::string ext = entry.at("extension").get<std::string>();
    auto tld = std::ranges::find(st.tlds, ext, &Tld::extension);
    if (tld == st.tlds.end()) throw std::invalid_argument("no extension " + ext);
    if (entry.contains("register")) {
      tld->register_prices[std::to_string(entry.value("years", 1))] = NeedPrice(entry, "register");
    }
    if (entry.contains("register_fee")) tld->register_fee = NeedPrice(entry, "register_fee");
    return;
  }
  const int64_t id = entry.at("product_id").get<int64_t>();
  auto p = std::ranges::find(st.products, id, &Product::id);
  if (p == st.products.end()) throw std::invalid_argument("no product " + std::to_string(id));
  if (entry.contains("choice_id")) {
    const int64_t choice = entry.at("choice_id").get<int64_t>();
    for (ConfigOption& o : p->config_options) {
      for (Choice& ch : o.choices) {
        if (ch.id == choice) {
          ch.monthly_price = NeedPrice(entry, "monthly_price");
          return;
        }
      }
    }
    throw std::invalid_argument("product " + std::to_string(id) + " has no choice " +
                                std::to_string(choice));
  }
  const std::string cycle = entry.at("billing_cycle").get<std::string>();
  auto c = std::ranges::find(p->prices, cycle, &Price::billing_cycle);
  if (c == p->prices.end()) {
    throw std::invalid_argument("product " + std::to_string(id) + " has no cycle " + cycle);
  }
  if (entry.contains("price")) c->price = NeedPrice(entry, "price");
  if (entry.contains("setup_fee")) c->setup_fee = NeedPrice(entry, "setup_fee");
}

}  // namespace

void Service::HandleAdmin(const httplib::Request& req, httplib::Response& res) {
  json answer;
  int status = 200;
  if (!IsLoopback(req.remote_addr)) {
    status = 403;
    answer = {{"error", "the admin interface only answers loopback clients"}};
  } else {
    try {
      const std::vector<std::string> path = PathSegments(req.target);
      answer = AdminRequest(req, {path.begin() + 1, path.end()}, &status);
    } catch (const std::exception& e) {
      status = 400;
      answer = {{"error", e.what()}};
    }
  }
  res.status = status;
  res.set_content(Dump(answer), "application/json");
}

json Service::AdminRequest(const httplib::Request& req, const std::vector<std::string>& path,
                           int* status) {
  const std::string& m = req.method;
  const std::string what = path.empty() ? "" : path[0];
  auto body = [&] { return json::parse(req.body.empty() ? "{}" : req.body); };
  std::lock_guard lock(mu_);
  store_.Advance();
  if (what == "state" && path.size() == 1) {
    if (m == "PUT") store_.Replace(body());
    if (m == "GET" || m == "PUT") return store_.state();
  }
  if (what == "reset" && path.size() == 1 && m == "POST") {
    store_.Reset();
    faults_.clear();
    log_ = json::array();
    idempotent_.clear();
    return {{"reset", true}};
  }
  if (what == "settings" && path.size() == 1) {
    if (m == "PUT") UpdateSettings(store_.settings(), body());
    if (m == "GET" || m == "PUT") return SettingsJson(store_.settings());
  }
  if (what == "prices" && path.size() == 1 && m == "PUT") {
    const json entries = body();
    if (!entries.is_array()) throw std::invalid_argument("the body is a list of prices");
    // All or nothing: a bad entry leaves the catalogue as it was.
    State changed = store_.state();
    for (const json& e : entries) SetPrice(changed, e);
    store_.state().products = std::move(changed.products);
    store_.state().tlds = std::move(changed.tlds);
    return {{"prices", entries.size()}};
  }
  if (what == "requests" && path.size() == 1) {
    if (m == "DELETE") log_ = json::array();
    if (m == "GET" || m == "DELETE") return log_;
  }
  if (what == "faults" && path.size() == 1) {
    if (m == "POST") {
      Fault f = FaultFromJson(body());
      f.id = next_fault_id_++;
      faults_.push_back(f);
      return FaultJson(f);
    }
    if (m == "DELETE") faults_.clear();
    if (m == "GET" || m == "DELETE") {
      json out = json::array();
      for (const Fault& f : faults_) out.push_back(FaultJson(f));
      return out;
    }
  }
  if (what == "faults" && path.size() == 2 && m == "DELETE") {
    std::erase_if(faults_, [&](const Fault& f) { return std::to_string(f.id) == path[1]; });
    return {{"deleted", true}};
  }
  if (what == "actions" && path.size() == 2 && m == "PUT") {
    Action* a = store_.FindAction(path[1]);
    if (a) {
      const json b = body();
      a->status = b.at("status").get<std::string>();
      if (b.contains("result")) a->result = b["result"];
      return ActionJson(*a);
    }
  }
  *status = 404;
  return {{"error", "no such admin endpoint or object: " + m + " " + req.path}};
}

}  // namespace valtorra::emulator
