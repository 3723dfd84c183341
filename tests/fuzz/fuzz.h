// What the fuzz targets share: a failed property aborts, so libFuzzer keeps
// the input as a crash; and the provider's own types to decode values of.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/provider/provider.h"
#include "tfplugin/tfplugin.h"

namespace fuzz {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fputs("property failed: ", stderr);
  std::fwrite(what.data(), 1, what.size(), stderr);  // inputs may hold NUL bytes
  std::fputc('\n', stderr);
  std::abort();
}

// `what` is only built when the check fails: formatting costs more than most checks.
template <class Message>
inline void Check(bool ok, Message&& what) {
  if (ok) return;
  if constexpr (std::is_invocable_v<Message>) Fail(what());
  else Fail(std::string(what));
}

// Every diagnostic as "summary: detail", for failure messages.
inline std::string Describe(const tfplugin::Diagnostics& diags) {
  std::string out;
  for (const auto& d : diags) out += "\n  " + d.summary + ": " + d.detail;
  return out;
}

struct NamedType {
  std::string name;  // "valtorra_vps", "data.valtorra_servers", "provider"
  tfplugin::Type type;
};

// The object types of the provider's configuration, every resource and every
// data source, as the host sends their values.
inline const std::vector<NamedType>& ProviderTypes() {
  static const std::vector<NamedType> types = [] {
    std::vector<NamedType> out;
    provider::apiProvider p("0.0.0");
    tfplugin::SchemaResponse ps;
    p.Schema({}, ps);
    out.push_back({"provider", ps.Schema.ObjectType()});
    for (const auto& make : p.Resources()) {
      auto r = make();
      tfplugin::MetadataResponse m;
      r->Metadata({.ProviderTypeName = "valtorra"}, m);
      tfplugin::SchemaResponse s;
      r->Schema({}, s);
      out.push_back({m.TypeName, s.Schema.ObjectType()});
    }
    for (const auto& make : p.DataSources()) {
      auto d = make();
      tfplugin::MetadataResponse m;
      d->Metadata({.ProviderTypeName = "valtorra"}, m);
      tfplugin::SchemaResponse s;
      d->Schema({}, s);
      out.push_back({"data." + m.TypeName, s.Schema.ObjectType()});
    }
    return out;
  }();
  return types;
}

}  // namespace fuzz
