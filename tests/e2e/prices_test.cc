// The prices a plan shows before anything is spent: what valtorra_vps and valtorra_domain will
// charge, equal to what the emulator then charges, a product valtorra_vps cannot buy refused at
// plan, and a budget condition that refuses a plan.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using e2e::RequestsTo;
using e2e::Summaries;
using e2e::Values;
using e2e::Writes;
using nlohmann::json;

// The planned values of one resource in `show -json` of a saved plan.
json PlannedValues(const json& plan, const std::string& address) {
  // Only root-module resources are searched. A missing "resources" key reads as an empty array,
  // and an address that is not found gives null, so the caller's comparison fails instead of
  // matching anything.
  for (const json& r : plan["planned_values"]["root_module"].value("resources", json::array()))
    if (r.value("address", "") == address) return r["values"];
  return nullptr;
}

class PricesTest : public e2e::Scenario {
 protected:
  // The catalogue reads of the request log.
  size_t CatalogueReads() const {
    // Counts every request under /v1/catalog/, whatever its method, so any catalogue read beyond
    // the ones a test names also shows up in the total.
    const json log = emu_.Requests();
    size_t n = 0;
    for (const json& r : log)
      if (r.value("path", "").starts_with("/v1/catalog/")) ++n;
    return n;
  }
};

