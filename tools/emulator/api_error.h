// An answer with an error status. Handlers throw it; the request pipeline turns it into the
// error envelope, so no handler writes an error body itself.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace valtorra::emulator {

struct ApiError {
  int status = 0;
  std::string code;
  std::string message;
  nlohmann::json details = nlohmann::json::object();
  int retry_after = 0;  // seconds; 0 sends no Retry-After
};

[[noreturn]] inline void Fail(int status, std::string code, std::string message,
                              nlohmann::json details = nlohmann::json::object()) {
  throw ApiError{status, std::move(code), std::move(message), std::move(details), 0};
}

}  // namespace valtorra::emulator
