// UpgradeResourceState, which reads the stored JSON state of every resource
// before any other use of it.
//
// Input: a byte choosing the resource type, then the stored state's JSON. An
// upgrade either fails with an error diagnostic or gives msgpack of the
// resource's type that holds the same value as the JSON.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/fuzz/fuzz.h"
#include "tfplugin/codec.h"
#include "tfplugin/server.h"

namespace {

tfplugin::ProviderServer& Server() {
  static auto* server = new tfplugin::ProviderServer(provider::New("0.0.0")());
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<const fuzz::NamedType*> resources;
  for (const auto& t : fuzz::ProviderTypes())
    if (t.name.starts_with("valtorra_")) resources.push_back(&t);
  const fuzz::NamedType& r = *resources[data[0] % resources.size()];
  const std::string json(reinterpret_cast<const char*>(data) + 1, size - 1);

  tfplugin6::UpgradeResourceState::Request req;
  req.set_type_name(r.name);
  req.set_version(0);
  req.mutable_raw_state()->set_json(json);
  tfplugin6::UpgradeResourceState::Response resp;
  const auto ctx = Server().NewCallContext();
  fuzz::Check(Server().UpgradeResourceState(ctx, req, &resp).ok(), "the call itself failed");

  const auto expected = tfplugin::codec::DecodeJSON(json, r.type, {.ignore_unknown_attributes = true});
  if (resp.diagnostics_size() > 0) {
    for (const auto& d : resp.diagnostics())
      fuzz::Check(d.severity() == tfplugin6::Diagnostic::ERROR && !d.summary().empty(),
                  "a failed upgrade says why, as an error");
    // Empty JSON is no state rather than a failure.
    fuzz::Check(!json.empty() && !expected,
                [&] { return "state that decodes was refused: " + resp.diagnostics(0).detail(); });
    return 0;
  }
  fuzz::Check(json.empty() || expected.has_value(), "state that does not decode was accepted");
  const auto got = tfplugin::codec::DecodeMsgpack(resp.upgraded_state().msgpack(), r.type);
  if (!got) fuzz::Fail("the upgraded state does not decode: " + got.error());
  const tfplugin::Value want = json.empty() ? tfplugin::Value::Null() : *expected;
  fuzz::Check(*got == want,
              [&] { return "the upgraded state differs from the stored one: " + got->DebugString() + " vs " +
                                want.DebugString(); });
  if (got->IsKnown()) {
    for (const auto& [name, _] : r.type.Attributes())
      fuzz::Check(got->Get(name) != nullptr, [&] { return "the upgraded state lacks attribute " + name; });
    fuzz::Check(!got->ContainsUnknown(), "stored state came back with an unknown value");
  }
  return 0;
}
