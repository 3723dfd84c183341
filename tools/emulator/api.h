// The routes of the public API, by family.
#pragma once

#include "tools/emulator/wire.h"

namespace valtorra::emulator {

void AddCatalogRoutes(Router& router);  // key check, catalogue, availability, actions
void AddServerRoutes(Router& router);   // purchases and servers
void AddDomainRoutes(Router& router);   // domains and their DNS zones

// What is left to pay after the promo code (1 without one); throws for an unknown code.
double PromoFactor(const State& st, const std::string& code);
// Whether a name is a registrable domain name as the API writes them: lower case, no surrounding
// space, two labels at least, no wildcard. Names are taken as given, never normalised.
bool IsDomainName(const std::string& name);
// The extension of a domain name (".com"), empty when it has none.
std::string Extension(const std::string& name);

}  // namespace valtorra::emulator
