// Engines are deprecated in OpenSSL 3.0 but still the only way gRPC's server accepts a key
// other than as PEM. Must come before any OpenSSL header.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "tfplugin/key_engine.h"

#include <openssl/engine.h>

#include <map>
#include <mutex>

namespace tfplugin::transport {
namespace {

constexpr char kEngineId[] = "valtorra-lent-key";

struct Lent {
  std::mutex mu;
  std::map<std::string, EVP_PKEY*> keys;
  unsigned long next = 0;
};

Lent& LentKeys() {
  static Lent* lent = new Lent;  // outlives every server; engines may be asked at exit
  return *lent;
}

EVP_PKEY* LoadLentKey(ENGINE*, const char* key_id, UI_METHOD*, void*) {
  Lent& lent = LentKeys();
  std::lock_guard lock(lent.mu);
  auto it = lent.keys.find(key_id);
  if (it == lent.keys.end() || EVP_PKEY_up_ref(it->second) != 1) return nullptr;
  return it->second;
}

// Adds the engine to OpenSSL's list once; true when it can be found there by its id. The
// process keeps its own reference for good: gRPC takes one it never gives back, so the engine
// outlives OpenSSL's clean-up at exit either way, and this way it stays reachable.
bool EngineRegistered() {
  static ENGINE* const engine = [] {
    ENGINE* e = ENGINE_new();
    if (e == nullptr) return e;
    if (ENGINE_set_id(e, kEngineId) != 1 ||
        ENGINE_set_name(e, "keys lent to the TLS server by this process") != 1 ||
        ENGINE_set_load_privkey_function(e, LoadLentKey) != 1 || ENGINE_add(e) != 1) {
      ENGINE_free(e);
      return static_cast<ENGINE*>(nullptr);
    }
    return e;
  }();
  // gRPC falls back to loading a shared object of that name if the id is unknown; make
  // sure it never has to.
  ENGINE* found = engine != nullptr ? ENGINE_by_id(kEngineId) : nullptr;
  if (found == nullptr) return false;
  ENGINE_free(found);
  return true;
}

}  // namespace

std::expected<LentKey, common::Error> LentKey::Lend(EVP_PKEY* key) {
  if (!EngineRegistered() || EVP_PKEY_up_ref(key) != 1) {
    return std::unexpected(common::NewError("could not hand the plugin's TLS key to the server"));
  }
  Lent& lent = LentKeys();
  std::lock_guard lock(lent.mu);
  std::string id = std::to_string(++lent.next);
  lent.keys.emplace(id, key);
  return LentKey(std::move(id));
}

LentKey::LentKey(std::string key_id)
    : key_id_(std::move(key_id)),
      reference_(std::string("engine:") + kEngineId + ":" + key_id_) {}

LentKey::LentKey(LentKey&& other) noexcept
    : key_id_(std::move(other.key_id_)), reference_(std::move(other.reference_)) {
  other.key_id_.clear();
}

LentKey::~LentKey() {
  if (key_id_.empty()) return;
  Lent& lent = LentKeys();
  std::lock_guard lock(lent.mu);
  if (auto it = lent.keys.find(key_id_); it != lent.keys.end()) {
    EVP_PKEY_free(it->second);
    lent.keys.erase(it);
  }
}

}  // namespace tfplugin::transport
