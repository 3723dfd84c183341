// The prices a plan shows before anything is spent, and what the apply records.
#include "internal/provider/prices.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/provider/resource_domain.h"
#include "internal/provider/resource_vps.h"
#include "tests/unit/provider/driver.h"

namespace provider {
namespace {

using nlohmann::json;
using testing::Data;
using testing::Fail;
using testing::Reply;
using testing::ResourceDriver;
using tfplugin::Bool;
using tfplugin::Float64;
using tfplugin::Int64;
using tfplugin::Severity;
using tfplugin::String;

// Builds one catalogue price entry in the shape the API sends; the setup fee defaults to 0, so in
// productJSON only the annual cycle and the annual daily-backups price carry one.
json price(const std::string& cycle, int64_t months, double amount, double setup = 0) {
  return {{"billing_cycle", cycle}, {"months", months}, {"price", amount}, {"setup_fee", setup}};
}

// Product 1 as the catalogue gives it: two cycles, a free option and one with a price.
json productJSON(const std::string& kind = "vps", bool purchasable = true) {
  // The two arguments produce the refusals tested below. A kind other than vps is one. Purchasable
  // false is the other, and it also fills not_purchasable_reason with the text the refusal detail
  // quotes. Backups default to choice 121, whose prices are all 0, so the default plan adds
  // nothing for that option.
  return {{"id", 1},
          {"name", "VPS S"},
          {"kind", kind},
          {"currency", "EUR"},
          {"billing_cycles", {price("monthly", 1, 5.99), price("annually", 12, 64.69, 10)}},
          {"config_options",
           {{{"id", 10},
             {"name", "Operating system"},
             {"default_choice_id", 101},
             {"choices",
              {{{"id", 101}, {"name", "Debian 12"}, {"prices", json::array()}},
               {{"id", 102},
                {"name", "Windows"},
                {"prices", {price("monthly", 1, 9.0), price("annually", 12, 108.0)}}}}}},
            {{"id", 12},
             {"name", "Backups"},
             {"default_choice_id", 121},
             {"choices",
              {{{"id", 121},
                {"name", "No backups"},
                {"prices", {price("monthly", 1, 0), price("annually", 12, 0)}}},
               {{"id", 122},
                {"name", "Daily backups"},
                {"prices", {price("monthly", 1, 1.5), price("annually", 12, 18.0, 2.5)}}}}}}}},
          {"purchasable", purchasable},
          {"not_purchasable_reason", purchasable ? json(nullptr) : json("Order it in MyValtorra.")}};
}

// The same product built directly as client structs, so purchaseAmount is tested without any JSON
// decoding. It is not identical to productJSON: Windows has only a monthly price here, and option
// 12's default choice id is 0.
client::ProductDetail product() {
  client::ProductDetail p;
  p.ID = 1;
  p.Name = "VPS S";
  p.BillingCycles = {{"monthly", 1, 5.99, 0}, {"annually", 12, 64.69, 10}};
  // Each option is id, name, default choice id and choices; Debian 12 and No backups list no
  // prices, so choosing them adds nothing to the total.
  p.ConfigOptions = {
      {10, "Operating system", 101, {{101, "Debian 12", {}}, {102, "Windows", {{"monthly", 1, 9.0, 0}}}}},
      {12, "Backups", 0, {{121, "No backups", {}}, {122, "Daily backups", {{"monthly", 1, 1.5, 0}, {"annually", 12, 18.0, 2.5}}}}},
  };
  return p;
}

// Worked totals. Monthly alone is 5.99. Daily backups add 1.5, giving 7.49. Windows adds 9.0 more,
// giving 16.49. Annually is 64.69 plus the cycle's setup fee of 10, plus 18.0 and that choice's
// setup fee of 2.5, giving 95.19.
TEST(PurchaseAmount, CyclePlusSetupPlusChosenOptions) {
  struct Case {
    std::string cycle;
    // Keys are option ids written as strings and values are the chosen choice ids, the same shape
    // config_options has in the model.
    std::map<std::string, int64_t> options;
    double want;
  } cases[] = {
      {"monthly", {}, 5.99},                         // defaults, and a first choice, cost nothing
      {"monthly", {{"12", 122}}, 7.49},              // the VPS S with daily backups
      {"monthly", {{"10", 102}, {"12", 122}}, 16.49},
      {"annually", {{"12", 122}}, 95.19},            // setup fees of the cycle and of the choice
  };
  for (const auto& c : cases) {
    auto got = purchaseAmount(product(), c.cycle, c.options);
    // ASSERT ends the case before *got is read when an error came back, and shows the error text
    // instead.
    ASSERT_TRUE(got.has_value()) << c.cycle << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.cycle;
  }
}

// Each refusal carries the path of the attribute it belongs to: an unsold cycle points at
// billing_cycle, an unknown option or an unknown choice at the config_options entry keyed by the
// option id. The cycle message lists the cycles the product does have.
TEST(PurchaseAmount, WhatTheAPIWouldRefuse) {
  struct Case {
    std::string cycle;
    std::map<std::string, int64_t> options;
    std::string said;
    tfplugin::Path path;
  } cases[] = {
      {"weekly", {}, "Product 1 (VPS S) is not sold with the billing cycle weekly; its cycles are: "
                     "monthly, annually.", tfplugin::Path("billing_cycle")},
      {"monthly", {{"99", 1}}, "Product 1 (VPS S) has no option 99.",
       tfplugin::Path("config_options").AtMapKey("99")},
      {"monthly", {{"12", 7}}, "Option 12 (Backups) of Product 1 (VPS S) has no choice 7.",
       tfplugin::Path("config_options").AtMapKey("12")},
  };
  for (const auto& c : cases) {
    auto got = purchaseAmount(product(), c.cycle, c.options);
    ASSERT_FALSE(got.has_value()) << c.said;
    EXPECT_EQ(got.error().text, c.said);
    EXPECT_EQ(got.error().path, c.path) << c.said;
  }
}

// Register maps a year count, written as a string, to its price; a year count or an extension that
// is not listed gives nullopt rather than a price.
TEST(RegistrationAmount, ByExtensionAndYears) {
  std::vector<client::TLD> tlds(2);
  tlds[0].Extension = ".net";
  tlds[0].Register = {{"1", 13.99}};
  tlds[1].Extension = ".com";
  tlds[1].Register = {{"1", 11.99}, {"2", 25.98}};
  EXPECT_EQ(registrationAmount(tlds, ".com", 2), 25.98);
  EXPECT_EQ(registrationAmount(tlds, ".net", 1), 13.99);
  EXPECT_EQ(registrationAmount(tlds, ".com", 3), std::nullopt);
  EXPECT_EQ(registrationAmount(tlds, ".org", 1), std::nullopt);
  // extensionsOf gives every suffix that follows a dot, longest first, never the whole name; a
  // name without a dot gives none, so nothing can be priced for it.
  EXPECT_EQ(extensionsOf("www.example.com"), (std::vector<std::string>{".example.com", ".com"}));
  EXPECT_EQ(extensionsOf("shop.co.uk"), (std::vector<std::string>{".co.uk", ".uk"}));
  EXPECT_TRUE(extensionsOf("localhost").empty());
}

// ---- valtorra_vps ----

vpsModel createPlan() {
  // A create plan for product 1, monthly, with option 12 set to daily backups, so the expected
  // plan price is 5.99 + 1.5 = 7.49; every value decided only by the apply is left unknown.
  vpsModel m;
  m.ID = String::Unknown();
  m.ServerID = Int64::Unknown();
  m.ProductID = Int64::Of(1);
  m.BillingCycle = String::Of("monthly");
  m.ConfigOptions = tfplugin::Map<Int64>::From(std::map<std::string, int64_t>{{"12", 122}});
  m.WaitMinutes = Int64::Of(30);
  m.PurchasePrice = Float64::Unknown();
  m.PurchaseCurrency = String::Unknown();
  m.AmountCharged = Float64::Unknown();
  m.Simulated = Bool::Unknown();
  // The facts a new server's plan leaves to the apply.
  for (String* v : {&m.Name, &m.Status, &m.Product, &m.IP, &m.OperatingSystem, &m.Location,
                    &m.NextDueDate})
    *v = String::Unknown();
  for (Int64* v : {&m.VCPU, &m.RAMGB, &m.DiskGB, &m.OrderID, &m.InvoiceID}) *v = Int64::Unknown();
  m.AdditionalIPs = tfplugin::List<String>::Unknown();
  return m;
}

// Decodes the plan carried back by a ModifyPlan response into the model, so single fields can be
// compared.
vpsModel planned(const tfplugin::ModifyPlanResponse& resp) {
  return ResourceDriver<vpsResource, vpsModel>::ModelOf(resp.Plan);
}

// Prefixes each summary with its severity, so one vector comparison checks the count, the order
// and the kind of every diagnostic at once.
std::vector<std::string> summaries(const tfplugin::Diagnostics& diags) {
  std::vector<std::string> out;
  for (const auto& d : diags)
    out.push_back((d.severity == Severity::Error ? "error: " : "warning: ") + d.summary);
  return out;
}

// Product 1 is read once, and both the planned price of 7.49 and the currency EUR come from that
// one catalogue answer.
TEST(VPSPlanPrice, OneCatalogueReadGivesPriceAndCurrency) {
  ResourceDriver<vpsResource, vpsModel> d;
  d.api.On("GET /v1/catalog/products/1", {Data(productJSON())});
  auto resp = d.ModifyPlan(createPlan());
  EXPECT_TRUE(resp.Diagnostics.empty());
  EXPECT_EQ(planned(resp).PurchasePrice, Float64::Of(7.49));
  EXPECT_EQ(planned(resp).PurchaseCurrency, String::Of("EUR"));
  // Exactly one request: neither the price nor the currency needs a second read.
  EXPECT_EQ(d.api.Calls(), std::vector<std::string>{"GET /v1/catalog/products/1"});
  EXPECT_TRUE(d.api.Requests()[0].query.empty());  // the account's currency: what is charged
}

// Both refusals are plan errors on product_id, raised before anything is bought; for a product not
// sold through the API the detail ends with the catalogue's not_purchasable_reason.
TEST(VPSPlanPrice, ProductsValtorraVPSCannotBuyAreRefused) {
  struct Case {
    json product;
    std::string summary, detail;
  } cases[] = {
      {productJSON("hosting"), "Not a VPS product",
       "Product 1 (VPS S) is of kind hosting: valtorra_vps buys only products of kind vps, so "
       "nothing was bought. Pick one with the valtorra_catalog_products data source and kind = "
       "\"vps\"."},
      {productJSON("vps", false), "Product not sold through the API",
       "Product 1 (VPS S) cannot be bought through the API, so nothing was bought: Order it in "
       "MyValtorra."},
  };
  for (const auto& c : cases) {
    ResourceDriver<vpsResource, vpsModel> d;
    d.api.On("GET /v1/catalog/products/1", {Data(c.product)});
    auto resp = d.ModifyPlan(createPlan());
    ASSERT_EQ(resp.Diagnostics.size(), 1u) << c.summary;
    EXPECT_EQ(resp.Diagnostics[0].severity, Severity::Error);
    EXPECT_EQ(resp.Diagnostics[0].summary, c.summary);
    EXPECT_EQ(resp.Diagnostics[0].detail, c.detail);
    EXPECT_EQ(resp.Diagnostics[0].path, tfplugin::Path("product_id"));
  }
}

// Each case leaves the price unknown with one warning. Without catalog:read no request is made at
// all. A failed read is made once. With a promo code the product is read, but the discount cannot
// be priced at plan.
TEST(VPSPlanPrice, UnknownWithAWarningWhenTheCatalogueCannotTell) {
  struct Case {
    std::string name;
    std::vector<std::string> permissions;
    Reply answer;
    std::string promo;
    std::vector<std::string> calls;
    std::string said;
  } cases[] = {
      {"no catalog:read", {"vps:read", "vps:write"}, Data(productJSON()), "", {},
       "The API key lacks the permission catalog:read"},
      {"read fails", testing::AllPermissions(),
       Fail(500, {{"code", "internal_error"}, {"message", "it broke"}}), "",
       {"GET /v1/catalog/products/1"}, "The price of product 1 could not be read"},
      {"promo code", testing::AllPermissions(), Data(productJSON()), "WELCOME10",
       {"GET /v1/catalog/products/1"}, "The discount of a promo code is known only"},
  };
  for (const auto& c : cases) {
    ResourceDriver<vpsResource, vpsModel> d;
    // No retries, so the failing read appears as a single call in the expected call list.
    d.c->MaxRetries = 0;
    // The permissions are set on the client's cached token; the first case leaves out
    // catalog:read.
    d.c->Token->Permissions = c.permissions;
    d.api.On("GET /v1/catalog/products/1", {c.answer});
    vpsModel plan = createPlan();
    // Only the promo case sets a code; the other plans keep PromoCode as createPlan left it.
    if (!c.promo.empty()) plan.PromoCode = String::Of(c.promo);
    auto resp = d.ModifyPlan(plan);
    EXPECT_EQ(summaries(resp.Diagnostics),
              std::vector<std::string>{"warning: Price not known at plan"})
        << c.name;
    // Guarded so that a missing diagnostic fails the comparison above instead of indexing an empty
    // list.
    if (!resp.Diagnostics.empty()) {
      EXPECT_NE(resp.Diagnostics[0].detail.find(c.said), std::string::npos)
          << c.name << ": " << resp.Diagnostics[0].detail;
    }
    EXPECT_TRUE(planned(resp).PurchasePrice.IsUnknown()) << c.name;
    EXPECT_EQ(d.api.Calls(), c.calls) << c.name;
  }
}

// One driver serves all three plans, so the final empty call list shows that none of them reached
// the API.
TEST(VPSPlanPrice, NoCatalogueReadUnlessSomethingIsBought) {
  ResourceDriver<vpsResource, vpsModel> d;
  // An adoption costs nothing.
  vpsModel adopt = createPlan();
  // An adoption names an existing server and no product, cycle or options; the plan prices it at 0
  // and leaves the currency null.
  adopt.ServerID = Int64::Of(77);
  adopt.ProductID = Int64::Null();
  adopt.BillingCycle = String::Null();
  adopt.ConfigOptions = tfplugin::Map<Int64>::Null();
  auto resp = d.ModifyPlan(adopt);
  EXPECT_TRUE(resp.Diagnostics.empty());
  EXPECT_EQ(planned(resp).PurchasePrice, Float64::Of(0));
  EXPECT_TRUE(planned(resp).PurchaseCurrency.IsNull());

  // A product known only at apply leaves the price to the apply.
  vpsModel later = createPlan();
  // With the product id unknown, the price cannot be worked out at plan time and stays unknown.
  later.ProductID = Int64::Unknown();
  EXPECT_TRUE(planned(d.ModifyPlan(later)).PurchasePrice.IsUnknown());

  // An update keeps what was charged, whatever else changes; an older state's null stays.
  for (const Float64& held : {Float64::Of(7.49), Float64::Null()}) {
    vpsModel prior = createPlan();
    prior.PurchasePrice = held;
    prior.PurchaseCurrency = held.IsNull() ? String::Null() : String::Of("EUR");
    vpsModel update = createPlan();
    update.PowerState = String::Of("stopped");
    resp = d.ModifyPlan(update, &prior);
    EXPECT_TRUE(resp.Diagnostics.empty());
    EXPECT_EQ(planned(resp).PurchasePrice, held);
    EXPECT_EQ(planned(resp).PurchaseCurrency, prior.PurchaseCurrency);
  }
  EXPECT_TRUE(d.api.Calls().empty());
}

TEST(VPSPlanPrice, ApplyRecordsWhatWasCharged) {
  ResourceDriver<vpsResource, vpsModel> d;
  // The purchase answer's amount of 7.49 becomes AmountCharged, and its service_id 77 is the
  // server the following scripted reads describe.
  d.api.On("POST /v1/services/purchase",
           {Data({{"order_id", 9}, {"invoice_id", 10}, {"service_id", 77}, {"amount", 7.49},
                  {"currency", "EUR"}})});
  d.api.On("GET /v1/servers/77",
           {Data({{"id", 77}, {"status", "active"}, {"power_state", "running"}})});
  d.api.On("GET /v1/servers/77/timezone", {Data({{"timezone", "UTC"}})});
  vpsModel plan = createPlan();
  plan.PurchasePrice = Float64::Of(7.49);
  plan.PurchaseCurrency = String::Of("EUR");
  plan.PowerState = String::Unknown();
  plan.Timezone = String::Unknown();
  auto resp = d.Create(plan);
  EXPECT_TRUE(resp.Diagnostics.empty());
  vpsModel m = d.ModelOf(resp.State);
  // The planned price and currency pass into the state unchanged, next to the amount the purchase
  // reported.
  EXPECT_EQ(m.PurchasePrice, Float64::Of(7.49));
  EXPECT_EQ(m.PurchaseCurrency, String::Of("EUR"));
  EXPECT_EQ(m.AmountCharged, Float64::Of(7.49));

  // A refresh keeps it; an imported server (no order) shows 0.
  auto read = d.Read(m);
  EXPECT_EQ(d.ModelOf(read.State).PurchasePrice, Float64::Of(7.49));
  // A server with no order id and no recorded price reads back at 0, the same as an adoption.
  vpsModel imported = m;
  imported.OrderID = Int64::Null();
  imported.PurchasePrice = Float64::Null();
  imported.PurchaseCurrency = String::Null();
  EXPECT_EQ(d.ModelOf(d.Read(imported).State).PurchasePrice, Float64::Of(0));
  // This one keeps its order id, so its null price is not turned into 0: what was paid for it is
  // not known.
  vpsModel older = m;  // bought by a provider that did not record it
  older.PurchasePrice = Float64::Null();
  EXPECT_TRUE(d.ModelOf(d.Read(older).State).PurchasePrice.IsNull());
}

// ---- valtorra_domain ----

domainModel domainPlan(int64_t years = 2) {
  // A registration of new-site.com for `years` years, with the price left for the plan to fill in.
  domainModel m;
  m.Domain = String::Of("new-site.com");
  m.Years = Int64::Of(years);
  m.WaitMinutes = Int64::Of(15);
  m.RegistrationPrice = Float64::Unknown();
  return m;
}

// Used both to script the reply and to compare call lists; the query string is not part of the
// route.
constexpr const char* kAvailability = "GET /v1/domains/availability";

// available is true only for the status "available"; portal_only drives the separate refusal
// tested below.
json availability(const std::string& status, bool portalOnly = false) {
  return {{"domain", "new-site.com"}, {"status", status}, {"available", status == "available"},
          {"portal_only", portalOnly}};
}

// .com is sold for 1 or 2 years only, so a 3-year plan finds no price.
json tldJSON() {
  return json::array({{{"extension", ".com"},
                       {"currency", "EUR"},
                       {"register", {{"1", 11.99}, {"2", 25.98}}}}});
}

// A domain that reads as 404 is a registration: its availability and the .com prices are read, and
// 2 years cost 25.98. A domain that exists is an adoption, priced at 0 after one read. A missing
// 3-year price, a promo code or an unreadable domain each leave the price unknown with a warning.
// The promo case stops before the catalogue read.
TEST(DomainPlanPrice, RegistrationOrAdoption) {
  struct Case {
    std::string name;
    Reply domain;
    int64_t years;
    std::string promo;
    Float64 want;
    std::vector<std::string> calls;
    std::vector<std::string> said;
  } cases[] = {
      {"registration for 2 years", Fail(404, {{"code", "not_found"}, {"message", "no"}}), 2, "",
       Float64::Of(25.98),
       {"GET /v1/domains/new-site.com", kAvailability, "GET /v1/catalog/tlds"}, {}},
      {"adoption", Data({{"id", 5}, {"domain", "new-site.com"}}), 2, "", Float64::Of(0),
       {"GET /v1/domains/new-site.com"}, {}},
      {"years not sold", Fail(404, {{"code", "not_found"}, {"message", "no"}}), 3, "",
       Float64::Unknown(), {"GET /v1/domains/new-site.com", kAvailability, "GET /v1/catalog/tlds"},
       {"warning: Price not known at plan"}},
      {"promo code", Fail(404, {{"code", "not_found"}, {"message", "no"}}), 2, "WELCOME10",
       Float64::Unknown(), {"GET /v1/domains/new-site.com", kAvailability},
       {"warning: Price not known at plan"}},
      {"domain unreadable", Fail(403, {{"code", "forbidden"}, {"message", "no"}}), 2, "",
       Float64::Unknown(), {"GET /v1/domains/new-site.com"},
       {"warning: Price not known at plan"}},
  };
  for (const auto& c : cases) {
    ResourceDriver<domainResource, domainModel> d;
    d.api.On("GET /v1/domains/new-site.com", {c.domain});
    d.api.On(kAvailability, {Data(availability("available"))});
    d.api.On("GET /v1/catalog/tlds", {Data(tldJSON())});
    domainModel plan = domainPlan(c.years);
    if (!c.promo.empty()) plan.PromoCode = String::Of(c.promo);
    auto resp = d.ModifyPlan(plan);
    EXPECT_EQ(summaries(resp.Diagnostics), c.said) << c.name;
    EXPECT_EQ(d.ModelOf(resp.Plan).RegistrationPrice, c.want) << c.name;
    EXPECT_EQ(d.api.Calls(), c.calls) << c.name;
  }
}

// A name is sold under the longest extension on sale: shop.co.uk as .co.uk, not .uk.
TEST(DomainPlanPrice, TheLongestExtensionOnSalePricesTheName) {
  // A catalogue answer listing one extension that has only a 1-year price.
  auto tld = [](const char* extension, double price) {
    return json::array(
        {{{"extension", extension}, {"currency", "EUR"}, {"register", {{"1", price}}}}});
  };
  struct Case {
    const char* name;
    // Replies to successive catalogue reads, in order: the first answers the .co.uk query, the
    // second the .uk query.
    std::vector<Reply> tlds;
    Float64 want;
    std::vector<std::string> asked;
  } cases[] = {
      {"sold as .co.uk", {Data(tld(".co.uk", 8.99))}, Float64::Of(8.99), {".co.uk"}},
      {"sold only as .uk", {Data(json::array()), Data(tld(".uk", 6.49))}, Float64::Of(6.49),
       {".co.uk", ".uk"}},
      {"not sold", {Data(json::array()), Data(json::array())}, Float64::Unknown(),
       {".co.uk", ".uk"}},
  };
  for (const auto& c : cases) {
    ResourceDriver<domainResource, domainModel> d;
    d.api.On("GET /v1/domains/shop.co.uk", {Fail(404, {{"code", "not_found"}, {"message", "no"}})});
    d.api.On(kAvailability, {Data(availability("available"))});
    d.api.On("GET /v1/catalog/tlds", c.tlds);
    domainModel plan = domainPlan(1);
    plan.Domain = String::Of("shop.co.uk");
    auto resp = d.ModifyPlan(plan);
    EXPECT_EQ(d.ModelOf(resp.Plan).RegistrationPrice, c.want) << c.name;
    std::vector<std::string> asked;
    for (const auto& req : d.api.RequestsTo("GET /v1/catalog/tlds"))
      asked.push_back(req.query.substr(0, req.query.find('&')).substr(sizeof("extension=") - 1));
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

// A registration the API would refuse is refused at plan, on `domain`, before any condition
// passes on its price; a check the API cannot answer now leaves the price unknown.
TEST(DomainPlanPrice, ANameThatCannotBeRegisteredIsRefusedAtPlan) {
  // onDomain means the single diagnostic is an error on the domain attribute; the rate-limited
  // case warns instead and names no such path.
  struct Case {
    const char* name;
    Reply answer;
    std::string said;
    bool onDomain;
  } cases[] = {
      {"taken", Data(availability("registered")), "error: Domain taken", true},
      {"portal only", Data(availability("available", true)), "error: Domain sold only in MyValtorra",
       true},
      {"unknown", Data(availability("unknown")), "error: Domain cannot be registered", true},
      {"rate limited",
       Fail(429, {{"code", "rate_limited"}, {"message", "Too many availability queries."}}),
       "warning: Price not known at plan", false},
  };
  for (const auto& c : cases) {
    ResourceDriver<domainResource, domainModel> d;
    d.api.On("GET /v1/domains/new-site.com", {Fail(404, {{"code", "not_found"}, {"message", "no"}})});
    d.api.On(kAvailability, {c.answer});
    auto resp = d.ModifyPlan(domainPlan());
    EXPECT_EQ(summaries(resp.Diagnostics), std::vector<std::string>{c.said}) << c.name;
    // Compared as optionals, so a diagnostic without any path counts as not being on domain.
    EXPECT_EQ(resp.Diagnostics[0].path == std::optional<tfplugin::Path>(tfplugin::Path("domain")),
              c.onDomain)
        << c.name;
    // No case reaches pricing: the catalogue is not read after a refusal or after a failed
    // availability check.
    EXPECT_TRUE(d.ModelOf(resp.Plan).RegistrationPrice.IsUnknown()) << c.name;
    EXPECT_TRUE(d.api.RequestsTo("GET /v1/catalog/tlds").empty()) << c.name;
    // A refusal needs one availability answer; the rate-limited check is asked five times in all
    // before the plan gives up with a warning.
    EXPECT_EQ(d.api.RequestsTo(kAvailability).size(), c.onDomain ? 1u : 5u) << c.name;
  }
}

// Without catalog:read the availability is still checked, but the price stays unknown with a
// warning. The update reuses the same driver: it keeps the prior 25.98 and sends nothing, so the
// call list holds only the first plan's two requests.
TEST(DomainPlanPrice, WithoutCatalogueReadAndOnUpdate) {
  ResourceDriver<domainResource, domainModel> d;
  d.c->Token->Permissions = {"domains:read", "domains:write"};
  d.api.On("GET /v1/domains/new-site.com", {Fail(404, {{"code", "not_found"}, {"message", "no"}})});
  d.api.On(kAvailability, {Data(availability("available"))});
  auto resp = d.ModifyPlan(domainPlan());
  EXPECT_EQ(summaries(resp.Diagnostics), std::vector<std::string>{"warning: Price not known at plan"});
  EXPECT_TRUE(d.ModelOf(resp.Plan).RegistrationPrice.IsUnknown());

  domainModel prior = domainPlan();
  prior.RegistrationPrice = Float64::Of(25.98);
  domainModel update = domainPlan();
  update.Locked = Bool::Of(false);
  resp = d.ModifyPlan(update, &prior);
  EXPECT_TRUE(resp.Diagnostics.empty());
  EXPECT_EQ(d.ModelOf(resp.Plan).RegistrationPrice, Float64::Of(25.98));
  // Whether the name can be registered is asked without catalog:read too; an update asks
  // nothing.
  EXPECT_EQ(d.api.Calls(), (std::vector<std::string>{"GET /v1/domains/new-site.com", kAvailability}));
}

}  // namespace
}  // namespace provider
