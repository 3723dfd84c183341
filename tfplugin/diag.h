// Diagnostics: what an operation tells the user. An error fails the call;
// warnings do not.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tfplugin/value.h"

namespace tfplugin {

enum class Severity { Error, Warning };

struct Diagnostic {
  Severity severity = Severity::Error;
  std::string summary;
  std::string detail;
  std::optional<Path> path;  // set for attribute diagnostics
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// An ordered list of diagnostics.
class Diagnostics {
 public:
  void AddError(std::string summary, std::string detail);
  void AddWarning(std::string summary, std::string detail);
  // An empty path gives a diagnostic without attribute.
  void AddAttributeError(const Path& path, std::string summary, std::string detail);
  void AddAttributeWarning(const Path& path, std::string summary, std::string detail);
  void Add(Diagnostic d) { list_.push_back(std::move(d)); }
  void Append(const Diagnostics& other);

  bool HasError() const;
  size_t ErrorsCount() const;
  size_t WarningsCount() const;

  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  const Diagnostic& operator[](size_t i) const { return list_[i]; }
  std::vector<Diagnostic>::const_iterator begin() const { return list_.begin(); }
  std::vector<Diagnostic>::const_iterator end() const { return list_.end(); }

 private:
  std::vector<Diagnostic> list_;
};

}  // namespace tfplugin
