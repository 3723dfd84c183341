// The read-only data sources. Each holds the shared client, set by Configure.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/client/client.h"
#include "tfplugin/tfplugin.h"

namespace provider {

// ---- price rows, shared by valtorra_catalog_products and valtorra_catalog_product ----

struct priceModel {
  // The billing cycle text exactly as the client gives it.
  tfplugin::String BillingCycle;
  // Null when the client's month count is 0 or less; see prices().
  tfplugin::Int64 Months;
  // Price and setup fee are always known numbers, 0 included.
  tfplugin::Float64 Price;
  tfplugin::Float64 SetupFee;

  // Pairs each attribute name from priceAttributes with its member; renaming one side alone breaks
  // decoding of the `prices` and `billing_cycles` rows.
  static constexpr auto Fields() {
    return std::tuple{tfplugin::Field("billing_cycle", &priceModel::BillingCycle),
                      tfplugin::Field("months", &priceModel::Months),
                      tfplugin::Field("price", &priceModel::Price),
                      tfplugin::Field("setup_fee", &priceModel::SetupFee)};
  }
};

// The nested attributes of a price row.
std::vector<tfplugin::Attribute> priceAttributes();
// One row per price, in the API's order; `months` null where the API gives no length.
tfplugin::List<priceModel> prices(const std::vector<client::Price>& in);

// ---- valtorra_catalog_products ----

struct productItem {
  // The product id, the value `_catalog_product` takes as its `id`.
  tfplugin::Int64 ID;
  tfplugin::String Name;
  tfplugin::String Kind;
  // Group id and name are flattened from the client's nested group.
  tfplugin::Int64 GroupID;
  tfplugin::String GroupName;
  tfplugin::String Currency;
  tfplugin::Bool Purchasable;
  // Built by prices(), so the rows keep the API's order and months of 0 or less are null.
  tfplugin::List<priceModel> Prices;

  // The keys must match the nested attributes under `products` in catalogProductsDS::Schema.
  static constexpr auto Fields() {
    using m = productItem;
    return std::tuple{tfplugin::Field("id", &m::ID),
                      tfplugin::Field("name", &m::Name),
                      tfplugin::Field("kind", &m::Kind),
                      tfplugin::Field("group_id", &m::GroupID),
                      tfplugin::Field("group_name", &m::GroupName),
                      tfplugin::Field("currency", &m::Currency),
                      tfplugin::Field("purchasable", &m::Purchasable),
                      tfplugin::Field("prices", &m::Prices)};
  }
};

// Kind and Currency are the configured inputs; Read fills only Products and writes the whole model
// back.
struct catalogProductsModel {
  tfplugin::String Kind;
  tfplugin::String Currency;
  tfplugin::List<productItem> Products;

  // The keys must match the top-level attributes of catalogProductsDS::Schema.
  static constexpr auto Fields() {
    using m = catalogProductsModel;
    return std::tuple{tfplugin::Field("kind", &m::Kind),
                      tfplugin::Field("currency", &m::Currency),
                      tfplugin::Field("products", &m::Products)};
  }
};

// Converts one client product into a row; used once per product that passes the kind filter.
productItem productItemFrom(const client::Product& p);

class catalogProductsDS : public tfplugin::DataSource {
 public:
  void Metadata(const tfplugin::MetadataRequest& req, tfplugin::MetadataResponse& resp) override;
  void Schema(const tfplugin::SchemaRequest& req, tfplugin::SchemaResponse& resp) override;
  void Configure(const tfplugin::ConfigureRequest& req, tfplugin::ConfigureResponse& resp) override;
  void Read(const tfplugin::DataSourceReadRequest& req,
            tfplugin::DataSourceReadResponse& resp) override;

 private:
  // The client set by Configure, shared and read-only here; it stays empty when no client was
  // found, which Read checks first.
  std::shared_ptr<const client::Client> c;
};

// Each call returns a new data source with no client yet.
std::unique_ptr<tfplugin::DataSource> NewCatalogProductsDataSource();

// ---- valtorra_catalog_product ----

struct choiceItem {
  // Choice id and name, both always known.
  tfplugin::Int64 ID;
  tfplugin::String Name;

