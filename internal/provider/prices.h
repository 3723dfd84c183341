// What a purchase or a registration will charge, worked out from the catalogue
// while planning, so that the plan shows it and a condition can refuse it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/client/api.h"
#include "internal/client/client.h"
#include "tfplugin/tfplugin.h"

namespace provider {

// An amount as the API charges it: rounded to cents.
double cents(double amount);

// What buying `product` for `cycle` charges: the cycle's price and setup fee,
// plus the price and setup fee of each option's choice for that cycle (the
// choice in `options`, by option id, else the option's default, else its
// first). Otherwise why the API would refuse the purchase, and the setting it would refuse.
struct priceRefusal {
  tfplugin::Path path;  // billing_cycle, or the entry of config_options
  std::string text;
};
std::expected<double, priceRefusal> purchaseAmount(const client::ProductDetail& product,
                                                  std::string_view cycle,
                                                  const std::map<std::string, int64_t>& options);

// What registering for `years` costs among `tlds`; none when no extension of
// the list sells the name for that many years.
std::optional<double> registrationAmount(const std::vector<client::TLD>& tlds,
                                         std::string_view extension, int64_t years);

// The extensions a domain name may be sold under, longest first, each with its dot:
// ".co.uk", ".uk" for shop.co.uk. The catalogue sells a name under the longest one it has.
std::vector<std::string> extensionsOf(std::string_view name);

// The charge of a purchase or registration against what the plan said; a warning with both
// amounts when they differ by a cent or more.
void warnChargeDiffers(tfplugin::Diagnostics& diags, std::string_view what,
                       std::string_view attribute, double planned, double charged,
                       std::string_view currency);

// Whether the key may read the catalogue. Without it no price is known at plan.
bool readsCatalog(const client::Client& c);

// The warning that leaves `attribute` unknown in the plan, and why.
void warnPriceUnknown(tfplugin::Diagnostics& diags, std::string_view attribute,
                      const std::string& why);

}  // namespace provider
