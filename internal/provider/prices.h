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
// first). Otherwise why the API would refuse the purchase.
std::expected<double, std::string> purchaseAmount(const client::ProductDetail& product,
                                                  std::string_view cycle,
                                                  const std::map<std::string, int64_t>& options);

// What registering for `years` costs among `tlds`; none when no extension of
// the list sells the name for that many years.
std::optional<double> registrationAmount(const std::vector<client::TLD>& tlds,
                                         std::string_view extension, int64_t years);

// The extension of a domain name, with its dot (".com"); empty when it has none.
std::string extensionOf(std::string_view name);

// Whether the key may read the catalogue. Without it no price is known at plan.
bool readsCatalog(const client::Client& c);

// The warning that leaves `attribute` unknown in the plan, and why.
void warnPriceUnknown(tfplugin::Diagnostics& diags, std::string_view attribute,
                      const std::string& why);

}  // namespace provider
