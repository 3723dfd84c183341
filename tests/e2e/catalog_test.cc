// The catalogue data sources and the availability check through the host: every page in the
// API's order, the filters as the API expects them, the option ids feeding a purchase, the
// availability limit ridden out, failures and missing permissions.
#include <httplib.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <common/build_settings.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using e2e::Summaries;
using e2e::Values;
using nlohmann::json;

class CatalogTest : public e2e::Scenario {
 protected:
  // Every record of a listing as the API itself gives it, page after page.
  json FromAPI(const std::string& path, const std::string& query = "") const {
    httplib::Client c(emu_.URL());
    c.set_default_headers({{"Authorization", "Bearer vt_live_demo"}});
    json records = json::array();
    for (int page = 1;; ++page) {
      std::string target = path + "?per_page=100&page=" + std::to_string(page);
      if (!query.empty()) target += "&" + query;
      auto res = c.Get(target);
      EXPECT_TRUE(res && res->status == 200) << target;
      if (!res || res->status != 200) return records;
      const json answer = json::parse(res->body);
      for (const json& r : answer["data"]) records.push_back(r);
      if (answer["meta"]["total_pages"].get<int64_t>() <= page) return records;
    }
  }
  json OneFromAPI(const std::string& path) const {
    httplib::Client c(emu_.URL());
    c.set_default_headers({{"Authorization", "Bearer vt_live_demo"}});
    auto res = c.Get(path);
    EXPECT_TRUE(res && res->status == 200) << path;
    return res && res->status == 200 ? json::parse(res->body)["data"] : json();
  }

  // A price row: `months` null where the API gives no length.
  static json PriceRows(const json& prices) {
    json rows = json::array();
    for (const json& p : prices) {
      const int64_t months = p.value("months", int64_t{0});
      rows.push_back({{"billing_cycle", p["billing_cycle"]},
                      {"months", months > 0 ? json(months) : json(nullptr)},
                      {"price", p["price"]},
                      {"setup_fee", p["setup_fee"]}});
    }
    return rows;
  }
  static json ProductRows(const json& products, const std::string& kind) {
    json rows = json::array();
    for (const json& p : products) {
      if (!kind.empty() && p["kind"] != kind) continue;
      rows.push_back({{"id", p["id"]},
                      {"name", p["name"]},
                      {"kind", p["kind"]},
                      {"group_id", p["group"]["id"]},
                      {"group_name", p["group"]["name"]},
                      {"currency", p["currency"]},
                      {"purchasable", p["purchasable"]},
                      {"prices", PriceRows(p["prices"])}});
    }
    return rows;
  }

