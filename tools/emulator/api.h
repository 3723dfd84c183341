// The routes of the public API, by family.
#pragma once

#include "tools/emulator/wire.h"

namespace valtorra::emulator {

void AddCatalogRoutes(Router& router);  // key check, catalogue, availability, actions
void AddServerRoutes(Router& router);   // purchases and servers
void AddDomainRoutes(Router& router);   // domains and their DNS zones

// A domain name as a path or a body gives it: trimmed and lower-cased.
std::string DomainName(const std::string& given);
// What is left to pay after the promo code (1 without one); throws for an unknown code.
double PromoFactor(const State& st, const std::string& code);
// Whether a lower-case name can be a registrable domain name: two labels at least, no wildcard.
bool IsDomainName(const std::string& name);
// The extension of a domain name (".com"), empty when it has none.
std::string Extension(const std::string& name);

}  // namespace valtorra::emulator
