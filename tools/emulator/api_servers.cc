// Purchases and servers: listing, power, time zone and reverse DNS.
#include <algorithm>
#include <charconv>

#include "tools/emulator/api.h"
#include "tools/emulator/dns.h"

#include <httplib.h>

namespace valtorra::emulator {
namespace {

Reply Accepted(json data, bool simulated = false) {
  return {202, std::move(data), json::object(), simulated};
}

// The answer to a write that a sandbox key only simulates: an action that never ran.
Reply SimulatedAction(Ctx& c) {
  return Accepted({{"action_id", "act_sim_" + c.store.RandomHex(12)},
                   {"status", "simulated"},
                   {"simulated", true}},
                  true);
}

Reply RunningAction(const Action& a) {
  return Accepted({{"action_id", a.id}, {"status", a.status}, {"simulated", false}});
}

// A decimal id, or -1 for any other text.
int64_t ParseId(const std::string& text) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return ec == std::errc() && end == text.data() + text.size() ? id : -1;
}

Server& NeedServer(Ctx& c) {
  Server* s = c.store.FindServer(ParseId(c.args[0]));
  if (!s) Fail(404, "not_found", "There is no server " + c.args[0] + " in this account.");
  return *s;
}

const ConfigOption* FindOption(const Product& p, int64_t id) {
  for (const ConfigOption& o : p.config_options) {
    if (o.id == id) return &o;
  }
  return nullptr;
}

const Choice* FindChoice(const ConfigOption& o, int64_t id) {
  for (const Choice& ch : o.choices) {
    if (ch.id == id) return &ch;
  }
  return nullptr;
}

// The choice of every option: the body's, else the option's default.
using Picks = std::vector<std::pair<const ConfigOption*, const Choice*>>;

Picks Choices(const Product& p, const json& body) {
  const json* given = body.contains("config_options") && !body["config_options"].is_null()
                          ? &body["config_options"]
                          : nullptr;
  if (given && !given->is_object()) {
    Invalid("config_options", "config_options must be an object of option id to choice id.");
  }
  if (given) {
    for (const auto& [key, value] : given->items()) {
      const ConfigOption* o = FindOption(p, ParseId(key));
      if (!o) {
        Fail(422, "invalid_config_option", p.name + " has no option " + key + ".",
             {{"field", "config_options"}, {"option_id", key}});
      }
      if (!value.is_number_integer() || !FindChoice(*o, value.get<int64_t>())) {
        Fail(422, "invalid_config_option",
             "Option " + key + " (" + o->name + ") has no choice " + value.dump() + ".",
             {{"field", "config_options"}, {"option_id", key}});
      }
    }
  }
  Picks out;
  for (const ConfigOption& o : p.config_options) {
    const std::string key = std::to_string(o.id);
    const Choice* ch = FindChoice(o, given && given->contains(key) ? (*given)[key].get<int64_t>()
                                                                   : o.default_choice_id);
    if (!ch && !o.choices.empty()) ch = &o.choices.front();
    if (ch) out.emplace_back(&o, ch);
  }
  return out;
}

std::string AddressName(std::string ip) {
  std::replace(ip.begin(), ip.end(), '.', '-');
  std::replace(ip.begin(), ip.end(), ':', '-');
  return "ip-" + ip + ".valtorra.net";
}

Server NewServer(const Product& p, const Price& cycle, int64_t id, const Picks& choices) {
  Server s;
  s.id = id;
  s.name = "vps-" + std::to_string(id);
  s.status = "active";
  s.product = p.name;
  s.product_id = p.id;
  s.ip = "203.0.113." + std::to_string(20 + id % 200);
  s.power_state = "unknown";  // until the first boot has been seen
  s.next_due_date = Store::Date(static_cast<int>(cycle.months));
  s.resources = p.resources;
  s.billing_cycle = cycle.billing_cycle;
  s.timezone = "UTC";
  for (const auto& [option, choice] : choices) {
    if (option->role == "location") s.location = choice->name;
    if (option->role == "os") {
      const size_t space = choice->name.rfind(' ');
      s.operating_system = {choice->name.substr(0, space),
                            space == std::string::npos ? "" : choice->name.substr(space + 1)};
    }
  }
  return s;
}

Reply Purchase(Ctx& c) {
  const json& body = c.Body();
  const int64_t product_id = NeedInt(body, "product_id");
  const std::string cycle_name = NeedString(body, "billing_cycle");
  const std::string promo = OptString(body, "promo_code").value_or("");
  State& st = c.st();
  auto product = std::find_if(st.products.begin(), st.products.end(),
                              [&](const Product& p) { return p.id == product_id; });
  if (product == st.products.end()) {
    Fail(422, "invalid_product", "There is no product " + std::to_string(product_id) + ".",
         {{"field", "product_id"}});
  }
  const Product p = *product;
  if (!p.purchasable) {
    Fail(422, "not_purchasable", p.not_purchasable_reason, {{"reason", "not_purchasable"}});
  }
  // This endpoint, under vps:write, sells servers only; the rest of the catalogue is ordered
  // in MyValtorra.
  if (p.kind != "vps") {
    Fail(422, "not_a_vps",
         p.name + " is a " + p.kind + " product; only products of kind vps are sold here.",
         {{"field", "product_id"}, {"kind", p.kind}});
  }
  auto cycle = std::find_if(p.prices.begin(), p.prices.end(),
                            [&](const Price& x) { return x.billing_cycle == cycle_name; });
  if (cycle == p.prices.end()) {
    Fail(422, "invalid_billing_cycle",
         p.name + " is not sold with the billing cycle " + cycle_name + ".",
         {{"field", "billing_cycle"}});
  }
  const auto choices = Choices(p, body);
  double amount = cycle->price + cycle->setup_fee;
  for (const auto& [option, choice] : choices) {
    amount += choice->monthly_price * static_cast<double>(cycle->months);
  }
  amount *= PromoFactor(st, promo);
  amount = Round2(amount);
  json answer = {{"name", p.name},         {"kind", p.kind},         {"amount", amount},
                 {"currency", st.account.currency}};
  if (c.sandbox) {
    answer.update({{"action_id", "act_sim_" + c.store.RandomHex(12)}, {"status", "simulated"},
                   {"simulated", true}, {"order_id", 0}, {"invoice_id", 0}, {"service_id", 0}});
    return Accepted(answer, true);
  }

  c.store.Charge(c.key, amount);
  const int64_t service_id = c.store.NextId(&Counters::service);
  const int64_t order_id = c.store.NextId(&Counters::order);
  const int64_t invoice_id = c.store.NextId(&Counters::invoice);
  const std::string action_id =
      c.store.NewAction("purchase", "service:" + std::to_string(service_id)).id;
  st.purchases.push_back({order_id, invoice_id, service_id, p.id, cycle->billing_cycle,
                          body.value("config_options", json(nullptr)), amount, st.account.currency,
                          c.key.key, c.req.get_header_value("Idempotency-Key"), action_id});
  const Server server = NewServer(p, *cycle, service_id, choices);
  const Settings& delays = c.store.settings();
  c.store.After(delays.provision, [=](Store& s) {
    s.state().servers.push_back(server);
    s.FinishActionAfter(Millis(0), action_id, {{"service_id", service_id}});
    s.After(delays.power_settle, [service_id](Store& s2) {
      Server* up = s2.FindServer(service_id);
      if (up && up->power_state == "unknown") up->power_state = "running";
    });
  });
  answer.update({{"action_id", action_id}, {"status", "pending"}, {"simulated", false},
                 {"order_id", order_id}, {"invoice_id", invoice_id}, {"service_id", service_id}});
  return Accepted(answer);
}

Reply Servers(Ctx& c) {
  const std::string status = c.Query("status");
  std::vector<const Server*> found;
  for (const Server& s : c.st().servers) {
    if (status.empty() || s.status == status) found.push_back(&s);
  }
  std::sort(found.begin(), found.end(),
            [](const Server* a, const Server* b) { return a->id > b->id; });
  json items = json::array();
  for (const Server* s : found) items.push_back(ServerJson(*s));
  return Paged(c, items);
}

Reply GetServer(Ctx& c) { return {200, ServerJson(NeedServer(c))}; }

bool Running(const std::string& power) {
  return power == "running" || power == "starting" || power == "restarting";
}

Reply Power(Ctx& c, bool start) {
  Server& s = NeedServer(c);
  if (s.status != "active") {
    Fail(409, "server_not_active", "Server " + std::to_string(s.id) + " is " + s.status + ".");
  }
  if (start && Running(s.power_state)) {
    Fail(409, "already_running", "Server " + std::to_string(s.id) + " is already running.");
  }
  if (!start && (s.power_state == "stopped" || s.power_state == "stopping")) {
    Fail(409, "already_stopped", "Server " + std::to_string(s.id) + " is already stopped.");
  }
  if (c.sandbox) return SimulatedAction(c);
  const std::string passing = start ? "starting" : "stopping";
  const std::string settled = start ? "running" : "stopped";
  s.power_state = passing;
  const Action& a =
      c.store.NewAction(start ? "power_start" : "power_stop", "server:" + std::to_string(s.id));
  const int64_t id = s.id;
  c.store.After(c.store.settings().action, [=](Store& st) {
    Server* now = st.FindServer(id);
    if (now && now->power_state == passing) now->power_state = settled;
  });
  c.store.FinishActionAfter(c.store.settings().action, a.id, {{"power_state", settled}});
  return RunningAction(a);
}

Reply GetTimezone(Ctx& c) {
  const Server& s = NeedServer(c);
  return {200,
          {{"timezone", s.timezone.empty() ? json(nullptr) : json(s.timezone)},
           {"available", c.st().timezones}}};
}

Reply SetTimezone(Ctx& c) {
  Server& s = NeedServer(c);
  const std::string zone = NeedString(c.Body(), "timezone");
  const auto& zones = c.st().timezones;
  if (std::find(zones.begin(), zones.end(), zone) == zones.end()) {
    Fail(422, "invalid_timezone", "The time zone " + zone + " is not available for this server.",
         {{"field", "timezone"}});
  }
  if (c.sandbox) return SimulatedAction(c);
  s.timezone = zone;
  const Action& a = c.store.NewAction("timezone", "server:" + std::to_string(s.id));
  c.store.FinishActionAfter(c.store.settings().action, a.id, {{"timezone", zone}});
  return RunningAction(a);
}

json ReverseRecords(const Server& s) {
  std::vector<std::string> ips = {s.ip};
  ips.insert(ips.end(), s.additional_ips.begin(), s.additional_ips.end());
  json records = json::array();
  for (const std::string& ip : ips) {
    auto it = s.reverse_dns.find(ip);
    const std::string name = it == s.reverse_dns.end() ? AddressName(ip) : it->second;
    records.push_back({{"ip", ip}, {"hostname", name}});
  }
  return {{"records", records}};
}

Reply GetReverseDns(Ctx& c) { return {200, ReverseRecords(NeedServer(c))}; }

Reply SetReverseDns(Ctx& c) {
  Server& s = NeedServer(c);
  const json& body = c.Body();
  if (!body.contains("records") || !body["records"].is_array()) {
    Invalid("records", "records must be a list of {ip, hostname}.");
  }
  Server changed = s;
  for (const json& rec : body["records"]) {
    if (!rec.is_object()) Invalid("records", "records must be a list of {ip, hostname}.");
    const std::string ip = NeedString(rec, "ip");
    std::string host = Lower(Trim(OptString(rec, "hostname").value_or("")));
    const auto& more = s.additional_ips;
    if (ip != s.ip && std::find(more.begin(), more.end(), ip) == more.end()) {
      Fail(422, "invalid_ip", ip + " is not an address of server " + std::to_string(s.id) + ".",
           {{"field", "records"}, {"ip", ip}});
    }
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (!host.empty() && !IsHostName(host)) {
      Fail(422, "invalid_hostname", "The host name " + host + " is not valid.",
           {{"field", "records"}, {"ip", ip}});
    }
    if (host.empty()) {
      changed.reverse_dns.erase(ip);  // back to the address's default name
    } else {
      changed.reverse_dns[ip] = host;
    }
  }
  if (!c.sandbox) s = changed;
  return {200, ReverseRecords(changed), json::object(), c.sandbox};
}

}  // namespace

void AddServerRoutes(Router& r) {
  r.Add("POST", "/v1/services/purchase", "vps:write", Purchase);
  r.Add("GET", "/v1/servers", "vps:read", Servers);
  r.Add("GET", "/v1/servers/*", "vps:read", GetServer);
  r.Add("POST", "/v1/servers/*/start", "vps:write", [](Ctx& c) { return Power(c, true); });
  r.Add("POST", "/v1/servers/*/stop", "vps:write", [](Ctx& c) { return Power(c, false); });
  r.Add("GET", "/v1/servers/*/timezone", "vps:read", GetTimezone);
  r.Add("PUT", "/v1/servers/*/timezone", "vps:write", SetTimezone);
  r.Add("GET", "/v1/servers/*/reverse-dns", "vps:read", GetReverseDns);
  r.Add("PUT", "/v1/servers/*/reverse-dns", "vps:write", SetReverseDns);
}

}  // namespace valtorra::emulator
