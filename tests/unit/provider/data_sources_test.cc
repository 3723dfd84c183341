/*
 * Unit tests for the provider's six data sources, run through DataSourceDriver, which pairs a data
 * source with a scripted fake API (d.api.On queues replies for a method and path, d.api.Requests
 * and d.api.Calls give what was sent) and a fake clock whose sleeps are recorded. Shared helpers
 * come first: same compares typed values by their tfplugin::ToValue trees, queryOf decodes a
 * recorded query, and page and onePage wrap items with a listing's meta. Then, per data source,
 * the pure conversion functions are checked case by case, and reads through the driver check what
 * is sent, how pages and filters combine, and that configured text comes back as it was given. A
 * failed read must leave the state equal to the configuration.
 */
#include "internal/provider/data_sources.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/unit/provider/driver.h"

namespace provider {
namespace {

using nlohmann::json;
using testing::Data;
using testing::DataSourceDriver;
using testing::Fail;
using testing::Recorded;
using testing::Reply;
using tfplugin::Bool;
using tfplugin::Float64;
using tfplugin::Int64;
using tfplugin::List;
using tfplugin::Map;
using tfplugin::String;

// Two typed values (models, lists) hold the same value.
template <class T>
::testing::AssertionResult same(const T& got, const T& want) {
  // Both sides go through the same converter, so models, lists and maps are compared as plain
  // Value trees, whatever their C++ type.
  const tfplugin::Value g = tfplugin::ToValue(got);
  const tfplugin::Value w = tfplugin::ToValue(want);
  if (g == w) return ::testing::AssertionSuccess();
  // Both trees are printed on a mismatch, so the failure shows what differs without a debugger.
  return ::testing::AssertionFailure() << "\n   got " << g.DebugString() << "\n  want "
                                       << w.DebugString();
}

// The decoded query of a request: "a=1&b=x%20y" gives {a: "1", b: "x y"}.
std::map<std::string, std::string> queryOf(const Recorded& r) {
  // A '+' becomes a space and a '%' followed by two more characters is read as one hex byte; a '%'
  // with fewer than two characters after it is kept as it is.
  auto decode = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        // std::stoi reads the two characters in base 16, so "%41" gives 'A' and "%20" gives a
        // space.
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        // Steps over the two hex digits; the loop's own ++i then moves past the last of them.
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  // Keys are decoded as well as values, so an escaped key compares by its text; a key seen twice
  // keeps its last value.
  std::map<std::string, std::string> q;
  // An empty query never enters the loop and gives an empty map; start = end + 1 past the end is
  // what stops the loop after the last pair.
  for (size_t start = 0; start < r.query.size();) {
    size_t end = r.query.find('&', start);
    if (end == std::string::npos) end = r.query.size();
    const std::string pair = r.query.substr(start, end - start);
    const size_t eq = pair.find('=');
    // With no '=', substr(0, npos) takes the whole pair as the key and the value is "": "a=1&b"
    // gives {a: "1", b: ""}.
    q[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
    start = end + 1;
  }
  return q;
}

using Query = std::map<std::string, std::string>;

// One page of a listing.
Reply page(json items, int64_t n, int64_t pages) {
  // n and pages become the meta's page and total_pages; per_page is always 100, the value the
  // listing tests expect each request to send.
  return Data(std::move(items),
              {{"meta", {{"page", n}, {"per_page", 100}, {"total_pages", pages}}}});
}

// The list as one page.
Reply onePage(json items) { return page(std::move(items), 1, 1); }

// kNotFound is the error body given to Fail(404, ...), and kNotFoundText is the exact detail each
// failed read must build from it: status, code, then message.
const json kNotFound = {{"code", "not_found"}, {"message", "There is nothing here."}};
constexpr const char* kNotFoundText = "Valtorra API error 404 not_found: There is nothing here.";

// ---- what every data source shares ----

// Field names and types as the schema has them, in the schema's order.
template <class D, class M>
void expectModelMatchesSchema() {
  // Checked two ways: field by field against the schema, and by comparing the JSON of the
  // converter's whole object type with the schema's.
  DataSourceDriver<D, M> d;
  EXPECT_TRUE(testing::ModelMatchesSchema<M>(d.schema));
  EXPECT_EQ(tfplugin::ValueConverter<M>::TypeOf().JSON(), d.schema.ObjectType().JSON());
}

// One call per data source, so a field added to a model but not to its schema, or the other way
// round, fails here.
TEST(DataSources, ModelsMatchTheirSchemas) {
  expectModelMatchesSchema<catalogProductsDS, catalogProductsModel>();
  expectModelMatchesSchema<catalogProductDS, catalogProductModel>();
  expectModelMatchesSchema<catalogTLDsDS, catalogTLDsModel>();
  expectModelMatchesSchema<availabilityDS, availabilityModel>();
  expectModelMatchesSchema<serversDS, serversModel>();
  expectModelMatchesSchema<dnsRecordsDS, dnsRecordsModel>();
}

// Each type asks for its one permission under its own type name; before the
// provider is configured nothing is asked.
TEST(DataSources, ConfigureChecksTheOnePermissionEachNeeds) {
  // make builds a new data source for each use, so Metadata and each Configure run on their own
  // instance and share no state.
  struct Case {
    tfplugin::DataSourceFactory make;
    std::string type;
    std::string permission;
  };
  const std::vector<Case> cases = {
      {NewCatalogProductsDataSource, "valtorra_catalog_products", "catalog:read"},
      {NewCatalogProductDataSource, "valtorra_catalog_product", "catalog:read"},
      {NewCatalogTLDsDataSource, "valtorra_catalog_tlds", "catalog:read"},
      {NewDomainAvailabilityDataSource, "valtorra_domain_availability", "domains:read"},
      {NewServersDataSource, "valtorra_servers", "vps:read"},
      {NewDNSRecordsDataSource, "valtorra_dns_records", "dns:read"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.type);
    tfplugin::MetadataResponse meta;
    // The provider type name passed to Metadata is the prefix of each type name the cases expect.
    tc.make()->Metadata({"valtorra"}, meta);
    EXPECT_EQ(meta.TypeName, tc.type);

    // Builds a client whose token holds just the given permissions, passes it as ProviderData and
    // returns only Configure's diagnostics.
    auto configureWith = [&](std::vector<std::string> permissions) {
      auto c = std::make_shared<client::Client>();
      c->Token = client::Token{.Permissions = std::move(permissions)};
      tfplugin::ConfigureRequest req;
      req.ProviderData = c;
      tfplugin::ConfigureResponse resp;
      tc.make()->Configure(req, resp);
      return resp.Diagnostics;
    };
    // Every permission but the needed one: a refusal then shows that this one permission is
    // checked, not just that some permission is missing.
    std::vector<std::string> others;
    for (const std::string& p : testing::AllPermissions())
      if (p != tc.permission) others.push_back(p);
    // The refusal's detail must name both the missing permission and the type that needs it.
    const auto refused = configureWith(others);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].summary, "API key without the needed permissions");
    EXPECT_NE(refused[0].detail.find("does not have " + tc.permission + ", which " + tc.type +
                                     " needs."),
              std::string::npos)
        << refused[0].detail;
    // The needed permission alone is enough; nothing else is asked for.
    EXPECT_TRUE(configureWith({tc.permission}).empty());

    tfplugin::ConfigureResponse unconfigured;
    // An empty request carries no ProviderData, the case before the provider is configured, and
    // must give no diagnostic.
    tc.make()->Configure({}, unconfigured);
    EXPECT_TRUE(unconfigured.Diagnostics.empty());
  }
}

// A failed call gives the read's own summary with the error's text, and no state.
template <class D, class M>
void expectReadFails(const std::string& route, std::vector<Reply> replies, const M& config,
                     const std::string& summary) {
  // The summary labels the trace, since the one test calls this helper for each data source.
  SCOPED_TRACE(summary);
  DataSourceDriver<D, M> d;
  d.api.On(route, std::move(replies));
  const auto resp = d.Read(config);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].severity, tfplugin::Severity::Error);
  EXPECT_EQ(resp.Diagnostics[0].summary, summary);
  // The detail is the API error's text exactly, with nothing added before or after it.
  EXPECT_EQ(resp.Diagnostics[0].detail, kNotFoundText);
  // The state must be the configuration unchanged: no partial list, no filled computed field.
  EXPECT_EQ(resp.State.Raw(), tfplugin::ToValue(config)) << "state written";
}

