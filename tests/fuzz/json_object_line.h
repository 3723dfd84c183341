#pragma once

#include <string_view>

namespace fuzz {

// Whether `line` is one JSON object, by nlohmann-json's reading. Built without
// coverage feedback: it runs on every log line of every input, and its own
// branches are nothing for the fuzzer to explore.
bool IsJSONObject(std::string_view line);

}  // namespace fuzz
