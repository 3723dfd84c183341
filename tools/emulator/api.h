// The routes of the public API, by family.
#pragma once

#include "tools/emulator/wire.h"

namespace valtorra::emulator {

void AddCatalogRoutes(Router& router);  // key check, catalogue, availability, actions
void AddServerRoutes(Router& router);   // purchases and servers
void AddDomainRoutes(Router& router);   // domains and their DNS zones

// What is left to pay after the promo code (1 without one); throws for an unknown code.
double PromoFactor(const State& st, const std::string& code);
// Whether a name is a domain name as the API writes them: lower case, no surrounding space, two
// labels at least, no wildcard, no label that starts or ends with a hyphen. Names are taken as
// given, never normalised.
bool IsDomainName(const std::string& name);
// The extension of a domain name: the longest suffix on sale (".co.uk" of "shop.co.uk" when
// ".co.uk" is sold), else its last label (".zz"); empty when it has none. `tld` is the one on sale,
// or null.
std::string Extension(const State& st, const std::string& name, const Tld** tld = nullptr);

}  // namespace valtorra::emulator