// The listings get a good first page of two and then a 404, so a read that kept the first page's
// items would fail the state check.
TEST(DataSources, FailedReadsReportTheirSummaryAndWriteNoState) {
  // Listings that fail on their second page show nothing of the first.
  expectReadFails<catalogProductsDS>(
      "GET /v1/catalog/products",
      {page(json::array({{{"id", 1}, {"kind", "vps"}}}), 1, 2), Fail(404, kNotFound)},
      catalogProductsModel{}, "Could not list the products");
  expectReadFails<catalogProductDS>("GET /v1/catalog/products/7", {Fail(404, kNotFound)},
                                    catalogProductModel{.ID = Int64::Of(7)},
                                    "Could not read the product");
  expectReadFails<catalogTLDsDS>(
      "GET /v1/catalog/tlds",
      {page(json::array({{{"extension", ".com"}}}), 1, 2), Fail(404, kNotFound)},
      catalogTLDsModel{}, "Could not list the extensions");
  expectReadFails<availabilityDS>("GET /v1/domains/availability", {Fail(404, kNotFound)},
                                  availabilityModel{.Domain = String::Of("a.com")},
                                  "Could not check the domain");
  expectReadFails<serversDS>("GET /v1/servers",
                             {page(json::array({{{"id", 1}}}), 1, 2), Fail(404, kNotFound)},
                             serversModel{}, "Could not list the servers");
  expectReadFails<dnsRecordsDS>("GET /v1/domains/example.com/dns", {Fail(404, kNotFound)},
                                dnsRecordsModel{.Domain = String::Of("example.com")},
                                "Could not read the DNS zone");
}

// ---- price rows ----

