#include "tfplugin/diag.h"

namespace tfplugin {

void Diagnostics::AddError(std::string summary, std::string detail) {
  list_.push_back(Diagnostic{Severity::Error, std::move(summary), std::move(detail), std::nullopt});
}

void Diagnostics::AddWarning(std::string summary, std::string detail) {
  list_.push_back(Diagnostic{Severity::Warning, std::move(summary), std::move(detail), std::nullopt});
}

void Diagnostics::AddAttributeError(const Path& path, std::string summary, std::string detail) {
  std::optional<Path> p;
  if (!path.Empty()) p = path;
  list_.push_back(Diagnostic{Severity::Error, std::move(summary), std::move(detail), std::move(p)});
}

void Diagnostics::AddAttributeWarning(const Path& path, std::string summary, std::string detail) {
  std::optional<Path> p;
  if (!path.Empty()) p = path;
  list_.push_back(Diagnostic{Severity::Warning, std::move(summary), std::move(detail), std::move(p)});
}

void Diagnostics::Append(const Diagnostics& other) {
  if (&other == this) {
    auto copy = other.list_;
    list_.insert(list_.end(), copy.begin(), copy.end());
    return;
  }
  list_.insert(list_.end(), other.list_.begin(), other.list_.end());
}

bool Diagnostics::HasError() const { return ErrorsCount() > 0; }

size_t Diagnostics::ErrorsCount() const {
  size_t n = 0;
  for (const auto& d : list_) n += d.severity == Severity::Error;
  return n;
}

size_t Diagnostics::WarningsCount() const { return list_.size() - ErrorsCount(); }

}  // namespace tfplugin