  // The query values of the requests to `path`, sorted.
  json Queries(const std::string& path, const std::vector<std::string>& keys) const {
    json out = json::array();
    for (const json& req : emu_.Requests()) {
      if (req.value("path", "") != path) continue;
      json row = json::array();
      for (const std::string& k : keys) row.push_back(req["query"].value(k, "-"));
      out.push_back(row);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void PutState(const std::function<void(json&)>& change) const {
    json state = emu_.EmulatorState();
    change(state);
    emu_.AdminPut("/_emulator/state", state);
  }
};

TEST_F(CatalogTest, ProductsListEveryPageInTheAPIsOrderFilteredByKindAndCurrency) {
  // More products than a page holds, in an order that is not by id, with kinds that differ only
  // in case, lengths the API does not give and products without prices.
  PutState([](json& state) {
    for (int i = 0; i < 150; ++i) {
      json prices = json::array();
      if (i % 5 != 0) {
        prices = {{{"billing_cycle", "onetime"}, {"months", 0}, {"price", 1.5}, {"setup_fee", 0}},
                  {{"billing_cycle", "monthly"}, {"months", 1}, {"price", 2.25}, {"setup_fee", 1}}};
      }
      state["products"].push_back({{"id", 400 - i},
                                   {"name", "bulk-" + std::to_string(i)},
                                   {"kind", i % 3 == 0 ? "vps" : i % 3 == 1 ? "VPS" : "extra"},
                                   {"group", {{"id", 9}, {"name", "Bulk"}}},
                                   {"purchasable", i % 2 == 0},
                                   {"prices", prices}});
    }
  });
  Configure(R"(data "valtorra_catalog_products" "all" {}

data "valtorra_catalog_products" "vps" {
  kind = "vps"
}

data "valtorra_catalog_products" "hosting_usd" {
  kind     = "hosting"
  currency = "usd"
}

data "valtorra_catalog_products" "none" {
  kind = "radio"
}
)");
  const json all = FromAPI("/v1/catalog/products");
  const json usd = FromAPI("/v1/catalog/products", "currency=USD");
  ASSERT_EQ(all.size(), 155u);
  ClearLog();

  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Summaries(r, "warning").empty()) << r.out;
  const json state = ws_.State();

  struct Case {
    const char* address;
    json kind;
    json currency;
    json want;
  };
  const std::vector<Case> cases = {
      {"data.valtorra_catalog_products.all", nullptr, nullptr, ProductRows(all, "")},
      {"data.valtorra_catalog_products.vps", "vps", nullptr, ProductRows(all, "vps")},
      {"data.valtorra_catalog_products.hosting_usd", "hosting", "usd",
       ProductRows(usd, "hosting")},
      {"data.valtorra_catalog_products.none", "radio", nullptr, json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const json v = Values(state, c.address);
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v["kind"], c.kind);
    EXPECT_EQ(v["currency"], c.currency);
    EXPECT_EQ(v["products"], c.want);
  }
  EXPECT_EQ(Values(state, "data.valtorra_catalog_products.vps")["products"].size(), 53u);
  EXPECT_EQ(Values(state, "data.valtorra_catalog_products.hosting_usd")["products"][0]["currency"],
            "USD");

  // Two pages for each; only the currency filter goes to the API, as the code the API takes.
  EXPECT_EQ(Queries("/v1/catalog/products", {"page", "currency", "kind"}),
            json::parse(R"([["1","-","-"],["1","-","-"],["1","-","-"],["1","USD","-"],
                            ["2","-","-"],["2","-","-"],["2","-","-"],["2","USD","-"]])"));

  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(CatalogTest, ProductOptionsFeedAPurchaseAndThePlanAfterIsEmpty) {
  // The API lists the options of VPS M, and their choices, in an order that is not by id.
  PutState([](json& state) {
    for (json& p : state["products"]) {
      if (p["id"] != 2) continue;
      json& options = p["config_options"];
      std::reverse(options.begin(), options.end());
      for (json& o : options) std::reverse(o["choices"].begin(), o["choices"].end());
    }
  });
  Configure(R"(data "valtorra_catalog_products" "vps" {
  kind = "vps"
}

locals {
  vps_m = one([for p in data.valtorra_catalog_products.vps.products : p if p.name == "VPS M"])
}

data "valtorra_catalog_product" "m" {
  id = local.vps_m.id
}

data "valtorra_catalog_product" "dedicated" {
  id       = 5
  currency = "gbp"
}

resource "valtorra_vps" "web" {
  product_id     = data.valtorra_catalog_product.m.id
  billing_cycle  = data.valtorra_catalog_product.m.billing_cycles[3].billing_cycle
  config_options = { for o in data.valtorra_catalog_product.m.config_options : tostring(o.id) => o.choices[0].id }
}
)");
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Summaries(r, "error").empty()) << r.out;