TEST(Prices, OneRowPerPriceWithMonthsOnlyWhenPositive) {
  // The second member of client::Price becomes months: 1 and 12 stay, 0 and -1 become null; the
  // name is kept even when empty.
  struct Case {
    const char* name;
    client::Price in;
    priceModel want;
  };
  const std::vector<Case> cases = {
      {"a length",
       {"monthly", 1, 4.99, 0},
       {String::Of("monthly"), Int64::Of(1), Float64::Of(4.99), Float64::Of(0)}},
      {"no length",
       {"onetime", 0, 10, 2.5},
       {String::Of("onetime"), Int64::Null(), Float64::Of(10), Float64::Of(2.5)}},
      {"a negative length",
       {"odd", -1, 0, 0},
       {String::Of("odd"), Int64::Null(), Float64::Of(0), Float64::Of(0)}},
      {"no name",
       {"", 12, 0, 0},
       {String::Of(""), Int64::Of(12), Float64::Of(0), Float64::Of(0)}},
  };
  // Each case is tried alone and then all together, so the combined list also checks that the
  // input order is kept.
  std::vector<client::Price> in;
  std::vector<priceModel> want;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(same(prices({tc.in}), List<priceModel>::Of({tc.want})));
    in.push_back(tc.in);
    want.push_back(tc.want);
  }
  EXPECT_TRUE(same(prices(in), List<priceModel>::Of(want)));  // the given order
  // No prices give a known empty list rather than null.
  EXPECT_TRUE(same(prices({}), List<priceModel>::Of({})));    // empty, never null
}

// ---- valtorra_catalog_products ----