  static constexpr auto Fields() {
    return std::tuple{tfplugin::Field("id", &choiceItem::ID),
                      tfplugin::Field("name", &choiceItem::Name)};
  }
};

struct optionItem {
  tfplugin::Int64 ID;
  tfplugin::String Name;
  // Always a known number, copied from the option's default choice id.
  tfplugin::Int64 DefaultChoiceID;
  // Choices in the API's order.
  tfplugin::List<choiceItem> Choices;

  // The keys must match the nested attributes under `config_options`.
  static constexpr auto Fields() {
    return std::tuple{tfplugin::Field("id", &optionItem::ID),
                      tfplugin::Field("name", &optionItem::Name),
                      tfplugin::Field("default_choice_id", &optionItem::DefaultChoiceID),
                      tfplugin::Field("choices", &optionItem::Choices)};
  }
};

// ID and Currency come from the config; every other member is computed by fillCatalogProduct.
struct catalogProductModel {
  tfplugin::Int64 ID;
  tfplugin::String Currency;
  tfplugin::String Name;
  tfplugin::String Kind;
  tfplugin::String GroupName;
  tfplugin::Bool Purchasable;
  // The only member of this model that fill can leave null, through strOrNull.
  tfplugin::String NotPurchasableReason;
  // Rows built by prices(), the same shape as a product's `prices` in the list source.
  tfplugin::List<priceModel> BillingCycles;
  tfplugin::List<optionItem> ConfigOptions;

  // The keys must match the attributes of catalogProductDS::Schema, including the `config_options`
  // nesting.
  static constexpr auto Fields() {
    using m = catalogProductModel;
    return std::tuple{tfplugin::Field("id", &m::ID),
                      tfplugin::Field("currency", &m::Currency),
                      tfplugin::Field("name", &m::Name),
                      tfplugin::Field("kind", &m::Kind),
                      tfplugin::Field("group_name", &m::GroupName),
                      tfplugin::Field("purchasable", &m::Purchasable),
                      tfplugin::Field("not_purchasable_reason", &m::NotPurchasableReason),
                      tfplugin::Field("billing_cycles", &m::BillingCycles),
                      tfplugin::Field("config_options", &m::ConfigOptions)};
  }
};

// Fills what the answer tells; `id` and `currency` keep their configured values.
void fillCatalogProduct(catalogProductModel& m, const client::ProductDetail& p);

class catalogProductDS : public tfplugin::DataSource {
 public:
  void Metadata(const tfplugin::MetadataRequest& req, tfplugin::MetadataResponse& resp) override;
  void Schema(const tfplugin::SchemaRequest& req, tfplugin::SchemaResponse& resp) override;
  void Configure(const tfplugin::ConfigureRequest& req, tfplugin::ConfigureResponse& resp) override;
  void Read(const tfplugin::DataSourceReadRequest& req,
            tfplugin::DataSourceReadResponse& resp) override;

 private:
  // Set by Configure; Read checks it before calling Product.
  std::shared_ptr<const client::Client> c;
};

std::unique_ptr<tfplugin::DataSource> NewCatalogProductDataSource();

// ---- valtorra_catalog_tlds ----

struct tldItem {
  // The extension as the API returns it, with its dot.
  tfplugin::String Extension;
  tfplugin::String Currency;
  // Each map is keyed by the number of years as text, for example `"1"`, and holds that price.
  tfplugin::Map<tfplugin::Float64> Register;
  tfplugin::Map<tfplugin::Float64> Renew;
  tfplugin::Map<tfplugin::Float64> Transfer;
  // DNSManagement and TransferCodeRequired come from the client's feature flags.
  tfplugin::Bool DNSManagement;
  tfplugin::Bool TransferCodeRequired;

  static constexpr auto Fields() {
    using m = tldItem;
    // The keys must match the nested attributes under `tlds`.
    return std::tuple{tfplugin::Field("extension", &m::Extension),
                      tfplugin::Field("currency", &m::Currency),
                      tfplugin::Field("register", &m::Register),
                      tfplugin::Field("renew", &m::Renew),
                      tfplugin::Field("transfer", &m::Transfer),
                      tfplugin::Field("dns_management", &m::DNSManagement),
                      tfplugin::Field("transfer_code_required", &m::TransferCodeRequired)};
  }
};

// Extension keeps the configured text, even when Read adds a dot for the query.
struct catalogTLDsModel {
  tfplugin::String Extension;
  tfplugin::String Currency;
  tfplugin::List<tldItem> TLDs;

