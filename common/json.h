// JSON text written by hand where no JSON library is linked: the log lines
// and the handshake's reattach text.
#pragma once

#include <string>
#include <string_view>

namespace common {

// Appends `s` as a JSON string literal, quotes included. Bytes that are not
// UTF-8 become U+FFFD, so that the text stays JSON whatever `s` holds.
void AppendJSONString(std::string& out, std::string_view s);

// `s` as a JSON string literal.
std::string JSONString(std::string_view s);

}  // namespace common
