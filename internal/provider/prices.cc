/*
 * Works out at plan time what a purchase or a domain registration will charge, from the catalogue
 * data the client returns, so the plan can show the amount and a condition can refuse it. The
 * purchase total is the billing cycle's price and setup fee plus those of one choice per
 * configuration option, and only the total is rounded to cents. Any setting the API would refuse
 * comes back as a priceRefusal naming the attribute path. Registration prices are looked up per
 * extension and year count, and the remaining helpers add the warnings for a charge that differs
 * from the plan or a price that cannot be known.
 */
#include "internal/provider/prices.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace provider {

namespace {

// Exact match on the cycle text; the first match wins. Null means refusal for the product's base
// price but only "nothing extra" for an option's choice.
const client::Price* priceFor(const std::vector<client::Price>& prices, std::string_view cycle) {
  auto it = std::find_if(prices.begin(), prices.end(),
                         [&](const client::Price& p) { return p.BillingCycle == cycle; });
  return it == prices.end() ? nullptr : &*it;
}

// Null when the id is not among the choices. A DefaultChoiceID missing from the list therefore
// falls back to the first choice below.
const client::Choice* choiceOf(const client::ConfigOption& option, int64_t id) {
  auto it = std::find_if(option.Choices.begin(), option.Choices.end(),
                         [&](const client::Choice& ch) { return ch.ID == id; });
  return it == option.Choices.end() ? nullptr : &*it;
}

// "none" stands in for an empty list so the refusal text never ends in a bare "are: .".
std::string joinCycles(const std::vector<client::Price>& prices) {
  std::string out;
  for (const auto& p : prices) out += (out.empty() ? "" : ", ") + p.BillingCycle;
  return out.empty() ? "none" : out;
}

}  // namespace

// std::round rounds halves away from zero. For example, 9.996 becomes 999.6, then 1000, then
// 10.00.
double cents(double amount) { return std::round(amount * 100.0) / 100.0; }

std::expected<double, priceRefusal> purchaseAmount(const client::ProductDetail& product,
                                                  std::string_view cycle,
                                                  const std::map<std::string, int64_t>& options) {
  const std::string named = "Product " + std::to_string(product.ID) + " (" + product.Name + ")";
  const client::Price* base = priceFor(product.BillingCycles, cycle);
  if (base == nullptr) {
    return std::unexpected(priceRefusal{
        "billing_cycle", named + " is not sold with the billing cycle " + std::string(cycle) +
                             "; its cycles are: " + joinCycles(product.BillingCycles) + "."});
  }
  // Example: price 5.00 and setup fee 2.50, plus one option choice at 1.00 with no fee, totals
  // 8.50.
  double amount = base->Price + base->SetupFee;
  // Unknown keys are refused before any choice is priced. Keys are compared as decimal id text, so
  // "07" names no option even when option 7 exists.
  for (const auto& [key, _] : options) {
    if (std::none_of(product.ConfigOptions.begin(), product.ConfigOptions.end(),
                     [&](const client::ConfigOption& o) { return std::to_string(o.ID) == key; }))
      return std::unexpected(priceRefusal{tfplugin::Path("config_options").AtMapKey(key),
                                          named + " has no option " + key + "."});
  }
  // Every option of the product adds its price, whether or not the configuration gives it.
  for (const client::ConfigOption& option : product.ConfigOptions) {
    const client::Choice* choice = nullptr;
    if (auto given = options.find(std::to_string(option.ID)); given != options.end()) {
      choice = choiceOf(option, given->second);
      if (choice == nullptr) {
        return std::unexpected(priceRefusal{
            tfplugin::Path("config_options").AtMapKey(given->first),
            "Option " + given->first + " (" + option.Name + ") of " + named + " has no choice " +
                std::to_string(given->second) + "."});
      }
    } else {
      // When nothing is given, the default choice is used, else the first. An option with no
      // choices at all leaves choice null and adds nothing.
      choice = choiceOf(option, option.DefaultChoiceID);
      if (choice == nullptr && !option.Choices.empty()) choice = &option.Choices.front();
    }
    if (choice == nullptr) continue;
    // A choice without a price for the cycle costs nothing extra.
    if (const client::Price* extra = priceFor(choice->Prices, cycle))
      amount += extra->Price + extra->SetupFee;
  }
  return cents(amount);
}

std::vector<std::string> extensionsOf(std::string_view name) {
  std::vector<std::string> out;
  if (name.ends_with('.')) return out;
  // At least one label stays before the extension.
  for (size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1))
    if (dot > 0) out.emplace_back(name.substr(dot));
  return out;
}

void warnChargeDiffers(tfplugin::Diagnostics& diags, std::string_view what,
                       std::string_view attribute, double planned, double charged,
                       std::string_view currency) {
  // Both sides are rounded first, and the 0.005 threshold absorbs float error. Planned 10.00
  // against a charge of 10.004 gives no warning.
  if (std::abs(cents(charged) - cents(planned)) < 0.005) return;
  char buf[128];
  const std::string cur = currency.empty() ? "" : " " + std::string(currency);
  std::snprintf(buf, sizeof buf, "%.2f%s; the plan said %.2f%s", charged, cur.c_str(), planned,
                cur.c_str());
  diags.AddWarning("Charge differs from the plan",
                   "The " + std::string(what) + " charged " + buf + ". " + std::string(attribute) +
                       " keeps the planned amount, and amount_charged holds what was charged.");
}

std::optional<double> registrationAmount(const std::vector<client::TLD>& tlds,
                                         std::string_view extension, int64_t years) {
  // A later entry with the same extension is still tried when an earlier one lacks the year count.
  // Years are looked up as decimal text, such as "2".
  for (const client::TLD& tld : tlds) {
    if (tld.Extension != extension) continue;
    auto price = tld.Register.find(std::to_string(years));
    if (price != tld.Register.end()) return cents(price->second);
  }
  return std::nullopt;
}

// True only when the client reports no missing permission among catalog:read.
bool readsCatalog(const client::Client& c) { return c.Missing({"catalog:read"}).empty(); }

void warnPriceUnknown(tfplugin::Diagnostics& diags, std::string_view attribute,
                      const std::string& why) {
  diags.AddWarning("Price not known at plan",
                   why + " So " + std::string(attribute) +
                       " is known only after apply, and a condition on it is checked only then, "
                       "after the money is spent.");
}

}  // namespace provider
