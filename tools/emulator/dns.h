// How the DNS service writes the records of a zone.
#pragma once

#include <string>

#include "tools/emulator/model.h"

namespace valtorra::emulator {

// The record that `input` (members name, type, value, ttl, priority) becomes in the zone of
// `zone`: the name written out in full with a trailing dot, the type in capitals, host names in
// lower case with a trailing dot, addresses in their canonical form, TXT text in double quotes.
// Throws ApiError (422) for a record the zone refuses. The id is left empty.
DnsRecord SpellRecord(const std::string& zone, const json& input);

// Dot-separated labels of letters, digits, '-' and '_' ('*' as a whole label), no trailing dot.
bool IsHostName(const std::string& name);

}  // namespace valtorra::emulator
