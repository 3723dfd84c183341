// Records of the Valtorra API endpoints and the path-segment escaper. The
// operations that return these records are members of Client (client.h) and
// live in api.cc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace client {

// A domain name as the API knows it: surrounding white space removed, lower-cased.
std::string NormalizeDomain(std::string_view name);
// A domain name as one path segment: normalised, then escaped.
std::string esc(std::string_view name);
// Any other text (action ids, DNS record ids) as one path segment, escaped the
// same way but neither trimmed nor lower-cased.
std::string escSegment(std::string_view text);

// Catalogue and availability.

struct Group {
  int64_t ID = 0;
  std::string Name;
};

struct Price {
  std::string BillingCycle;
  int64_t Months = 0;
  double Price = 0;
  double SetupFee = 0;
};

struct Product {
  int64_t ID = 0;
  std::string Name;
  std::string Kind;
  client::Group Group;
  bool Free = false;
  std::string Currency;
  std::vector<client::Price> Prices;
  bool Purchasable = false;
};

struct Choice {
  int64_t ID = 0;
  std::string Name;
  std::vector<client::Price> Prices;
};

struct ConfigOption {
  int64_t ID = 0;
  std::string Name;
  int64_t DefaultChoiceID = 0;
  std::vector<Choice> Choices;
};

struct ProductDetail {
  int64_t ID = 0;
  std::string Name;
  std::string Kind;
  client::Group Group;
  std::string Currency;
  std::vector<client::Price> BillingCycles;
  std::vector<ConfigOption> ConfigOptions;
  bool AcceptsDomain = false;
  bool Purchasable = false;
  std::optional<std::string> NotPurchasableReason;
};

struct TLDFeatures {
  bool DNSManagement = false;
  bool EmailForwarding = false;
  bool IDProtection = false;
  bool TransferCodeRequired = false;
};

struct TLD {
  std::string Extension;
  std::string Currency;
  std::map<std::string, double> Register;  // by year count as the API writes it: "1", "2" ...
  std::map<std::string, double> Renew;
  std::map<std::string, double> Transfer;
  TLDFeatures Features;
};

struct OneYearPrice {
  std::optional<double> Register;
  std::optional<double> Renew;
  std::optional<double> Transfer;
};

struct Availability {
  std::string Domain;
  std::string Extension;
  std::string Status;  // "available", "registered" or "unknown"
  bool Available = false;
  client::OneYearPrice OneYearPrice;
  std::string Currency;
  bool PortalOnly = false;
};

// Servers.

struct OperatingSystem {
  std::string Name;
  std::string Version;
};

struct Resources {
  int64_t VCPU = 0;
  int64_t RAMGB = 0;
  int64_t DiskGB = 0;
  int64_t TrafficGB = 0;
};

struct Server {
  int64_t ID = 0;
  std::string Name;
  std::string Status;
  std::string Product;
  std::string IP;
  std::string PowerState;
  std::optional<std::string> NextDueDate;
  std::vector<std::string> AdditionalIPs;
  client::OperatingSystem OperatingSystem;
  std::string Location;
  client::Resources Resources;
  std::string BillingCycle;
  bool StateStale = false;
};

struct Purchase {
  std::string ActionID;  // empty when the purchase has no action
  std::string Status;
  bool Simulated = false;
  std::string Name;
  std::string Kind;
  int64_t OrderID = 0;
  int64_t InvoiceID = 0;
  int64_t ServiceID = 0;  // the new server's id; 0 when the API does not give it
  double Amount = 0;
  std::string Currency;
};

// The answer to a power action and to a time-zone change.
struct PowerAction {
  std::string ActionID;
  std::string Status;
  bool Simulated = false;
};

struct TimezoneInfo {
  std::string Timezone;  // empty when the API gives none
  std::vector<std::string> Available;
};

// Domains.

struct DomainFeatures {
  bool DNSManagement = false;
};

struct Domain {
  int64_t ID = 0;
  std::string Domain;
  std::string Status;
  std::string Type;
  std::optional<std::string> RegisteredAt;
  std::optional<std::string> ExpiresAt;
  std::optional<std::string> NextDueDate;
  int64_t PeriodYears = 0;
  double RenewalAmount = 0;
  std::string Currency;
  bool AutoRenew = false;
  bool Premium = false;
  DomainFeatures Features;
};

struct Registration {
  std::string ActionID;
  std::string Status;
  bool Simulated = false;
  std::string Domain;
  int64_t Years = 0;
  double Amount = 0;
  std::string Currency;
  std::optional<bool> Locked;
};

// DNS records.

struct DNSRecord {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Value;
  int64_t TTL = 0;
  int64_t Priority = 0;
  bool ReadOnly = false;
  bool Simulated = false;
};

struct DNSRecordInput {
  std::string Name;
  std::string Type;
  std::string Value;
  int64_t TTL = 0;
  int64_t Priority = 0;
};

class Client;
// How many calls wait for the listing of `name`'s zone now in flight through
// `c` (Client::DNSRecords); 0 when none is. Lets tests see that calls joined it.
size_t ZoneListingWaiters(const Client& c, std::string_view name);

}  // namespace client