  // The product as the API gives it, options and choices in its order.
  const json api = OneFromAPI("/v1/catalog/products/2");
  json options = json::array();
  for (const json& o : api["config_options"]) {
    json choices = json::array();
    for (const json& c : o["choices"]) choices.push_back({{"id", c["id"]}, {"name", c["name"]}});
    options.push_back({{"id", o["id"]},
                       {"name", o["name"]},
                       {"default_choice_id", o["default_choice_id"]},
                       {"choices", choices}});
  }
  const json state = ws_.State();
  const json m = Values(state, "data.valtorra_catalog_product.m");
  ASSERT_TRUE(m.is_object());
  EXPECT_EQ(m["id"], 2);
  EXPECT_EQ(m["currency"], nullptr);
  EXPECT_EQ(m["name"], "VPS M");
  EXPECT_EQ(m["kind"], "vps");
  EXPECT_EQ(m["group_name"], "Cloud VPS");
  EXPECT_EQ(m["purchasable"], true);
  EXPECT_EQ(m["not_purchasable_reason"], nullptr);
  EXPECT_EQ(m["billing_cycles"], PriceRows(api["billing_cycles"]));
  EXPECT_EQ(m["config_options"], options);
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0]["id"], 12);  // the API's order, not the ids'

  const json dedicated = Values(state, "data.valtorra_catalog_product.dedicated");
  EXPECT_EQ(dedicated["currency"], "gbp");
  EXPECT_EQ(dedicated["purchasable"], false);
  EXPECT_EQ(dedicated["not_purchasable_reason"],
            "Dedicated servers are built to order; buy them in MyValtorra.");
  EXPECT_EQ(dedicated["config_options"], json::array());
  EXPECT_EQ(dedicated["billing_cycles"],
            json::parse(R"([{"billing_cycle":"monthly","months":1,"price":41.65,"setup_fee":41.65}])"));

  // The ids went into the purchase as they came.
  const json purchases = emu_.EmulatorState()["purchases"];
  ASSERT_EQ(purchases.size(), 1u) << purchases.dump(2);
  EXPECT_EQ(purchases[0]["product_id"], 2);
  EXPECT_EQ(purchases[0]["billing_cycle"], "annually");
  EXPECT_EQ(purchases[0]["config_options"], json({{"10", 103}, {"11", 113}, {"12", 122}}));

  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(CatalogTest, ExtensionsSortBytewiseAndTheFilterGetsItsDot) {
  PutState([](json& state) {
    state["tlds"].push_back({{"extension", ".co.uk"},
                             {"register_prices", {{"1", 0}, {"2", 9.5}}},
                             {"renew_prices", {{"1", 8}}},
                             {"features",
                              {{"dns_management", true}, {"transfer_code_required", false}}}});
    state["tlds"].push_back({{"extension", ".co"},
                             {"register_prices", {{"1", 20}}},
                             {"renew_prices", {{"1", 20}}},
                             {"transfer_prices", {{"1", 20}}}});
  });
  Configure(R"(data "valtorra_catalog_tlds" "all" {}

data "valtorra_catalog_tlds" "com" {
  extension = "com"
}

data "valtorra_catalog_tlds" "co_uk" {
  extension = ".co.uk"
  currency  = "usd"
}
)");
  auto rows = [](const json& tlds) {
    json out = json::array();
    for (const json& t : tlds) {
      out.push_back({{"extension", t["extension"]},
                     {"currency", t["currency"]},
                     {"register", t["register"]},
                     {"renew", t["renew"]},
                     {"transfer", t["transfer"]},
                     {"dns_management", t["features"]["dns_management"]},
                     {"transfer_code_required", t["features"]["transfer_code_required"]}});
    }
    std::sort(out.begin(), out.end(), [](const json& a, const json& b) {
      return a["extension"].get<std::string>() < b["extension"].get<std::string>();
    });
    return out;
  };
  const json fromAPI = rows(FromAPI("/v1/catalog/tlds"));
  ClearLog();
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json state = ws_.State();

  const json all = Values(state, "data.valtorra_catalog_tlds.all");
  EXPECT_EQ(all["extension"], nullptr);
  EXPECT_EQ(all["tlds"], fromAPI);
  std::vector<std::string> order;
  for (const json& t : all["tlds"]) order.push_back(t["extension"]);
  EXPECT_EQ(order, (std::vector<std::string>{".co", ".co.uk", ".com", ".de", ".dev", ".io",
                                             ".net", ".org"}));

  const json com = Values(state, "data.valtorra_catalog_tlds.com");
  EXPECT_EQ(com["extension"], "com");  // as configured, without the dot that was sent
  ASSERT_EQ(com["tlds"].size(), 1u);
  EXPECT_EQ(com["tlds"][0]["extension"], ".com");
  EXPECT_EQ(com["tlds"][0]["register"],
            json::parse(R"({"1":11.99,"2":25.98,"3":39.97,"5":67.95,"10":137.9})"));

  const json couk = Values(state, "data.valtorra_catalog_tlds.co_uk");
  EXPECT_EQ(couk["extension"], ".co.uk");
  EXPECT_EQ(couk["currency"], "usd");
  EXPECT_EQ(couk["tlds"],
            json::parse(R"([{"extension":".co.uk","currency":"USD","register":{"1":0,"2":10.26},
                             "renew":{"1":8.64},"transfer":{},"dns_management":true,
                             "transfer_code_required":false}])"));

  EXPECT_EQ(Queries("/v1/catalog/tlds", {"extension", "currency"}),
            json::parse(R"([["-","-"],[".co.uk","USD"],[".com","-"]])"));
  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(CatalogTest, AvailabilitySendsTheNormalisedNameAndKeepsTheConfiguredOne) {
  // An extension whose first year is free and whose renewal and transfer have no price.
  PutState([](json& state) {
    state["tlds"].push_back({{"extension", ".gift"}, {"register_prices", {{"1", 0}}}});
  });
  Configure(R"(data "valtorra_domain_availability" "mixed" {
  domain = "  Fresh-Name.COM "
}

data "valtorra_domain_availability" "taken" {
  domain = "taken.dev"
}

data "valtorra_domain_availability" "portal" {
  domain = "premium.dev"
}

data "valtorra_domain_availability" "unsold" {
  domain = "name.zz"
}

data "valtorra_domain_availability" "free" {
  domain = "first.gift"
}
)");
  ClearLog();
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json state = ws_.State();

  struct Case {
    const char* name;
    json want;
  };
  const std::vector<Case> cases = {
      {"mixed", {{"domain", "  Fresh-Name.COM "}, {"available", true}, {"status", "available"},
                 {"extension", ".com"}, {"currency", "EUR"}, {"register_price", 11.99},
                 {"renew_price", 13.99}, {"transfer_price", 13.99}, {"panel_only", false}}},
      {"taken", {{"domain", "taken.dev"}, {"available", false}, {"status", "registered"},
                 {"extension", ".dev"}, {"currency", "EUR"}, {"register_price", 14.99},
                 {"renew_price", 16.99}, {"transfer_price", 16.99}, {"panel_only", false}}},
      {"portal", {{"domain", "premium.dev"}, {"available", true}, {"status", "available"},
                  {"extension", ".dev"}, {"currency", "EUR"}, {"register_price", 14.99},
                  {"renew_price", 16.99}, {"transfer_price", 16.99}, {"panel_only", true}}},
      {"unsold", {{"domain", "name.zz"}, {"available", false}, {"status", "unknown"},
                  {"extension", ".zz"}, {"currency", "EUR"}, {"register_price", nullptr},
                  {"renew_price", nullptr}, {"transfer_price", nullptr}, {"panel_only", false}}},
      {"free", {{"domain", "first.gift"}, {"available", true}, {"status", "available"},
                {"extension", ".gift"}, {"currency", "EUR"}, {"register_price", 0},
                {"renew_price", nullptr}, {"transfer_price", nullptr}, {"panel_only", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Values(state, std::string("data.valtorra_domain_availability.") + c.name), c.want);
  }
  EXPECT_EQ(Queries("/v1/domains/availability", {"domain"}),
            json::parse(R"([["first.gift"],["fresh-name.com"],["name.zz"],["premium.dev"],
                            ["taken.dev"]])"));
  EXPECT_TRUE(ws_.PlansNoChanges());
}

// The API answers 30 checks a minute per key and refuses the next with 429 and Retry-After; the
// read waits as asked and goes on. This test waits out the rest of that minute.
TEST_F(CatalogTest, AvailabilityRidesOutTheLimitOf30ChecksAMinute) {
  ASSERT_EQ(emu_.AdminGet("/_emulator/settings")["availability_per_minute"], 30);
  Configure(R"(data "valtorra_domain_availability" "n" {
  for_each = toset([for i in range(31) : "name-${i}.com"])
  domain   = each.value
}
)");
  ClearLog();
  auto r = Apply();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Summaries(r, "error").empty()) << r.out;

  std::set<std::string> answered;
  int limited = 0;
  for (const json& req : e2e::RequestsTo(emu_.Requests(), "GET", "/v1/domains/availability")) {
    if (req["status"] == 429) ++limited;
    if (req["status"] == 200) answered.insert(req["query"].value("domain", ""));
  }
  EXPECT_GE(limited, 1);
  EXPECT_EQ(answered.size(), 31u);
  const json state = ws_.State();
  for (int i = 0; i < 31; ++i) {
    const std::string name = "name-" + std::to_string(i) + ".com";
    EXPECT_EQ(Values(state, "data.valtorra_domain_availability.n[\"" + name + "\"]")["status"],
              "available")
        << name;
  }

  // The next plan checks every name again; it need not wait another minute to show that.
  emu_.AdminPut("/_emulator/settings", {{"availability_per_minute", 1000}});
  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(CatalogTest, FailedReadsGiveTheirSummaryAndNoState) {
  struct Case {
    const char* summary;
    json fault;  // null when the request itself fails
    std::string address;
    std::string config;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Could not list the products",
       {{"method", "GET"}, {"path", "/v1/catalog/products"}, {"status", 422},
        {"code", "invalid_currency"}, {"message", "No prices in XXX."}, {"times", 0}},
       "data.valtorra_catalog_products.p",
       "data \"valtorra_catalog_products\" \"p\" {\n  currency = \"xxx\"\n}\n",
       "No prices in XXX."},
      {"Could not read the product", nullptr, "data.valtorra_catalog_product.p",
       "data \"valtorra_catalog_product\" \"p\" {\n  id = 999\n}\n", "There is no product 999."},
      {"Could not list the extensions",
       {{"method", "GET"}, {"path", "/v1/catalog/tlds"}, {"status", 403},
        {"code", "insufficient_scope"}, {"message", "catalog:read"}, {"times", 0}},
       "data.valtorra_catalog_tlds.t",
       "data \"valtorra_catalog_tlds\" \"t\" {}\n", "catalog:read"},
      {"Could not check the domain", nullptr, "data.valtorra_domain_availability.d",
       "data \"valtorra_domain_availability\" \"d\" {\n  domain = \"not a name\"\n}\n",
       "Give a domain name such as example.com."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    emu_.AdminDelete("/_emulator/faults");
    if (!c.fault.is_null()) emu_.AddFault(c.fault);
    Configure(c.config);
    auto r = Apply();
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_EQ(Summaries(r, "error"), std::vector<std::string>{c.summary}) << r.out;
    const json* d = r.FindDiagnostic(c.summary);
    ASSERT_NE(d, nullptr) << r.out;
    const std::string detail = (*d).value("detail", "");
    EXPECT_TRUE(detail.starts_with("Valtorra API error 4")) << detail;
    EXPECT_NE(detail.find(c.message), std::string::npos) << detail;
    EXPECT_EQ(e2e::FindResource(ws_.State(), c.address), nullptr);
  }
}

