// The account and catalogue the emulator serves. The JSON form of State is both the state dump
// of the admin interface and the format of a seed file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace valtorra::emulator {

using nlohmann::json;

struct Group {
  int64_t id = 0;
  std::string name;
};

struct Price {
  std::string billing_cycle;
  int64_t months = 0;
  double price = 0;
  double setup_fee = 0;
};

struct Choice {
  int64_t id = 0;
  std::string name;
  double monthly_price = 0;  // charged per month of the chosen billing cycle
};

struct ConfigOption {
  int64_t id = 0;
  std::string name;
  std::string role;  // "os" or "location" feed the server's facts; anything else is only priced
  int64_t default_choice_id = 0;
  std::vector<Choice> choices;
};

struct Resources {
  int64_t vcpu = 0;
  int64_t ram_gb = 0;
  int64_t disk_gb = 0;
  int64_t traffic_gb = 0;
};

struct Product {
  int64_t id = 0;
  std::string name;
  std::string kind;
  Group group;
  bool free = false;
  std::vector<Price> prices;
  std::vector<ConfigOption> config_options;
  bool accepts_domain = false;
  bool purchasable = true;
  std::string not_purchasable_reason;
  Resources resources;  // what a server of this product gets
};

struct TldFeatures {
  bool dns_management = true;
  bool email_forwarding = false;
  bool id_protection = false;
  bool transfer_code_required = true;
};

struct Tld {
  std::string extension;  // with the leading dot, ".com"
  std::map<std::string, double> register_prices;
  std::map<std::string, double> renew_prices;
  std::map<std::string, double> transfer_prices;
  TldFeatures features;
  // Charged with every registration on top of the register price and never listed: a charge
  // that differs from what the catalogue told the plan.
  double register_fee = 0;
};

struct OperatingSystem {
  std::string name;
  std::string version;
};

struct Server {
  int64_t id = 0;
  std::string name;
  std::string status;
  std::string product;
  int64_t product_id = 0;
  std::string ip;
  std::string power_state;
  std::string next_due_date;  // empty: none
  std::vector<std::string> additional_ips;
  OperatingSystem operating_system;
  std::string location;
  Resources resources;
  std::string billing_cycle;
  bool state_stale = false;
  std::string timezone;
  std::map<std::string, std::string> reverse_dns;  // only names set away from the default
};

struct DnsRecord {
  std::string id;
  std::string name;  // written out in full, trailing dot
  std::string type;
  std::string value;
  int64_t ttl = 14400;
  int64_t priority = 0;
  bool read_only = false;
};

struct Domain {
  int64_t id = 0;
  std::string domain;
  std::string status;
  std::string type;
  std::string registered_at;  // empty: none yet
  std::string expires_at;
  std::string next_due_date;
  int64_t period_years = 1;
  double renewal_amount = 0;
  std::string currency;
  bool auto_renew = true;
  bool premium = false;
  bool dns_management = true;
  bool locked = true;
  std::vector<std::string> nameservers;
  std::vector<DnsRecord> records;
};

struct ApiKey {
  std::string key;
  std::string note;
  std::vector<std::string> permissions;
  bool revoked = false;
  std::vector<std::string> allowed_ips;  // empty: any address
  double spending_limit = 0;             // 0: no limit
  double spent = 0;
};

struct Action {
  std::string id;
  std::string type;
  std::string target;
  std::string status;
  json result;
};

struct PurchaseRecord {
  int64_t order_id = 0;
  int64_t invoice_id = 0;
  int64_t service_id = 0;
  int64_t product_id = 0;
  std::string billing_cycle;
  json config_options;
  double amount = 0;
  std::string currency;
  std::string key;
  std::string idempotency_key;
  std::string action_id;
};

struct RegistrationRecord {
  std::string domain;
  int64_t years = 0;
  double amount = 0;
  std::string currency;
  std::string key;
  std::string idempotency_key;
  std::string action_id;
};

struct PromoCode {
  std::string code;
  double percent_off = 0;
};

struct Account {
  std::string email;
  std::string currency = "EUR";
  double credit = 0;
  std::string add_funds_url;
  std::map<std::string, double> exchange_rates;  // account currency -> other currency
};

struct Counters {
  int64_t service = 2000;
  int64_t order = 5000;
  int64_t invoice = 7000;
  int64_t domain = 300;
};

struct State {
  Account account;
  std::vector<ApiKey> keys;
  std::vector<Product> products;
  std::vector<Tld> tlds;
  std::vector<std::string> timezones;
  std::vector<PromoCode> promo_codes;
  std::vector<std::string> registered_elsewhere;  // names taken by others
  std::vector<std::string> portal_only_names;     // sold only in the customer portal
  std::vector<std::string> default_nameservers;
  std::vector<Server> servers;
  std::vector<Domain> domains;
  std::vector<Action> actions;
  std::vector<PurchaseRecord> purchases;
  std::vector<RegistrationRecord> registrations;
  Counters next_ids;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Group, id, name)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Price, billing_cycle, months, price, setup_fee)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Choice, id, name, monthly_price)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ConfigOption, id, name, role, default_choice_id,
                                                choices)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Resources, vcpu, ram_gb, disk_gb, traffic_gb)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Product, id, name, kind, group, free, prices,
                                                config_options, accepts_domain, purchasable,
                                                not_purchasable_reason, resources)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(TldFeatures, dns_management, email_forwarding,
                                                id_protection, transfer_code_required)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Tld, extension, register_prices, renew_prices,
                                                transfer_prices, features, register_fee)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(OperatingSystem, name, version)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Server, id, name, status, product, product_id, ip,
                                                power_state, next_due_date, additional_ips,
                                                operating_system, location, resources,
                                                billing_cycle, state_stale, timezone, reverse_dns)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(DnsRecord, id, name, type, value, ttl, priority,
                                                read_only)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Domain, id, domain, status, type, registered_at,
                                                expires_at, next_due_date, period_years,
                                                renewal_amount, currency, auto_renew, premium,
                                                dns_management, locked, nameservers, records)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ApiKey, key, note, permissions, revoked,
                                                allowed_ips, spending_limit, spent)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Action, id, type, target, status, result)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(PurchaseRecord, order_id, invoice_id, service_id,
                                                product_id, billing_cycle, config_options, amount,
                                                currency, key, idempotency_key, action_id)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(RegistrationRecord, domain, years, amount,
                                                currency, key, idempotency_key, action_id)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(PromoCode, code, percent_off)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Account, email, currency, credit, add_funds_url,
                                                exchange_rates)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Counters, service, order, invoice, domain)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(State, account, keys, products, tlds, timezones,
                                                promo_codes, registered_elsewhere,
                                                portal_only_names, default_nameservers, servers,
                                                domains, actions, purchases, registrations,
                                                next_ids)

// The records as the API writes them. `rate` converts the account's prices into the asked currency.
json ServerJson(const Server& s);
json DomainJson(const Domain& d);
json DnsRecordJson(const DnsRecord& r);
json ActionJson(const Action& a);
json ProductJson(const Product& p, const std::string& currency, double rate);
json ProductDetailJson(const Product& p, const std::string& currency, double rate);
json TldJson(const Tld& t, const std::string& currency, double rate);

// Money is kept in cents' precision.
double Round2(double amount);

}  // namespace valtorra::emulator