  static constexpr auto Fields() {
    using m = catalogTLDsModel;
    return std::tuple{tfplugin::Field("extension", &m::Extension),
                      tfplugin::Field("currency", &m::Currency),
                      tfplugin::Field("tlds", &m::TLDs)};
  }
};

// The same keys, each with its known price; empty, never null, for no prices.
tfplugin::Map<tfplugin::Float64> floatMap(const std::map<std::string, double>& in);
// Converts one client extension into a row; Read calls it after sorting.
tldItem tldItemFrom(const client::TLD& t);

class catalogTLDsDS : public tfplugin::DataSource {
 public:
  void Metadata(const tfplugin::MetadataRequest& req, tfplugin::MetadataResponse& resp) override;
  void Schema(const tfplugin::SchemaRequest& req, tfplugin::SchemaResponse& resp) override;
  void Configure(const tfplugin::ConfigureRequest& req, tfplugin::ConfigureResponse& resp) override;
  void Read(const tfplugin::DataSourceReadRequest& req,
            tfplugin::DataSourceReadResponse& resp) override;

 private:
  // Set by Configure; Read checks it before calling TLDs.
  std::shared_ptr<const client::Client> c;
};

std::unique_ptr<tfplugin::DataSource> NewCatalogTLDsDataSource();

// ---- valtorra_domain_availability ----

struct availabilityModel {
  // The configured domain, kept in state exactly as typed.
  tfplugin::String Domain;
  tfplugin::Bool Available;
  // Status text as the API gives it.
  tfplugin::String Status;
  tfplugin::String Extension;
  tfplugin::String Currency;
  // The three prices can each be null when the answer carries no price.
  tfplugin::Float64 RegisterPrice;
  tfplugin::Float64 RenewPrice;
  tfplugin::Float64 TransferPrice;
  // Mirrors the client's PortalOnly flag.
  tfplugin::Bool PanelOnly;

  static constexpr auto Fields() {
    using m = availabilityModel;
    // The keys must match the attributes of availabilityDS::Schema.
    return std::tuple{tfplugin::Field("domain", &m::Domain),
                      tfplugin::Field("available", &m::Available),
                      tfplugin::Field("status", &m::Status),
                      tfplugin::Field("extension", &m::Extension),
                      tfplugin::Field("currency", &m::Currency),
                      tfplugin::Field("register_price", &m::RegisterPrice),
                      tfplugin::Field("renew_price", &m::RenewPrice),
                      tfplugin::Field("transfer_price", &m::TransferPrice),
                      tfplugin::Field("panel_only", &m::PanelOnly)};
  }
};

// Null when the API gives no price; 0 is a price.
tfplugin::Float64 floatOrNull(const std::optional<double>& v);
// Fills what the answer tells; `domain` keeps the configured text.
void fillAvailability(availabilityModel& m, const client::Availability& a);

class availabilityDS : public tfplugin::DataSource {
 public:
  void Metadata(const tfplugin::MetadataRequest& req, tfplugin::MetadataResponse& resp) override;
  void Schema(const tfplugin::SchemaRequest& req, tfplugin::SchemaResponse& resp) override;
  void Configure(const tfplugin::ConfigureRequest& req, tfplugin::ConfigureResponse& resp) override;
  void Read(const tfplugin::DataSourceReadRequest& req,
            tfplugin::DataSourceReadResponse& resp) override;

 private:
  // Set by Configure; Read checks it before calling Availability.
  std::shared_ptr<const client::Client> c;
};

std::unique_ptr<tfplugin::DataSource> NewDomainAvailabilityDataSource();

// ---- valtorra_servers ----

struct serverItem {
  // The server id as text, made with std::to_string from the client's number.
  tfplugin::String ID;
  tfplugin::String Name;
  tfplugin::String Status;
  tfplugin::String Product;
  tfplugin::String IP;
  // Power state text, copied as given.
  tfplugin::String PowerState;