TEST_F(CatalogTest, AKeyWithoutTheReadPermissionsIsRefusedBeforeAnyCall) {
  PutState([](json& state) {
    state["keys"].push_back({{"key", "vt_live_vpsonly"},
                             {"note", "servers only"},
                             {"permissions", {"vps:read", "vps:write", "dns:read"}}});
  });
  Configure(R"(data "valtorra_catalog_products" "p" {}

data "valtorra_catalog_product" "one" {
  id = 1
}

data "valtorra_catalog_tlds" "t" {}

data "valtorra_domain_availability" "d" {
  domain = "example.org"
}
)",
            "vt_live_vpsonly");
  ClearLog();
  auto r = Apply();
  EXPECT_NE(r.exit_code, 0) << r.out;

  std::multiset<std::string> details;
  for (const json& d : r.Diagnostics()) {
    EXPECT_EQ(d.value("summary", ""), "API key without the needed permissions");
    details.insert(d.value("detail", ""));
  }
  auto refusal = [](const std::string& permission, const std::string& type) {
    return "The API key does not have " + permission + ", which " + type +
           " needs. Add it to the key in MyValtorra (" + build::kPortalURL +
           ") and run again.";
  };
  EXPECT_EQ(details, (std::multiset<std::string>{
                         refusal("catalog:read", "valtorra_catalog_products"),
                         refusal("catalog:read", "valtorra_catalog_product"),
                         refusal("catalog:read", "valtorra_catalog_tlds"),
                         refusal("domains:read", "valtorra_domain_availability")}));
  EXPECT_EQ(e2e::WithoutKeyCheck(emu_.Requests()), json::array());
}

}  // namespace
