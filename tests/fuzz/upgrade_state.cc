// UpgradeResourceState, which reads the stored JSON state of every resource
// before any other use of it.
//
// Input: a byte choosing the resource type, then the stored state's JSON. An
// upgrade either fails with an error diagnostic or gives msgpack of the
// resource's type. Two independent readers judge it: nlohmann-json reads the
// stored state and msgpack-cxx the upgraded one, and the two must hold the
// same value of the type; an upgrade may fail only where the stored state is
// no value of the type.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include "tests/fuzz/fuzz.h"
#include "tfplugin/codec.h"
#include "tfplugin/server.h"

namespace {

using nlohmann::json;
using tfplugin::Type;

tfplugin::ProviderServer& Server() {
  static auto* server = new tfplugin::ProviderServer(provider::New("0.0.0")());
  return *server;
}

// Refuse: no value of the type; Accept: the value it is; Either: the provider's
// own reading of numbers written as text decides.
enum class Verdict { Refuse, Accept, Either };

Verdict Worse(Verdict a, Verdict b) {
  if (a == Verdict::Refuse || b == Verdict::Refuse) return Verdict::Refuse;
  return a == Verdict::Either || b == Verdict::Either ? Verdict::Either : Verdict::Accept;
}

int Depth(const json& j) {
  int deepest = 0;
  if (j.is_structured())
    for (const auto& e : j) deepest = std::max(deepest, Depth(e));
  return j.is_structured() ? deepest + 1 : 0;
}

std::string_view Text(const msgpack::object& o) { return {o.via.str.ptr, o.via.str.size}; }

bool IsInteger(const msgpack::object& o) {
  return o.type == msgpack::type::POSITIVE_INTEGER || o.type == msgpack::type::NEGATIVE_INTEGER;
}

// A JSON number and a msgpack number are the same number. Integers stay exact;
// a number that is an integer may travel as either.
bool SameNumber(const json& j, const msgpack::object& o) {
  if (IsInteger(o)) {
    const bool negative = o.type == msgpack::type::NEGATIVE_INTEGER;
    if (j.is_number_unsigned()) return !negative && o.via.u64 == j.get<uint64_t>();
    if (j.is_number_integer()) return negative ? o.via.i64 == j.get<int64_t>()
                                               : j.get<int64_t>() >= 0 &&
                                                     o.via.u64 == static_cast<uint64_t>(j.get<int64_t>());
    const double d = j.get<double>();
    return negative ? static_cast<double>(o.via.i64) == d : static_cast<double>(o.via.u64) == d;
  }
  if (o.type != msgpack::type::FLOAT64 && o.type != msgpack::type::FLOAT32) return false;
  return j.get<double>() == o.via.f64;
}

// Whether `j` (nlohmann's reading of the stored state) is a value of `type`,
// and, when `o` is given (msgpack-cxx's reading of the upgraded state), that
// `o` holds that value. Null is a value of every type.
Verdict Judge(const json& j, const Type& type, const msgpack::object* o, const std::string& at) {
  // Checked only with the upgraded state at hand; `ok` is read only then.
  auto expect = [&](auto ok, const char* what) {
    if (o) fuzz::Check(ok(), [&] { return at + ": " + what + ", stored " + j.dump().substr(0, 200); });
  };
  if (j.is_null()) {
    expect([&] { return o->type == msgpack::type::NIL; }, "null stays null");
    return Verdict::Accept;
  }
  switch (type.kind()) {
    case Type::Kind::String:
      if (j.is_string()) {
        expect([&] { return o->type == msgpack::type::STR && Text(*o) == j.get_ref<const std::string&>(); },
               "the same string");
        return Verdict::Accept;
      }
      // A number or bool stored where a string belongs is kept as its JSON text.
      if (!j.is_number() && !j.is_boolean()) return Verdict::Refuse;
      // JSON has no text for them: what the provider keeps is its own choice.
      if (j.is_number_float() && !std::isfinite(j.get<double>())) return Verdict::Either;
      expect([&] { return o->type == msgpack::type::STR &&
                 json::parse(Text(*o), nullptr, false, false) == j; },
             "a stored number or bool becomes its text");
      return Verdict::Accept;
    case Type::Kind::Bool:
      if (j.is_boolean() || j == "true" || j == "false") {
        expect([&] { return o->type == msgpack::type::BOOLEAN && o->via.boolean == (j == true || j == "true"); },
               "the same bool");
        return Verdict::Accept;
      }
      return Verdict::Refuse;
    case Type::Kind::Number:
      if (j.is_string()) {
        const std::string& text = j.get_ref<const std::string&>();
        char* end = nullptr;
        const double d = std::strtod(text.c_str(), &end);
        expect([&] { return !text.empty() && end == text.c_str() + text.size() &&
                   SameNumber(json(d), *o); },
               "a number written as text is that number");
        return Verdict::Either;
      }
      if (!j.is_number() || (j.is_number_float() && !std::isfinite(j.get<double>())))
        return Verdict::Refuse;
      expect([&] { return SameNumber(j, *o); }, "the same number");
      return Verdict::Accept;
    case Type::Kind::List: {
      if (!j.is_array()) return Verdict::Refuse;
      expect([&] { return o->type == msgpack::type::ARRAY && o->via.array.size == j.size(); },
             "a list of as many elements");
      Verdict v = Verdict::Accept;
      for (size_t k = 0; k < j.size(); ++k)
        v = Worse(v, Judge(j[k], type.Elem(), o ? &o->via.array.ptr[k] : nullptr,
                           at + "[" + std::to_string(k) + "]"));
      return v;
    }
    case Type::Kind::Map:
    case Type::Kind::Object: {
      if (!j.is_object()) return Verdict::Refuse;
      const bool is_map = type.kind() == Type::Kind::Map;
      // A map holds what was stored; an object every attribute of its type (the
      // stored ones the type lacks are dropped), in the type's order.
      size_t want = is_map ? j.size() : type.Attributes().size();
      expect([&] { return o->type == msgpack::type::MAP && o->via.map.size == want; }, "as many entries");
      auto find = [&](std::string_view name) -> const msgpack::object* {
        if (!o) return nullptr;
        for (uint32_t k = 0; k < o->via.map.size; ++k)
          if (o->via.map.ptr[k].key.type == msgpack::type::STR && Text(o->via.map.ptr[k].key) == name)
            return &o->via.map.ptr[k].val;
        return nullptr;
      };
      Verdict v = Verdict::Accept;
      if (is_map) {
        for (const auto& [k, e] : j.items()) {
          const msgpack::object* entry = find(k);
          expect([&] { return entry != nullptr; }, "every stored entry");
          v = Worse(v, Judge(e, type.Elem(), entry, at + "[\"" + k + "\"]"));
        }
        return v;
      }
      for (const auto& [name, t] : type.Attributes()) {
        const msgpack::object* entry = find(name);
        expect([&] { return entry != nullptr; }, "every attribute of the type");
        const auto stored = j.find(name);
        if (stored == j.end()) {
          expect([&] { return entry->type == msgpack::type::NIL; }, "an attribute not stored is null");
          continue;
        }
        v = Worse(v, Judge(*stored, t, entry, at + "." + name));
      }
      return v;
    }
  }
  return Verdict::Refuse;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<const fuzz::NamedType*> resources;
  for (const auto& t : fuzz::ProviderTypes())
    if (t.name.starts_with("valtorra_")) resources.push_back(&t);
  const fuzz::NamedType& r = *resources[data[0] % resources.size()];
  const std::string stored(reinterpret_cast<const char*>(data) + 1, size - 1);

  tfplugin6::UpgradeResourceState::Request req;
  req.set_type_name(r.name);
  req.set_version(0);
  req.mutable_raw_state()->set_json(stored);
  tfplugin6::UpgradeResourceState::Response resp;
  const auto ctx = Server().NewCallContext();
  fuzz::Check(Server().UpgradeResourceState(ctx, req, &resp).ok(), "the call itself failed");

  // nlohmann's reading; state nested deeper than the decoder follows is refused,
  // and so is a NUL byte, which JSON never allows but nlohmann takes as the end.
  const json doc = json::parse(stored, nullptr, false);
  const bool readable = !stored.empty() && !doc.is_discarded() && stored.find('\0') == std::string::npos &&
                        Depth(doc) <= tfplugin::codec::kMaxDepth;
  if (resp.diagnostics_size() > 0) {
    for (const auto& d : resp.diagnostics())
      fuzz::Check(d.severity() == tfplugin6::Diagnostic::ERROR && !d.summary().empty(),
                  "a failed upgrade says why, as an error");
    // Empty JSON is no state rather than a failure.
    fuzz::Check(!stored.empty(), "empty state was refused");
    fuzz::Check(!readable || Judge(doc, r.type, nullptr, r.name) != Verdict::Accept,
                [&] { return "state of the type was refused: " + resp.diagnostics(0).detail(); });
    return 0;
  }
  const std::string& upgraded = resp.upgraded_state().msgpack();
  msgpack::object_handle read;
  try {
    size_t offset = 0;
    read = msgpack::unpack(upgraded.data(), upgraded.size(), offset);
    fuzz::Check(offset == upgraded.size(), "bytes after the upgraded state");
  } catch (const std::exception& e) {
    fuzz::Fail(std::string("msgpack-cxx cannot read the upgraded state: ") + e.what());
  }
  if (stored.empty()) {
    fuzz::Check(read.get().type == msgpack::type::NIL, "no state became a value");
    return 0;
  }
  fuzz::Check(readable, "state that nlohmann-json cannot read, or too deep, was accepted");
  fuzz::Check(Judge(doc, r.type, &read.get(), r.name) != Verdict::Refuse,
              "state that is no value of the type was accepted");
  // Stored state holds no unknown value, and the decoder's own reading agrees.
  const auto got = tfplugin::codec::DecodeMsgpack(upgraded, r.type);
  if (!got) fuzz::Fail("the upgraded state does not decode: " + got.error());
  if (got->IsKnown()) {
    for (const auto& [name, _] : r.type.Attributes())
      fuzz::Check(got->Get(name) != nullptr, [&] { return "the upgraded state lacks attribute " + name; });
    fuzz::Check(!got->ContainsUnknown(), "stored state came back with an unknown value");
  }
  return 0;
}