  static constexpr auto Fields() {
    return std::tuple{tfplugin::Field("id", &serverItem::ID),
                      tfplugin::Field("name", &serverItem::Name),
                      tfplugin::Field("status", &serverItem::Status),
                      tfplugin::Field("product", &serverItem::Product),
                      tfplugin::Field("ip", &serverItem::IP),
                      tfplugin::Field("power_state", &serverItem::PowerState)};
  }
};

struct serversModel {
  // The configured status filter, sent to the API as it is.
  tfplugin::String Status;
  // One row per server, in the API's order.
  tfplugin::List<serverItem> Servers;

  static constexpr auto Fields() {
    return std::tuple{tfplugin::Field("status", &serversModel::Status),
                      tfplugin::Field("servers", &serversModel::Servers)};
  }
};

// Converts one client server into a row of strings.
serverItem serverItemFrom(const client::Server& s);

class serversDS : public tfplugin::DataSource {
 public:
  void Metadata(const tfplugin::MetadataRequest& req, tfplugin::MetadataResponse& resp) override;
  void Schema(const tfplugin::SchemaRequest& req, tfplugin::SchemaResponse& resp) override;
  void Configure(const tfplugin::ConfigureRequest& req, tfplugin::ConfigureResponse& resp) override;
  void Read(const tfplugin::DataSourceReadRequest& req,
            tfplugin::DataSourceReadResponse& resp) override;

 private:
  // Set by Configure; Read checks it before calling Servers.
  std::shared_ptr<const client::Client> c;
};

std::unique_ptr<tfplugin::DataSource> NewServersDataSource();

// ---- valtorra_dns_records ----

struct dnsRecordItem {
  // The record id as the API gives it, already text.
  tfplugin::String ID;
  tfplugin::String Name;
  tfplugin::String Type;
  tfplugin::String Value;
  // TTL and Priority are always known numbers.
  tfplugin::Int64 TTL;
  tfplugin::Int64 Priority;
  // True for the records the schema calls read-only; they stay in the list.
  tfplugin::Bool ReadOnly;

  static constexpr auto Fields() {
    using m = dnsRecordItem;
    return std::tuple{tfplugin::Field("id", &m::ID),
                      tfplugin::Field("name", &m::Name),
                      tfplugin::Field("type", &m::Type),
                      tfplugin::Field("value", &m::Value),
                      tfplugin::Field("ttl", &m::TTL),
                      tfplugin::Field("priority", &m::Priority),
                      tfplugin::Field("read_only", &m::ReadOnly)};
  }
};

// Domain is required; a null Name or Type means no filter of that kind.
struct dnsRecordsModel {
  tfplugin::String Domain;
  tfplugin::String Name;
  tfplugin::String Type;
  tfplugin::List<dnsRecordItem> Records;

  static constexpr auto Fields() {
    using m = dnsRecordsModel;
    return std::tuple{tfplugin::Field("domain", &m::Domain),
                      tfplugin::Field("name", &m::Name),
                      tfplugin::Field("type", &m::Type),
                      tfplugin::Field("records", &m::Records)};
  }
};

// Converts one record that passed the filters into a row.
dnsRecordItem dnsRecordItemFrom(const client::DNSRecord& r);
// Whether `r` passes the configured filters (null: no filter): its name and type in the API's
// spelling or the user's, as valtorra_dns_record compares them.
bool passesFilters(const client::DNSRecord& r, const dnsRecordsModel& m);

class dnsRecordsDS : public tfplugin::DataSource {
 public:
  void Metadata(const tfplugin::MetadataRequest& req, tfplugin::MetadataResponse& resp) override;
  void Schema(const tfplugin::SchemaRequest& req, tfplugin::SchemaResponse& resp) override;
  void Configure(const tfplugin::ConfigureRequest& req, tfplugin::ConfigureResponse& resp) override;
  void Read(const tfplugin::DataSourceReadRequest& req,
            tfplugin::DataSourceReadResponse& resp) override;

 private:
  // Set by Configure; Read checks it before calling DNSRecords.
  std::shared_ptr<const client::Client> c;
};

// Each call returns a new data source with no client yet.
std::unique_ptr<tfplugin::DataSource> NewDNSRecordsDataSource();

}  // namespace provider