// A name is sold under the longest extension on sale: shop.co.uk as .co.uk, not .uk, and the
// plan's price is the one the registration then charges.
TEST_F(PricesTest, ANameIsPricedUnderTheLongestExtensionOnSale) {
  json state = emu_.EmulatorState();
  // Clones the first TLD of the emulator's state twice, changing only the extension and the price
  // under key "1". Both ".uk" and ".co.uk" end shop.co.uk, so 8.99 rather than 5.99 proves the
  // longest match won.
  for (const auto& [extension, price] : {std::pair{".uk", 5.99}, std::pair{".co.uk", 8.99}}) {
    json tld = state["tlds"][0];
    tld["extension"] = extension;
    tld["register_prices"] = {{"1", price}};
    state["tlds"].push_back(tld);
  }
  // The whole state is replaced before Configure, so the plan's catalogue read already sees both
  // new extensions.
  emu_.AdminPut("/_emulator/state", state);
  Configure(R"(resource "valtorra_domain" "shop" {
  domain = "shop.co.uk"
}
)");
  // The plan is saved so `show -json` can read its planned values and the apply carries out
  // exactly this plan.
  auto plan = Plan({"-out=tfplan"});
  ASSERT_EQ(plan.exit_code, 0) << plan.out << plan.err;
  auto shown = ws_.Tofu({"show", "-json", "tfplan"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(PlannedValues(json::parse(shown.out), "valtorra_domain.shop")["registration_price"],
            8.99);

  auto applied = Apply({"tfplan"});
  ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
  // The apply of the saved plan raises no warnings, and the amount it charges equals the price the
  // plan showed.
  EXPECT_TRUE(Summaries(applied, "warning").empty()) << applied.out;
  const json v = Values(ws_.State(), "valtorra_domain.shop");
  EXPECT_EQ(v["registration_price"], 8.99);
  EXPECT_EQ(v["amount_charged"], 8.99);
  // The prices kept in state cause no diff on the next plan.
  EXPECT_TRUE(ws_.PlansNoChanges());
}

TEST_F(PricesTest, ThePlanShowsWhatTheApplyCharges) {
  Configure(R"(resource "valtorra_vps" "web" {
  product_id     = 1
  billing_cycle  = "monthly"
  config_options = { "12" = 122 }
}

resource "valtorra_domain" "site" {
  domain = "new-site.com"
  years  = 2
}

resource "valtorra_domain" "kept" {
  domain = "example.com"
}
)");
  // Clearing the log here means the counts below hold only the plan's requests, not those made
  // while configuring.
  ClearLog();
  auto plan = Plan({"-out=tfplan"});
  ASSERT_EQ(plan.exit_code, 0) << plan.out << plan.err;
  EXPECT_TRUE(Summaries(plan, "warning").empty()) << plan.out;
  // One read of the product, one of the domain's extension, and nothing spent.
  const json log = emu_.Requests();
  EXPECT_EQ(RequestsTo(log, "GET", "/v1/catalog/products/1").size(), 1u) << log.dump(1);
  EXPECT_EQ(RequestsTo(log, "GET", "/v1/catalog/tlds").size(), 1u) << log.dump(1);
  // A total of 2 means no catalogue path other than the two above was read.
  EXPECT_EQ(CatalogueReads(), 2u) << log.dump(1);
  EXPECT_TRUE(Writes(log).empty()) << log.dump(1);

  auto shown = ws_.Tofu({"show", "-json", "tfplan"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  const json planned = json::parse(shown.out);
  const json vps = PlannedValues(planned, "valtorra_vps.web");
  EXPECT_EQ(vps["purchase_price"], 7.49) << vps.dump();  // VPS S 5.99 and daily backups 1.50
  EXPECT_EQ(vps["purchase_currency"], "EUR");
  EXPECT_EQ(PlannedValues(planned, "valtorra_domain.site")["registration_price"], 25.98);
  // The kept domain is planned at 0, and the emulator ends with a single registration, at
  // new-site.com's planned 25.98.
  EXPECT_EQ(PlannedValues(planned, "valtorra_domain.kept")["registration_price"], 0);

  auto applied = Apply({"tfplan"});
  ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
  const json emu = emu_.EmulatorState();
  // Exactly one purchase and one registration, each at the amount the plan showed.
  ASSERT_EQ(emu["purchases"].size(), 1u);
  EXPECT_EQ(emu["purchases"][0]["amount"], 7.49);
  ASSERT_EQ(emu["registrations"].size(), 1u);
  EXPECT_EQ(emu["registrations"][0]["amount"], 25.98);
  const json state = ws_.State();
  EXPECT_EQ(Values(state, "valtorra_vps.web")["purchase_price"], 7.49);
  EXPECT_EQ(Values(state, "valtorra_vps.web")["purchase_currency"], "EUR");
  EXPECT_EQ(Values(state, "valtorra_domain.site")["registration_price"], 25.98);
  EXPECT_EQ(Values(state, "valtorra_domain.kept")["registration_price"], 0);

  // What was bought is not priced again.
  ClearLog();
  EXPECT_TRUE(ws_.PlansNoChanges());
  // The no-change plan reads the catalogue 0 times.
  EXPECT_EQ(CatalogueReads(), 0u);
}

TEST_F(PricesTest, AProductThatIsNoServerIsRefusedAtPlan) {
  Configure(R"(resource "valtorra_vps" "site" {
  product_id    = 4
  billing_cycle = "monthly"
}
)");
  // A bare Apply plans first, so both commands must fail with this one error summary before
  // anything is bought.
  for (const auto& r : {Plan(), Apply()}) {
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_EQ(Summaries(r, "error"), std::vector<std::string>{"Not a VPS product"}) << r.out;
  }
  // A third apply is run only to read the refusal's detail.
  const json* d = Apply().FindDiagnostic("Not a VPS product");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ((*d)["detail"],
            "Product 4 (Web Hosting Basic) is of kind hosting: valtorra_vps buys only products of "
            "kind vps, so nothing was bought. Pick one with the valtorra_catalog_products data "
            "source and kind = \"vps\".");
  // No purchase request reached the emulator, and its state records none.
  EXPECT_TRUE(RequestsTo(emu_.Requests(), "POST", "/v1/services/purchase").empty());
  EXPECT_TRUE(emu_.EmulatorState()["purchases"].empty());
}

TEST_F(PricesTest, ABudgetConditionRefusesAPlanOverIt) {
  // Product 1 with option 12 = 122 plans at 7.49, so a budget of 7 fails the precondition and a
  // budget of 10 passes it.
  const std::string config = R"(variable "budget" {
  type = number
}

resource "valtorra_vps" "web" {
  product_id     = 1
  billing_cycle  = "monthly"
  config_options = { "12" = 122 }
}

resource "terraform_data" "budget" {
  lifecycle {
    precondition {
      condition     = valtorra_vps.web.purchase_price <= var.budget
      error_message = "The server costs more than the budget."
    }
  }
}
)";
  Configure(config);
  auto over = Plan({"-var=budget=7"});
  EXPECT_NE(over.exit_code, 0) << over.out;
  EXPECT_NE(over.out.find("The server costs more than the budget."), std::string::npos) << over.out;
  // An apply with the same budget is refused at its plan step, and nothing is purchased.
  auto refused = Apply({"-var=budget=7"});
  EXPECT_NE(refused.exit_code, 0) << refused.out;
  EXPECT_TRUE(emu_.EmulatorState()["purchases"].empty());

  auto within = Apply({"-var=budget=10"});
  ASSERT_EQ(within.exit_code, 0) << within.out << within.err;
  EXPECT_EQ(emu_.EmulatorState()["purchases"].size(), 1u);
  // The variable has no default, so the follow-up plan takes budget = 10 from terraform.tfvars.
  ws_.Write("terraform.tfvars", "budget = 10\n");
  EXPECT_TRUE(ws_.PlansNoChanges());
}

}  // namespace
