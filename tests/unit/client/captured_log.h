// A log writer for the client tests that keeps every line the client writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.h"

namespace client::testing {

// Installs a writer at `level` that keeps its lines, for the test's life.
class CapturedLog {
 public:
  explicit CapturedLog(common::LogLevel level)
      : writer_(level, [this](std::string_view l) { lines_.emplace_back(l); }) {
    common::SetLogger(&writer_);
  }
  ~CapturedLog() { common::SetLogger(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<nlohmann::json> Entries() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  std::vector<nlohmann::json> WithMessage(const std::string& message) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : Entries()) {
      if (e["@message"] == message) out.push_back(e);
    }
    return out;
  }
  std::string All() const {
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }

 private:
  std::vector<std::string> lines_;
  common::HCLogJSONWriter writer_;
};

}  // namespace client::testing
