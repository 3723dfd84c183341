/*
 * Defines six read-only data sources: the product catalogue, one product, the domain extensions, a
 * domain's availability, the servers and the DNS records of a zone. Each follows the same cycle.
 * Metadata appends a suffix to the provider type name. Schema declares optional inputs and
 * computed results. Configure stores the shared client through configureWith and checks the one
 * read permission it needs. Read decodes the config into its model, calls one client method, turns
 * the answer into rows with the `*From` and `fill*` helpers, then writes the whole model back as
 * state; it returns early when haveClient finds no client, so Configure must run first.
 */
#include "internal/provider/data_sources.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unicode.h"
#include "internal/provider/helpers.h"
#include "internal/provider/resource_dns_record.h"

namespace provider {
namespace {

using tfplugin::Attribute;

// Marks an attribute as computed and sets its Markdown description in one chained call; every
// result field of these schemas is built through it, so those fields are outputs the user does not
// set.
Attribute computed(Attribute a, const char* description) {
  return a.Computed().MarkdownDescription(description);
}

// Takes the client from the provider data and checks that the key holds the
// one permission the data source needs.
void configureWith(const tfplugin::ConfigureRequest& req, tfplugin::ConfigureResponse& resp,
                   std::shared_ptr<const client::Client>& c, std::string_view suffix,
                   const char* permission) {
  // When configure yields nothing, the member keeps its empty value and the later Read ends at its
  // haveClient check.
  auto found = configure(req, resp);
  if (!found) return;
  // The client is stored before the permission check, so a failing check leaves `c` set and the
  // error only in resp.Diagnostics.
  c = found;
  // Exactly one permission is checked per data source, passed along with its suffix such as
  // `_servers`.
  needPermissions(*c, resp.Diagnostics, suffix, {permission});
}

// Shared by the `_catalog_product` and `_catalog_tlds` schemas; the `_catalog_products` schema
// writes its own currency text with an example code.
constexpr const char* kCurrencyDescription =
    "Currency code of the prices. Default: the account currency.";

}  // namespace

// ---- price rows ----

std::vector<Attribute> priceAttributes() {
  // These names must equal the Field names in priceModel::Fields, since the `prices` rows of the
  // product list and the `billing_cycles` of one product both decode through that struct.
  return {
      computed(tfplugin::StringAttribute("billing_cycle"), "Billing cycle, such as `monthly`."),
      computed(tfplugin::Int64Attribute("months"), "Months in the cycle, when known."),
      computed(tfplugin::Float64Attribute("price"), "Price of the cycle."),
      computed(tfplugin::Float64Attribute("setup_fee"), "Setup fee."),
  };
}

// Builds one row per price in the input's order; the vector is reserved once because no price is
// skipped.
tfplugin::List<priceModel> prices(const std::vector<client::Price>& in) {
  std::vector<priceModel> rows;
  rows.reserve(in.size());
  for (const client::Price& p : in) {
    // A Months of 0 or less becomes null: a cycle of 12 shows 12, while 0 shows as null, so
    // `months` never appears as 0.
    rows.push_back(priceModel{
        tfplugin::String::Of(p.BillingCycle),
        p.Months > 0 ? tfplugin::Int64::Of(p.Months) : tfplugin::Int64::Null(),
        tfplugin::Float64::Of(p.Price), tfplugin::Float64::Of(p.SetupFee)});
  }
  return tfplugin::List<priceModel>::Of(std::move(rows));
}

// ---- valtorra_catalog_products ----

std::unique_ptr<tfplugin::DataSource> NewCatalogProductsDataSource() {
  // Each call makes a new instance whose client is still empty; Configure must run on it before
  // Read.
  return std::make_unique<catalogProductsDS>();
}

void catalogProductsDS::Metadata(const tfplugin::MetadataRequest& req,
                                 tfplugin::MetadataResponse& resp) {
  // For a provider type name `p` the type becomes `p_catalog_products`; the same suffix goes to
  // configureWith below.
  resp.TypeName = req.ProviderTypeName + "_catalog_products";
}

void catalogProductsDS::Schema(const tfplugin::SchemaRequest&, tfplugin::SchemaResponse& resp) {
  using tfplugin::BoolAttribute;
  using tfplugin::Int64Attribute;
  using tfplugin::StringAttribute;
  resp.Schema.markdown_description =
      "The Valtorra products for sale, with the price of each billing cycle.";
  // `kind` and `currency` are the only inputs; `products` and everything nested in it are
  // computed.
  resp.Schema.attributes = {
      StringAttribute("kind").Optional().MarkdownDescription(
          "Only this kind: `vps`, `dedicated`, `hosting`, `reseller_hosting`, `radio`, "
          "`ai_plan`, `extra` or `other`."),
      StringAttribute("currency").Optional().MarkdownDescription(
          "Currency code of the prices, such as `EUR`. Default: the account currency."),
      computed(tfplugin::ListNestedAttribute(
                   "products",
                   {
                       computed(Int64Attribute("id"), "Product id, used as `product_id`."),
                       computed(StringAttribute("name"), "Name."),
                       computed(StringAttribute("kind"), "Kind."),
                       computed(Int64Attribute("group_id"), "Group id."),
                       computed(StringAttribute("group_name"), "Group name."),
                       computed(StringAttribute("currency"), "Currency."),
                       computed(BoolAttribute("purchasable"),
                                "Whether it can be bought through the API."),
                       computed(tfplugin::ListNestedAttribute("prices", priceAttributes()),
                                "Price of each billing cycle."),
                   }),
               "The products."),
  };
}

void catalogProductsDS::Configure(const tfplugin::ConfigureRequest& req,
                                  tfplugin::ConfigureResponse& resp) {
  // Listing the catalogue needs only `catalog:read`.
  configureWith(req, resp, c, "_catalog_products", "catalog:read");
}

// Copies one product field by field; the group's id and name are flattened into group_id and
// group_name, and the prices go through prices(), so months of 0 or less turn null.
productItem productItemFrom(const client::Product& p) {
  return productItem{tfplugin::Int64::Of(p.ID),          tfplugin::String::Of(p.Name),
                     tfplugin::String::Of(p.Kind),       tfplugin::Int64::Of(p.Group.ID),
                     tfplugin::String::Of(p.Group.Name), tfplugin::String::Of(p.Currency),
                     tfplugin::Bool::Of(p.Purchasable),  prices(p.Prices)};
}

void catalogProductsDS::Read(const tfplugin::DataSourceReadRequest& req,
                             tfplugin::DataSourceReadResponse& resp) {
  // The model is written back whole at the end, so the configured kind and currency keep the
  // user's text in state.
  catalogProductsModel m;
  resp.Diagnostics.Append(req.Config.Get(m));
  // A config that fails to decode stops the read before any API call.
  if (resp.Diagnostics.HasError()) return;
  if (!haveClient(c.get(), resp.Diagnostics)) return;

  // Only the currency goes into the request; the kind filter is applied below to the returned
  // list.
  auto products = c->Products(req.ctx, m.Currency.ValueString());
  // On failure no state is written; apiError adds the message together with the client's error.
  if (!products) {
    apiError(resp.Diagnostics, "Could not list the products", products.error());
    return;
  }
  // The API has no kind filter: the whole catalogue is read, then compared exactly.
  const std::string& kind = m.Kind.ValueString();
  // Not reserved: how many products pass the kind filter is known only after the loop.
  std::vector<productItem> items;
  for (const client::Product& p : *products) {
    // An empty kind keeps every product; otherwise the comparison is exact, byte for byte, so a
    // `VPS` filter does not match a product of kind `vps`.
    if (!kind.empty() && p.Kind != kind) continue;
    items.push_back(productItemFrom(p));
  }
  // Rows keep the API's order; nothing is sorted here.
  m.Products = tfplugin::List<productItem>::Of(std::move(items));
  // State.Set returns its own diagnostics, which are appended so an encoding failure is reported.
  resp.Diagnostics.Append(resp.State.Set(m));
}

// ---- valtorra_catalog_product ----

std::unique_ptr<tfplugin::DataSource> NewCatalogProductDataSource() {
  // Returns a fresh instance with an empty client, like the other factories in this file.
  return std::make_unique<catalogProductDS>();
}

void catalogProductDS::Metadata(const tfplugin::MetadataRequest& req,
                                tfplugin::MetadataResponse& resp) {
  // For a provider type name `p` the type becomes `p_catalog_product`.
  resp.TypeName = req.ProviderTypeName + "_catalog_product";
}

void catalogProductDS::Schema(const tfplugin::SchemaRequest&, tfplugin::SchemaResponse& resp) {
  using tfplugin::Int64Attribute;
  using tfplugin::StringAttribute;
  resp.Schema.markdown_description =
      "One Valtorra product with its billing cycles and the options the buyer picks (operating "
      "system, data center and others).";
  // `id` is the one required input; `currency` is optional and every other attribute is computed.
  resp.Schema.attributes = {
      Int64Attribute("id").Required().MarkdownDescription("Product id."),
      StringAttribute("currency").Optional().MarkdownDescription(kCurrencyDescription),
      computed(StringAttribute("name"), "Name."),
      computed(StringAttribute("kind"), "Kind."),
      computed(StringAttribute("group_name"), "Group name."),
      computed(tfplugin::BoolAttribute("purchasable"), "Whether it can be bought through the API."),
      computed(StringAttribute("not_purchasable_reason"),
               "Why it cannot be bought through the API, when it cannot."),
      computed(tfplugin::ListNestedAttribute("billing_cycles", priceAttributes()),
               "Billing cycles with a price."),
      computed(
          tfplugin::ListNestedAttribute(
              "config_options",
              {
                  computed(Int64Attribute("id"), "Option id."),
                  computed(StringAttribute("name"), "Option name."),
                  computed(Int64Attribute("default_choice_id"),
                           "Choice used when the option is left out."),
                  computed(tfplugin::ListNestedAttribute(
                               "choices", {computed(Int64Attribute("id"), "Choice id."),
                                           computed(StringAttribute("name"), "Choice name.")}),
                           "Choices."),
              }),
          "Options, used in `config_options` as `{ \"option id\" = choice id }`."),
  };
}

void catalogProductDS::Configure(const tfplugin::ConfigureRequest& req,
                                 tfplugin::ConfigureResponse& resp) {
  // Reading one product needs the same `catalog:read` permission as the whole list.
  configureWith(req, resp, c, "_catalog_product", "catalog:read");
}

void fillCatalogProduct(catalogProductModel& m, const client::ProductDetail& p) {
  // Each scalar is written as a known value; only NotPurchasableReason can become null, through
  // strOrNull.
  m.Name = tfplugin::String::Of(p.Name);
  m.Kind = tfplugin::String::Of(p.Kind);
  m.GroupName = tfplugin::String::Of(p.Group.Name);
  m.Purchasable = tfplugin::Bool::Of(p.Purchasable);
  m.NotPurchasableReason = strOrNull(p.NotPurchasableReason);
  m.BillingCycles = prices(p.BillingCycles);
  std::vector<optionItem> options;
  // One option row per API option, reserved up front; each option's choices are rebuilt in the
  // API's order.
  options.reserve(p.ConfigOptions.size());
  for (const client::ConfigOption& o : p.ConfigOptions) {
    std::vector<choiceItem> choices;
    choices.reserve(o.Choices.size());
    for (const client::Choice& ch : o.Choices) {
      choices.push_back(choiceItem{tfplugin::Int64::Of(ch.ID), tfplugin::String::Of(ch.Name)});
    }
    // DefaultChoiceID is always written as a known number, whatever value the API gives, including
    // 0.
    options.push_back(optionItem{tfplugin::Int64::Of(o.ID), tfplugin::String::Of(o.Name),
                                 tfplugin::Int64::Of(o.DefaultChoiceID),
                                 tfplugin::List<choiceItem>::Of(std::move(choices))});
  }
  // Options keep the API's order, as do the billing cycles built by prices().
  m.ConfigOptions = tfplugin::List<optionItem>::Of(std::move(options));
}

void catalogProductDS::Read(const tfplugin::DataSourceReadRequest& req,
                            tfplugin::DataSourceReadResponse& resp) {
  catalogProductModel m;
  resp.Diagnostics.Append(req.Config.Get(m));
  if (resp.Diagnostics.HasError()) return;
  if (!haveClient(c.get(), resp.Diagnostics)) return;

  // `id` is Required in the schema, so ValueInt64 reads the configured number; the currency text
  // goes to the client as decoded.
  auto product = c->Product(req.ctx, m.ID.ValueInt64(), m.Currency.ValueString());
  if (!product) {
    apiError(resp.Diagnostics, "Could not read the product", product.error());
    return;
  }
  // The fill runs only after a successful answer, so a failed call leaves no state behind.
  fillCatalogProduct(m, *product);
  resp.Diagnostics.Append(resp.State.Set(m));
}

// ---- valtorra_catalog_tlds ----

std::unique_ptr<tfplugin::DataSource> NewCatalogTLDsDataSource() {
  // Fresh instance; Configure supplies its client.
  return std::make_unique<catalogTLDsDS>();
}

void catalogTLDsDS::Metadata(const tfplugin::MetadataRequest& req,
                             tfplugin::MetadataResponse& resp) {
  // For a provider type name `p` the type becomes `p_catalog_tlds`.
  resp.TypeName = req.ProviderTypeName + "_catalog_tlds";
}

void catalogTLDsDS::Schema(const tfplugin::SchemaRequest&, tfplugin::SchemaResponse& resp) {
  using tfplugin::StringAttribute;
  // Builds one computed map of numbers per price kind; the description is `word` followed by a
  // fixed sentence, so "Renew" gives `Renew price by number of years...`.
  auto priceMap = [](const char* name, std::string word) {
    return tfplugin::MapAttribute(name, tfplugin::Type::Number())
        .Computed()
        .MarkdownDescription(word + " price by number of years (`\"1\"`, `\"2\"`...).");
  };
  resp.Schema.markdown_description =
      "The domain extensions sold by Valtorra, with the register, renew and transfer prices.";
  // `extension` and `currency` are the inputs; each row under `tlds` carries three price maps and
  // two feature flags.
  resp.Schema.attributes = {
      StringAttribute("extension").Optional().MarkdownDescription(
          "Only this extension, such as `.com`."),
      StringAttribute("currency").Optional().MarkdownDescription(kCurrencyDescription),
      computed(tfplugin::ListNestedAttribute(
                   "tlds",
                   {
                       computed(StringAttribute("extension"), "Extension."),
                       computed(StringAttribute("currency"), "Currency."),
                       priceMap("register", "Register"),
                       priceMap("renew", "Renew"),
                       priceMap("transfer", "Transfer"),
                       computed(tfplugin::BoolAttribute("dns_management"),
                                "DNS management available."),
                       computed(tfplugin::BoolAttribute("transfer_code_required"),
                                "A transfer needs the EPP code."),
                   }),
               "The extensions."),
  };
}

void catalogTLDsDS::Configure(const tfplugin::ConfigureRequest& req,
                              tfplugin::ConfigureResponse& resp) {
  // Listing extensions needs `catalog:read`, like the product sources.
  configureWith(req, resp, c, "_catalog_tlds", "catalog:read");
}

tfplugin::Map<tfplugin::Float64> floatMap(const std::map<std::string, double>& in) {
  // Keys are the year counts as text, copied unchanged with their prices.
  return tfplugin::Map<tfplugin::Float64>::From(in);
}

tldItem tldItemFrom(const client::TLD& t) {
  // The two feature flags of the client's TLD are flattened into top-level booleans of the row.
  return tldItem{tfplugin::String::Of(t.Extension),
                 tfplugin::String::Of(t.Currency),
                 floatMap(t.Register),
                 floatMap(t.Renew),
                 floatMap(t.Transfer),
                 tfplugin::Bool::Of(t.Features.DNSManagement),
                 tfplugin::Bool::Of(t.Features.TransferCodeRequired)};
}

void catalogTLDsDS::Read(const tfplugin::DataSourceReadRequest& req,
                         tfplugin::DataSourceReadResponse& resp) {
  catalogTLDsModel m;
  resp.Diagnostics.Append(req.Config.Get(m));
  if (resp.Diagnostics.HasError()) return;
  if (!haveClient(c.get(), resp.Diagnostics)) return;

  // The API names extensions with their dot; users often leave it out. The
  // state keeps what was configured.
  std::string extension = m.Extension.ValueString();
  if (!extension.empty() && extension.front() != '.') extension.insert(0, ".");
  // The client gets the dotted copy while m.Extension stays untouched: `com` is sent as `.com`,
  // `.com` goes as it is, and an empty value stays empty.
  auto tlds = c->TLDs(req.ctx, extension, m.Currency.ValueString());
  if (!tlds) {
    apiError(resp.Diagnostics, "Could not list the extensions", tlds.error());
    return;
  }
  // std::string compares as unsigned bytes: ".co.uk" < ".com" < ".net".
  std::sort(tlds->begin(), tlds->end(), [](const client::TLD& a, const client::TLD& b) {
    // std::sort is not stable, so two entries with the same extension may come out in either
    // order.
    return a.Extension < b.Extension;
  });
  std::vector<tldItem> items;
  // Reserved exactly: after sorting, every extension becomes one row.
  items.reserve(tlds->size());
  for (const client::TLD& t : *tlds) items.push_back(tldItemFrom(t));
  m.TLDs = tfplugin::List<tldItem>::Of(std::move(items));
  // The sorted rows and the configured inputs go to state together.
  resp.Diagnostics.Append(resp.State.Set(m));
}

// ---- valtorra_domain_availability ----

std::unique_ptr<tfplugin::DataSource> NewDomainAvailabilityDataSource() {
  // Fresh instance; Configure supplies its client.
  return std::make_unique<availabilityDS>();
}

void availabilityDS::Metadata(const tfplugin::MetadataRequest& req,
                              tfplugin::MetadataResponse& resp) {
  // For a provider type name `p` the type becomes `p_domain_availability`.
  resp.TypeName = req.ProviderTypeName + "_domain_availability";
}

void availabilityDS::Schema(const tfplugin::SchemaRequest&, tfplugin::SchemaResponse& resp) {
  using tfplugin::BoolAttribute;
  using tfplugin::Float64Attribute;
  using tfplugin::StringAttribute;
  resp.Schema.markdown_description =
      "Whether a domain name can be registered, with the price for one year. Limit of 30 checks "
      "per minute.";
  // `domain` is the only input; every other attribute comes from one availability answer.
  resp.Schema.attributes = {
      StringAttribute("domain").Required().MarkdownDescription(
          "Domain name, such as `example.com`."),
      computed(BoolAttribute("available"), "True when it can be registered."),
      computed(StringAttribute("status"),
               "`available`, `registered` or `unknown` (could not be confirmed)."),
      computed(StringAttribute("extension"), "Extension."),
      computed(StringAttribute("currency"), "Currency of the prices."),
      computed(Float64Attribute("register_price"), "Register price for one year."),
      computed(Float64Attribute("renew_price"), "Renew price for one year."),
      computed(Float64Attribute("transfer_price"), "Transfer price."),
      computed(BoolAttribute("panel_only"),
               "True when this name is handled in MyValtorra and not through the API."),
  };
}

void availabilityDS::Configure(const tfplugin::ConfigureRequest& req,
                               tfplugin::ConfigureResponse& resp) {
  // A check needs `domains:read`, not the catalogue permission.
  configureWith(req, resp, c, "_domain_availability", "domains:read");
}

tfplugin::Float64 floatOrNull(const std::optional<double>& v) {
  return v ? tfplugin::Float64::Of(*v) : tfplugin::Float64::Null();
}

void fillAvailability(availabilityModel& m, const client::Availability& a) {
  // Availability, status, extension and currency are always written as known values; only the
  // three prices can be null.
  m.Available = tfplugin::Bool::Of(a.Available);
  m.Status = tfplugin::String::Of(a.Status);
  m.Extension = tfplugin::String::Of(a.Extension);
  m.Currency = tfplugin::String::Of(a.Currency);
  // The three prices come from the answer's one-year price block, each through floatOrNull.
  m.RegisterPrice = floatOrNull(a.OneYearPrice.Register);
  m.RenewPrice = floatOrNull(a.OneYearPrice.Renew);
  m.TransferPrice = floatOrNull(a.OneYearPrice.Transfer);
  // The client's PortalOnly flag is what the schema calls `panel_only`.
  m.PanelOnly = tfplugin::Bool::Of(a.PortalOnly);
}

void availabilityDS::Read(const tfplugin::DataSourceReadRequest& req,
                          tfplugin::DataSourceReadResponse& resp) {
  availabilityModel m;
  resp.Diagnostics.Append(req.Config.Get(m));
  if (resp.Diagnostics.HasError()) return;
  if (!haveClient(c.get(), resp.Diagnostics)) return;

  // The client sends the name trimmed and lower-cased; the API's rate limit
  // (429) is ridden out by its retry policy.
  auto answer = c->Availability(req.ctx, m.Domain.ValueString());
  // A failed check writes no state; apiError records the client's error.
  if (!answer) {
    apiError(resp.Diagnostics, "Could not check the domain", answer.error());
    return;
  }
  // The configured domain stays as typed; only the computed fields are filled.
  fillAvailability(m, *answer);
  resp.Diagnostics.Append(resp.State.Set(m));
}

// ---- valtorra_servers ----

std::unique_ptr<tfplugin::DataSource> NewServersDataSource() {
  // Fresh instance; Configure supplies its client.
  return std::make_unique<serversDS>();
}

void serversDS::Metadata(const tfplugin::MetadataRequest& req, tfplugin::MetadataResponse& resp) {
  // For a provider type name `p` the type becomes `p_servers`.
  resp.TypeName = req.ProviderTypeName + "_servers";
}

void serversDS::Schema(const tfplugin::SchemaRequest&, tfplugin::SchemaResponse& resp) {
  using tfplugin::StringAttribute;
  // Every server attribute is a computed string, the numeric id included, so one helper builds
  // them all.
  auto text = [](const char* name, const char* description) {
    return computed(StringAttribute(name), description);
  };
  resp.Schema.markdown_description = "The active and suspended VPS servers of the account.";
  resp.Schema.attributes = {
      StringAttribute("status").Optional().MarkdownDescription(
          "Only this status: `active` or `suspended`."),
      computed(tfplugin::ListNestedAttribute(
                   "servers",
                   {
                       text("id", "Server id, used as `server_id` (as a number) or to import."),
                       text("name", "Name."),
                       text("status", "Status."),
                       text("product", "Plan name."),
                       text("ip", "Main IP address."),
                       text("power_state", "Power state, from a copy up to a minute old."),
                   }),
               "The servers, newest first."),
  };
}

void serversDS::Configure(const tfplugin::ConfigureRequest& req,
                          tfplugin::ConfigureResponse& resp) {
  // Listing servers needs `vps:read`.
  configureWith(req, resp, c, "_servers", "vps:read");
}

serverItem serverItemFrom(const client::Server& s) {
  // The numeric id becomes text with std::to_string, so id 4821 is stored as `"4821"`, the text
  // form the schema offers for import.
  return serverItem{tfplugin::String::Of(std::to_string(s.ID)), tfplugin::String::Of(s.Name),
                    tfplugin::String::Of(s.Status),           tfplugin::String::Of(s.Product),
                    tfplugin::String::Of(s.IP),               tfplugin::String::Of(s.PowerState)};
}

void serversDS::Read(const tfplugin::DataSourceReadRequest& req,
                     tfplugin::DataSourceReadResponse& resp) {
  serversModel m;
  resp.Diagnostics.Append(req.Config.Get(m));
  if (resp.Diagnostics.HasError()) return;
  if (!haveClient(c.get(), resp.Diagnostics)) return;

  // The filter is the API's: sent as given, the answer shown as it comes.
  auto servers = c->Servers(req.ctx, m.Status.ValueString());
  // A failed listing writes no state.
  if (!servers) {
    apiError(resp.Diagnostics, "Could not list the servers", servers.error());
    return;
  }
  std::vector<serverItem> items;
  // Reserved exactly: nothing is filtered here, so each server becomes one row in the API's order.
  items.reserve(servers->size());
  for (const client::Server& s : *servers) items.push_back(serverItemFrom(s));
  m.Servers = tfplugin::List<serverItem>::Of(std::move(items));
  resp.Diagnostics.Append(resp.State.Set(m));
}

// ---- valtorra_dns_records ----

std::unique_ptr<tfplugin::DataSource> NewDNSRecordsDataSource() {
  // Fresh instance; Configure supplies its client.
  return std::make_unique<dnsRecordsDS>();
}

void dnsRecordsDS::Metadata(const tfplugin::MetadataRequest& req,
                            tfplugin::MetadataResponse& resp) {
  // For a provider type name `p` the type becomes `p_dns_records`.
  resp.TypeName = req.ProviderTypeName + "_dns_records";
}

void dnsRecordsDS::Schema(const tfplugin::SchemaRequest&, tfplugin::SchemaResponse& resp) {
  using tfplugin::BoolAttribute;
  using tfplugin::Int64Attribute;
  using tfplugin::StringAttribute;
  resp.Schema.markdown_description =
      "The records of the DNS zone of a domain of your Valtorra account, with their ids: what "
      "`valtorra_dns_record` imports, one by one or with `for_each` in an `import` block. "
      "Names and values are as the API writes them (`www.example.com.`, TXT text in double "
      "quotes), which `valtorra_dns_record` accepts as they are.";
  // Only `domain` is required; `name` and `type` are optional filters that passesFilters applies
  // after the whole zone is read.
  resp.Schema.attributes = {
      StringAttribute("domain").Required().MarkdownDescription(
          "Domain of the zone, such as `example.com`."),
      StringAttribute("name").Optional().MarkdownDescription(
          "Only records of this name: `www`, `www.example.com` or `www.example.com.`; `@` or "
          "the domain for the domain itself. Capitals do not count."),
      StringAttribute("type").Optional().MarkdownDescription(
          "Only records of this type, such as `A` or `mx`. Capitals do not count."),
      computed(tfplugin::ListNestedAttribute(
                   "records",
                   {
                       computed(StringAttribute("id"),
                                "Record id: the domain, `/` and this id import the record. It "
                                "changes when the name, value or priority change."),
                       computed(StringAttribute("name"),
                                "Name as the API writes it, such as `www.example.com.`."),
                       computed(StringAttribute("type"), "Type, in capitals."),
                       computed(StringAttribute("value"), "Value."),
                       computed(Int64Attribute("ttl"), "TTL in seconds."),
                       computed(Int64Attribute("priority"),
                                "Priority for MX and SRV; the flag for CAA."),
                       computed(BoolAttribute("read_only"),
                                "True for the records that Valtorra manages itself (the zone's "
                                "SOA and its own NS records): they cannot be imported."),
                   }),
               "The records, in the API's order."),
  };
}

void dnsRecordsDS::Configure(const tfplugin::ConfigureRequest& req,
                             tfplugin::ConfigureResponse& resp) {
  // Reading a zone needs `dns:read`.
  configureWith(req, resp, c, "_dns_records", "dns:read");
}

dnsRecordItem dnsRecordItemFrom(const client::DNSRecord& r) {
  // Copies each field as the client gives it: the id stays text, and priority is always a known
  // number, 0 included.
  return dnsRecordItem{tfplugin::String::Of(r.ID),    tfplugin::String::Of(r.Name),
                       tfplugin::String::Of(r.Type),  tfplugin::String::Of(r.Value),
                       tfplugin::Int64::Of(r.TTL),    tfplugin::Int64::Of(r.Priority),
                       tfplugin::Bool::Of(r.ReadOnly)};
}

bool passesFilters(const client::DNSRecord& r, const dnsRecordsModel& m) {
  // A null name filter passes every record; otherwise sameRecordName decides, given the record's
  // name, the configured name and the zone domain after client::NormalizeDomain.
  const bool nameFits =
      m.Name.IsNull() ||
      sameRecordName(r.Name, m.Name.ValueString(), client::NormalizeDomain(m.Domain.ValueString()));
  // EqualFold compares without regard to case, so a `mx` filter keeps records of type `MX`.
  const bool typeFits = m.Type.IsNull() || common::EqualFold(r.Type, m.Type.ValueString());
  // Both filters must pass; with neither set, every record of the zone passes.
  return nameFits && typeFits;
}

void dnsRecordsDS::Read(const tfplugin::DataSourceReadRequest& req,
                        tfplugin::DataSourceReadResponse& resp) {
  dnsRecordsModel m;
  resp.Diagnostics.Append(req.Config.Get(m));
  if (resp.Diagnostics.HasError()) return;
  if (!haveClient(c.get(), resp.Diagnostics)) return;

  // The client's listing, shared with the valtorra_dns_record refreshes of the same run.
  auto zone = c->DNSRecords(req.ctx, m.Domain.ValueString());
  // A zone that cannot be read writes no state.
  if (!zone) {
    apiError(resp.Diagnostics, "Could not read the DNS zone", zone.error());
    return;
  }
  // Not reserved, since the filters decide how many rows there will be.
  std::vector<dnsRecordItem> items;
  for (const client::DNSRecord& r : *zone)
    if (passesFilters(r, m)) items.push_back(dnsRecordItemFrom(r));
  // Rows keep the zone's order, and read-only records are included, marked by read_only.
  m.Records = tfplugin::List<dnsRecordItem>::Of(std::move(items));
  resp.Diagnostics.Append(resp.State.Set(m));
}

}  // namespace provider