TEST(CatalogProducts, ProductItemFrom) {
  // productItemFrom copies each field of the client product, taking the group's id and name as two
  // fields of the item.
  struct Case {
    const char* name;
    client::Product in;
    productItem want;
  };
  // A default product gives known zeros, empty texts, false and an empty price list: nothing
  // becomes null.
  const std::vector<Case> cases = {
      {"every field",
       {.ID = 2,
        .Name = "VPS M",
        .Kind = "vps",
        .Group = {1, "Cloud VPS"},
        .Free = true,
        .Currency = "USD",
        .Prices = {{"monthly", 1, 9.5, 0}, {"annually", 12, 99, 5}},
        .Purchasable = true},
       {Int64::Of(2), String::Of("VPS M"), String::Of("vps"), Int64::Of(1),
        String::Of("Cloud VPS"), String::Of("USD"), Bool::Of(true),
        List<priceModel>::Of({{String::Of("monthly"), Int64::Of(1), Float64::Of(9.5),
                               Float64::Of(0)},
                              {String::Of("annually"), Int64::Of(12), Float64::Of(99),
                               Float64::Of(5)}})}},
      {"zero values stay known",
       {},
       {Int64::Of(0), String::Of(""), String::Of(""), Int64::Of(0), String::Of(""),
        String::Of(""), Bool::Of(false), List<priceModel>::Of({})}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(same(productItemFrom(tc.in), tc.want));
  }
}

class CatalogProductsTest : public ::testing::Test {
 protected:
  using Driver = DataSourceDriver<catalogProductsDS, catalogProductsModel>;

  // A catalogue entry with the given id and kind, named "p" plus the id, with no prices.
  static json product(int64_t id, const std::string& kind) {
    return {{"id", id}, {"name", "p" + std::to_string(id)}, {"kind", kind},
            {"group", {{"id", 1}, {"name", "g"}}}, {"currency", "EUR"},
            {"prices", json::array()}, {"purchasable", true}};
  }

  Driver d;
};

// The kind filter matches exactly: "vps" finds 3 and 5 but not "VPS" or "vps ", "VPS" finds only
// 1, null and "" find all six in the pages' order, and an unknown kind finds none.
TEST_F(CatalogProductsTest, ListsEveryPageInOrderAndFiltersKindExactly) {
  struct Case {
    String kind;
    std::vector<int64_t> ids;
  };
  const std::vector<Case> cases = {
      {String::Null(), {3, 1, 2, 5, 4, 6}},
      {String::Of(""), {3, 1, 2, 5, 4, 6}},
      {String::Of("vps"), {3, 5}},
      {String::Of("VPS"), {1}},
      {String::Of("radio"), {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.kind.IsNull() ? "null" : "\"" + tc.kind.ValueString() + "\"");
    // Three pages are queued for each case's read.
    d.api.On("GET /v1/catalog/products",
             {page({product(3, "vps"), product(1, "VPS")}, 1, 3),
              page({product(2, "hosting"), product(5, "vps")}, 2, 3),
              page({product(4, ""), product(6, "vps ")}, 3, 3)});
    // Requests from earlier cases stay recorded, so only those after this count are checked.
    const size_t before = d.api.Requests().size();
    const auto resp = d.Read({.Kind = tc.kind});
    // On failure the first diagnostic's detail is printed; the list is assumed non-empty there.
    ASSERT_TRUE(resp.Diagnostics.empty()) << resp.Diagnostics[0].detail;
    const auto m = Driver::ModelOf(resp.State);
    EXPECT_TRUE(m.Kind == tc.kind);
    // A currency left out of the configuration stays null in the state.
    EXPECT_TRUE(m.Currency.IsNull());
    ASSERT_TRUE(m.Products.IsKnown());  // an empty list, never null
    std::vector<int64_t> ids;
    for (const productItem& p : m.Products.Elements()) ids.push_back(p.ID.ValueInt64());
    EXPECT_EQ(ids, tc.ids);

    // The whole catalogue is read and only the paging keys are sent.
    const auto requests = d.api.Requests();
    // Exactly three requests: every page is read even when the filter matches nothing, since the
    // kind is filtered after reading.
    ASSERT_EQ(requests.size() - before, 3u);
    for (size_t i = before; i < requests.size(); ++i) {
      // i - before + 1 gives the pages 1, 2 and 3 in order; no kind is sent, only the paging keys.
      EXPECT_EQ(queryOf(requests[i]),
                (Query{{"page", std::to_string(i - before + 1)}, {"per_page", "100"}}));
    }
  }
}

// The configured "usd" goes to the API as "USD" but is stored as "usd", while each item keeps the
// answer's own currency.
TEST_F(CatalogProductsTest, SendsTheCurrencyAndKeepsItAsConfigured) {
  json usd = product(1, "vps");
  usd["currency"] = "USD";
  d.api.On("GET /v1/catalog/products", {onePage(json::array({usd}))});
  auto resp = d.Read({.Currency = String::Of("usd")});
  ASSERT_TRUE(resp.Diagnostics.empty());
  auto m = Driver::ModelOf(resp.State);
  EXPECT_EQ(m.Currency, String::Of("usd"));
  EXPECT_EQ(m.Products.Elements().at(0).Currency, String::Of("USD"));
  EXPECT_EQ(queryOf(d.api.Requests().back()),
            (Query{{"currency", "USD"}, {"page", "1"}, {"per_page", "100"}}));

  // An empty currency is not sent at all, yet the state keeps it as "" rather than null.
  resp = d.Read({.Currency = String::Of("")});
  ASSERT_TRUE(resp.Diagnostics.empty());
  EXPECT_EQ(Driver::ModelOf(resp.State).Currency, String::Of(""));
  EXPECT_EQ(queryOf(d.api.Requests().back()).count("currency"), 0u);
}

// ---- valtorra_catalog_product ----

TEST(CatalogProduct, FillCatalogProductShowsAReasonOnlyWhenItHasText) {
  // A reason becomes null when absent or empty; any other text is kept as it is, even " " and even
  // on a purchasable product.
  struct Case {
    const char* name;
    bool purchasable;
    std::optional<std::string> reason;
    String want;
  };
  const std::vector<Case> cases = {
      {"no reason", true, std::nullopt, String::Null()},
      {"an empty reason", true, "", String::Null()},
      {"a reason", false, "Only in MyValtorra.", String::Of("Only in MyValtorra.")},
      {"a reason on a purchasable product", true, " ", String::Of(" ")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    catalogProductModel m;
    fillCatalogProduct(m, {.Purchasable = tc.purchasable, .NotPurchasableReason = tc.reason});
    EXPECT_EQ(m.Purchasable, Bool::Of(tc.purchasable));
    EXPECT_EQ(m.NotPurchasableReason, tc.want);
  }
}

class CatalogProductTest : public ::testing::Test {
 protected:
  using Driver = DataSourceDriver<catalogProductDS, catalogProductModel>;
  Driver d;
};

// The answer holds choices out of id order, one option without a default, one with a default of 0
// and no choices, and a one-time cycle without months or setup fee.
TEST_F(CatalogProductTest, ShowsCyclesOptionsAndChoicesInTheAPIsOrder) {
  const json detail = {
      {"id", 42},
      {"name", "VPS S"},
      {"kind", "vps"},
      {"group", {{"id", 1}, {"name", "Cloud VPS"}}},
      {"currency", "EUR"},
      {"billing_cycles",
       {{{"billing_cycle", "monthly"}, {"months", 1}, {"price", 4.99}, {"setup_fee", 0}},
        {{"billing_cycle", "onetime"}, {"price", 30}}}},
      {"config_options",
       {{{"id", 12},
         {"name", "Backups"},
         {"default_choice_id", 121},
         {"choices", {{{"id", 122}, {"name", "daily"}}, {{"id", 121}, {"name", "none"}}}}},
        {{"id", 10}, {"name", "OS"}, {"choices", {{{"id", 103}, {"name", "Alma"}}}}},
        {{"id", 11}, {"name", "Empty"}, {"default_choice_id", 0}, {"choices", json::array()}}}},
      {"accepts_domain", true},
      {"purchasable", true},
      {"not_purchasable_reason", nullptr}};
  d.api.On("GET /v1/catalog/products/42", {Data(detail)});

  auto resp = d.Read({.ID = Int64::Of(42)});
  ASSERT_TRUE(resp.Diagnostics.empty()) << resp.Diagnostics[0].detail;
  auto choice = [](int64_t id, const char* name) {
    return choiceItem{Int64::Of(id), String::Of(name)};
  };
  // The one-time cycle's months become null and its missing setup fee 0; both options without a
  // real default show 0.
  const catalogProductModel want{
      .ID = Int64::Of(42),
      .Currency = String::Null(),
      .Name = String::Of("VPS S"),
      .Kind = String::Of("vps"),
      .GroupName = String::Of("Cloud VPS"),
      .Purchasable = Bool::Of(true),
      .NotPurchasableReason = String::Null(),
      .BillingCycles = List<priceModel>::Of(
          {{String::Of("monthly"), Int64::Of(1), Float64::Of(4.99), Float64::Of(0)},
           {String::Of("onetime"), Int64::Null(), Float64::Of(30), Float64::Of(0)}}),
      .ConfigOptions = List<optionItem>::Of({
          {Int64::Of(12), String::Of("Backups"), Int64::Of(121),
           List<choiceItem>::Of({choice(122, "daily"), choice(121, "none")})},
          {Int64::Of(10), String::Of("OS"), Int64::Of(0),  // left out: 0, not null
           List<choiceItem>::Of({choice(103, "Alma")})},
          {Int64::Of(11), String::Of("Empty"), Int64::Of(0), List<choiceItem>::Of({})},
      }),
  };
  EXPECT_TRUE(same(Driver::ModelOf(resp.State), want));
  // With no currency the request has no query at all: a single product sends no paging keys.
  EXPECT_EQ(d.api.Requests().back().query, "");

  // The currency goes to the API and stays as configured, whatever the answer's.
  resp = d.Read({.ID = Int64::Of(42), .Currency = String::Of("GBP")});
  ASSERT_TRUE(resp.Diagnostics.empty());
  EXPECT_EQ(Driver::ModelOf(resp.State).Currency, String::Of("GBP"));
  // Only the currency is sent, as given, with no change of case.
  EXPECT_EQ(queryOf(d.api.Requests().back()), (Query{{"currency", "GBP"}}));
}

TEST_F(CatalogProductTest, AProductWithoutCyclesOrOptionsHasEmptyLists) {
  // The answer has no billing cycles or config options at all.
  d.api.On("GET /v1/catalog/products/5",
           {Data({{"id", 5}, {"name", "Dedicated AX41"}, {"purchasable", false},
                  {"not_purchasable_reason", "Order it in MyValtorra."}})});
  auto resp = d.Read({.ID = Int64::Of(5)});
  ASSERT_TRUE(resp.Diagnostics.empty());
  auto m = Driver::ModelOf(resp.State);
  // Missing lists in the answer become known empty lists, not null.
  EXPECT_TRUE(same(m.BillingCycles, List<priceModel>::Of({})));
  EXPECT_TRUE(same(m.ConfigOptions, List<optionItem>::Of({})));
  EXPECT_EQ(m.NotPurchasableReason, String::Of("Order it in MyValtorra."));
  EXPECT_EQ(m.Purchasable, Bool::Of(false));
}

// ---- valtorra_catalog_tlds ----

TEST(CatalogTLDs, TLDItemFromKeepsTheAPIsYearKeys) {
  // Year keys are kept as the API's text: "01" is not made "1", and a price of 0 is kept.
  struct Case {
    const char* name;
    client::TLD in;
    tldItem want;
  };
  // An answer with no prices gives empty maps, an empty currency and false flags, none of them
  // null.
  const std::vector<Case> cases = {
      {"prices by years, 0 included",
       {.Extension = ".com",
        .Currency = "EUR",
        .Register = {{"1", 11.9}, {"2", 23.8}, {"10", 0}},
        .Renew = {{"1", 12.9}},
        .Transfer = {{"01", 9}},
        .Features = {.DNSManagement = true, .EmailForwarding = true, .IDProtection = true,
                     .TransferCodeRequired = true}},
       {String::Of(".com"), String::Of("EUR"),
        Map<Float64>::Of({{"1", Float64::Of(11.9)}, {"2", Float64::Of(23.8)},
                          {"10", Float64::Of(0)}}),
        Map<Float64>::Of({{"1", Float64::Of(12.9)}}), Map<Float64>::Of({{"01", Float64::Of(9)}}),
        Bool::Of(true), Bool::Of(true)}},
      {"no prices: empty maps",
       {.Extension = ".io"},
       {String::Of(".io"), String::Of(""), Map<Float64>::Of({}), Map<Float64>::Of({}),
        Map<Float64>::Of({}), Bool::Of(false), Bool::Of(false)}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(same(tldItemFrom(tc.in), tc.want));
  }
}

class CatalogTLDsTest : public ::testing::Test {
 protected:
  using Driver = DataSourceDriver<catalogTLDsDS, catalogTLDsModel>;
  // An extension in EUR with a one-year register price of 10.
  static json tld(const std::string& extension) {
    return {{"extension", extension}, {"currency", "EUR"}, {"register", {{"1", 10}}}};
  }
  Driver d;
};

// A missing leading dot is added to what is sent; case and spaces are kept, and null or "" send no
// extension at all.
TEST_F(CatalogTLDsTest, AddsTheDotToTheFilterButKeepsTheConfiguredText) {
  d.api.On("GET /v1/catalog/tlds", {onePage(json::array({tld(".com")}))});
  struct Case {
    String extension;
    std::optional<std::string> sent;
  };
  const std::vector<Case> cases = {
      {String::Null(), std::nullopt},
      {String::Of(""), std::nullopt},
      {String::Of("com"), ".com"},
      {String::Of(".com"), ".com"},
      {String::Of("Co.UK"), ".Co.UK"},  // no change of case
      {String::Of(" de"), ". de"},      // nor trimming
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.extension.IsNull() ? "null" : "\"" + tc.extension.ValueString() + "\"");
    const auto resp = d.Read({.Extension = tc.extension, .Currency = String::Of("GBP")});
    ASSERT_TRUE(resp.Diagnostics.empty());
    const auto m = Driver::ModelOf(resp.State);
    EXPECT_EQ(m.Extension, tc.extension);
    EXPECT_EQ(m.Currency, String::Of("GBP"));
    // The currency goes with every request next to the paging keys.
    Query want{{"currency", "GBP"}, {"page", "1"}, {"per_page", "100"}};
    if (tc.sent) want["extension"] = *tc.sent;
    EXPECT_EQ(queryOf(d.api.Requests().back()), want);
  }
}

TEST_F(CatalogTLDsTest, SortsExtensionsBytewiseAcrossPages) {
  // Items from both pages are sorted together, not page by page.
  d.api.On("GET /v1/catalog/tlds",
           {page({tld(".net"), tld(".com"), tld(".co.uk")}, 1, 2),
            page({tld(".рф"), tld(".co"), tld(".DE")}, 2, 2)});
  const auto resp = d.Read({});
  ASSERT_TRUE(resp.Diagnostics.empty());
  // ".co" comes before ".co.uk" because a prefix sorts first, and ".DE" leads because 'D' is a
  // lower byte than 'c'.
  std::vector<std::string> order;
  const auto m = Driver::ModelOf(resp.State);
  for (const tldItem& t : m.TLDs.Elements()) order.push_back(t.Extension.ValueString());
  // "." before letters, capitals before small letters, multi-byte UTF-8 last.
  EXPECT_EQ(order, (std::vector<std::string>{".DE", ".co", ".co.uk", ".com", ".net", ".рф"}));
}

// An empty answer for the filter gives a known empty list, not null or an error.
TEST_F(CatalogTLDsTest, NoExtensionGivesAnEmptyList) {
  d.api.On("GET /v1/catalog/tlds", {onePage(json::array())});
  const auto resp = d.Read({.Extension = String::Of("zz")});
  ASSERT_TRUE(resp.Diagnostics.empty());
  EXPECT_TRUE(same(Driver::ModelOf(resp.State).TLDs, List<tldItem>::Of({})));
}

// ---- valtorra_domain_availability ----

TEST(DomainAvailability, FillAvailability) {
  // OneYearPrice holds register, renew and transfer; a price not given stays null while a given 0
  // is kept, and PortalOnly is stored as PanelOnly.
  struct Case {
    const char* name;
    client::Availability in;
    availabilityModel want;
  };
  const std::vector<Case> cases = {
      {"available with prices",
       {.Domain = "fresh.com", .Extension = ".com", .Status = "available", .Available = true,
        .OneYearPrice = {11.9, 12.9, 9.9}, .Currency = "EUR"},
       {.Available = Bool::Of(true), .Status = String::Of("available"),
        .Extension = String::Of(".com"), .Currency = String::Of("EUR"),
        .RegisterPrice = Float64::Of(11.9), .RenewPrice = Float64::Of(12.9),
        .TransferPrice = Float64::Of(9.9), .PanelOnly = Bool::Of(false)}},
      {"no prices",
       {.Extension = ".zz", .Status = "unknown"},
       {.Available = Bool::Of(false), .Status = String::Of("unknown"),
        .Extension = String::Of(".zz"), .Currency = String::Of(""),
        .RegisterPrice = Float64::Null(), .RenewPrice = Float64::Null(),
        .TransferPrice = Float64::Null(), .PanelOnly = Bool::Of(false)}},
      {"only a register price of 0",
       {.Status = "available", .Available = true, .OneYearPrice = {.Register = 0.0}},
       {.Available = Bool::Of(true), .Status = String::Of("available"),
        .Extension = String::Of(""), .Currency = String::Of(""),
        .RegisterPrice = Float64::Of(0), .RenewPrice = Float64::Null(),
        .TransferPrice = Float64::Null(), .PanelOnly = Bool::Of(false)}},
      {"registered, in the portal only",
       {.Status = "registered", .Available = false, .PortalOnly = true},
       {.Available = Bool::Of(false), .Status = String::Of("registered"),
        .Extension = String::Of(""), .Currency = String::Of(""),
        .RegisterPrice = Float64::Null(), .RenewPrice = Float64::Null(),
        .TransferPrice = Float64::Null(), .PanelOnly = Bool::Of(true)}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The domain is set beforehand so the test can show fillAvailability leaves it alone.
    availabilityModel m{.Domain = String::Of("As Configured")};
    fillAvailability(m, tc.in);
    availabilityModel want = tc.want;
    want.Domain = String::Of("As Configured");  // never the answer's name
    EXPECT_TRUE(same(m, want));
  }
}

class DomainAvailabilityTest : public ::testing::Test {
 protected:
  using Driver = DataSourceDriver<availabilityDS, availabilityModel>;
  // A 429 whose Retry-After gives the seconds to wait.
  static Reply rateLimited(int seconds) {
    return Fail(429, {{"code", "rate_limited"}, {"message", "Too many."}},
                {{"Retry-After", std::to_string(seconds)}});
  }
  // The JSON renew price is null and the register price is 0, to show null and zero kept apart.
  const json answer = {{"domain", "example.com"}, {"extension", ".com"},
                       {"status", "registered"},  {"available", false},
                       {"currency", "EUR"},       {"portal_only", false},
                       {"one_year_price", {{"register", 0}, {"renew", nullptr}}}};
  Driver d;
};

// The name is trimmed and lowercased before it is sent, but the state keeps the text exactly as
// configured.
TEST_F(DomainAvailabilityTest, SendsTheTrimmedLowerCaseNameAndKeepsTheConfiguredText) {
  d.api.On("GET /v1/domains/availability", {Data(answer)});
  const auto resp = d.Read({.Domain = String::Of(" \tExample.COM \n")});
  ASSERT_TRUE(resp.Diagnostics.empty());
  const auto m = Driver::ModelOf(resp.State);
  // The raw configured text, tab and newline included, is what the state holds.
  EXPECT_EQ(m.Domain, String::Of(" \tExample.COM \n"));
  EXPECT_EQ(m.Status, String::Of("registered"));
  EXPECT_EQ(m.RegisterPrice, Float64::Of(0));
  EXPECT_TRUE(m.RenewPrice.IsNull());
  EXPECT_EQ(queryOf(d.api.Requests().back()), (Query{{"domain", "example.com"}}));
}

// Two rate limits and then an answer: the read waits exactly each Retry-After in turn, on the fake
// clock, and succeeds on the third request.
TEST_F(DomainAvailabilityTest, RidesOutTheRateLimitAsTheAPIAsks) {
  d.api.On("GET /v1/domains/availability", {rateLimited(20), rateLimited(35), Data(answer)});
  const auto resp = d.Read({.Domain = String::Of("example.com")});
  ASSERT_TRUE(resp.Diagnostics.empty()) << resp.Diagnostics[0].detail;
  EXPECT_EQ(Driver::ModelOf(resp.State).Status, String::Of("registered"));
  // The sleeps are the recorded ones of the fake clock, so the test takes no real time.
  EXPECT_EQ(d.clock.Sleeps(), (std::vector<common::Duration>{std::chrono::seconds(20),
                                                              std::chrono::seconds(35)}));
  EXPECT_EQ(d.api.Requests().size(), 3u);
}

// Every try meets the 7-second limit, so the read runs out of retries and fails.
TEST_F(DomainAvailabilityTest, FailsWhenTheLimitOutlastsTheRetries) {
  d.api.On("GET /v1/domains/availability", {rateLimited(7)});
  const availabilityModel config{.Domain = String::Of("example.com")};
  const auto resp = d.Read(config);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Could not check the domain");
  // The detail says how long the API asked to wait.
  EXPECT_NE(resp.Diagnostics[0].detail.find("too many requests, the API asked to wait 7 seconds"),
            std::string::npos)
      << resp.Diagnostics[0].detail;
  // A read that gave up stores nothing: the state is the configuration.
  EXPECT_EQ(resp.State.Raw(), tfplugin::ToValue(config));
  EXPECT_EQ(d.api.Requests().size(), 5u);  // the first try and four retries
}

// ---- valtorra_servers ----

TEST(Servers, ServerItemFrom) {
  // The numeric ID becomes its decimal text; Location is set but has no place in the six fields of
  // the item.
  const client::Server full{.ID = 12345, .Name = "web-1", .Status = "active",
                            .Product = "VPS S", .IP = "203.0.113.10", .PowerState = "running",
                            .Location = "Frankfurt"};
  EXPECT_TRUE(same(serverItemFrom(full),
                   serverItem{String::Of("12345"), String::Of("web-1"), String::Of("active"),
                              String::Of("VPS S"), String::Of("203.0.113.10"),
                              String::Of("running")}));
  EXPECT_TRUE(same(serverItemFrom({.ID = 7}),  // empty texts stay known
                   serverItem{String::Of("7"), String::Of(""), String::Of(""), String::Of(""),
                              String::Of(""), String::Of("")}));
}

class ServersTest : public ::testing::Test {
 protected:
  using Driver = DataSourceDriver<serversDS, serversModel>;
  // Servers with the given ids, named "s" plus the id, in the given order.
  static json servers(std::vector<int64_t> ids) {
    json data = json::array();
    for (int64_t id : ids) data.push_back({{"id", id}, {"name", "s" + std::to_string(id)}});
    return data;
  }
  Driver d;
};

// Ids arrive out of order across three pages and must stay in the API's order, not sorted.
TEST_F(ServersTest, ListsEveryPageInTheAPIsOrder) {
  d.api.On("GET /v1/servers", {page(servers({12345, 9}), 1, 3), page(servers({7, 5}), 2, 3),
                               page(servers({3, 1}), 3, 3)});
  const auto resp = d.Read({});
  ASSERT_TRUE(resp.Diagnostics.empty());
  const auto m = Driver::ModelOf(resp.State);
  EXPECT_TRUE(m.Status.IsNull());
  std::vector<std::string> ids;
  for (const serverItem& s : m.Servers.Elements()) ids.push_back(s.ID.ValueString());
  EXPECT_EQ(ids, (std::vector<std::string>{"12345", "9", "7", "5", "3", "1"}));
  // A null status filter is never sent, on any page.
  for (const Recorded& r : d.api.Requests()) EXPECT_EQ(queryOf(r).count("status"), 0u);
}

// Any status is sent as given, even one the API may not know; "" is not sent but is kept as "" in
// the state.
TEST_F(ServersTest, SendsTheStatusFilterAsGiven) {
  d.api.On("GET /v1/servers", {onePage(json::array())});
  for (const char* status : {"suspended", "weird", ""}) {
    SCOPED_TRACE(status);
    const auto resp = d.Read({.Status = String::Of(status)});
    ASSERT_TRUE(resp.Diagnostics.empty());
    const auto m = Driver::ModelOf(resp.State);
    EXPECT_EQ(m.Status, String::Of(status));
    EXPECT_TRUE(same(m.Servers, List<serverItem>::Of({})));  // empty, never null
    const auto q = queryOf(d.api.Requests().back());
    // Tests the first character, so this branch is the empty string case.
    if (*status == '\0') {
      EXPECT_EQ(q.count("status"), 0u);
    } else {
      EXPECT_EQ(q.at("status"), status);
    }
  }
}

// ---- valtorra_dns_records ----

TEST(DNSRecords, DNSRecordItemFromKeepsTheAPIsSpelling) {
  // The API's spelling is kept: the name's final dot and the quotes around the TXT value.
  EXPECT_TRUE(same(dnsRecordItemFrom({.ID = "a1", .Name = "example.com.", .Type = "TXT",
                                      .Value = "\"v=spf1 -all\"", .TTL = 300, .Priority = 0,
                                      .ReadOnly = false}),
                   dnsRecordItem{String::Of("a1"), String::Of("example.com."), String::Of("TXT"),
                                 String::Of("\"v=spf1 -all\""), Int64::Of(300), Int64::Of(0),
                                 Bool::Of(false)}));
  // A read-only record keeps its flag, so it can be told apart from records the user can change.
  EXPECT_TRUE(same(dnsRecordItemFrom({.ID = "ns1", .Name = "example.com.", .Type = "NS",
                                      .Value = "ns1.valtorra.net.", .TTL = 86400, .Priority = 0,
                                      .ReadOnly = true}),
                   dnsRecordItem{String::Of("ns1"), String::Of("example.com."), String::Of("NS"),
                                 String::Of("ns1.valtorra.net."), Int64::Of(86400), Int64::Of(0),
                                 Bool::Of(true)}));
}

class DNSRecordsTest : public ::testing::Test {
 protected:
  using Driver = DataSourceDriver<dnsRecordsDS, dnsRecordsModel>;
  // A record with value "x", TTL 14400 and priority 0.
  static json rec(const char* id, const char* name, const char* type, bool readOnly = false) {
    return {{"id", id},     {"name", name}, {"type", type},          {"value", "x"},
            {"ttl", 14400}, {"priority", 0}, {"read_only", readOnly}};
  }
  // As the API writes a zone: names in full with a final dot, the SOA and NS read-only.
  static json zone() {
    return json::array({rec("soa1", "example.com.", "SOA", true),
                        rec("ns1", "example.com.", "NS", true), rec("www1", "www.example.com.", "A"),
                        rec("www2", "www.example.com.", "AAAA"),
                        rec("mx1", "example.com.", "MX"),
                        rec("acme", "_acme-challenge.www.example.com.", "TXT"),
                        rec("sub", "www.sub.example.com.", "A")});
  }
  // Record ids in the state's order, which the cases compare with the zone's order.
  static std::vector<std::string> ids(const dnsRecordsModel& m) {
    std::vector<std::string> out;
    for (const dnsRecordItem& r : m.Records.Elements()) out.push_back(r.ID.ValueString());
    return out;
  }
  Driver d;
};

TEST_F(DNSRecordsTest, FiltersByNameAndTypeInTheUsersSpellingOrTheAPIs) {
  d.api.On("GET /v1/domains/example.com/dns", {Data(zone())});
  struct Case {
    std::optional<std::string> name, type;
    std::vector<std::string> ids;
  };
  using V = std::vector<std::string>;
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"soa1", "ns1", "www1", "www2", "mx1", "acme", "sub"}},
      {"www", std::nullopt, {"www1", "www2"}},
      {"WWW.Example.com.", std::nullopt, {"www1", "www2"}},
      {"www.example.com", "aaaa", {"www2"}},
      {"@", std::nullopt, {"soa1", "ns1", "mx1"}},
      {"Example.COM", "mx", {"mx1"}},
      {std::nullopt, "A", {"www1", "sub"}},
      {"_acme-challenge.www", "TXT", {"acme"}},
      {"www.sub", std::nullopt, {"sub"}},
      {"sub", std::nullopt, V{}},
      {"ftp", std::nullopt, V{}},
      {std::nullopt, "CAA", V{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("(no name)") + " " + c.type.value_or("(no type)"));
    // The domain is configured as "Example.COM", yet the zone is read from the lowercased path.
    const dnsRecordsModel config{
        .Domain = String::Of("Example.COM"),
        .Name = c.name ? String::Of(*c.name) : String::Null(),
        .Type = c.type ? String::Of(*c.type) : String::Null()};
    const auto resp = d.Read(config);
    ASSERT_TRUE(resp.Diagnostics.empty()) << resp.Diagnostics[0].detail;
    const dnsRecordsModel m = Driver::ModelOf(resp.State);
    EXPECT_EQ(ids(m), c.ids);
    // A filter that matches nothing still gives a known empty list.
    EXPECT_FALSE(m.Records.IsNull());  // empty, never null
    // The configuration's own text stays.
    EXPECT_EQ(m.Domain, config.Domain);
    EXPECT_EQ(m.Name, config.Name);
    EXPECT_EQ(m.Type, config.Type);
  }
  // One listing: the client keeps a zone it read until something writes to it.
  EXPECT_EQ(d.api.Calls(), std::vector<std::string>{"GET /v1/domains/example.com/dns"});
}

}  // namespace
}  // namespace provider
