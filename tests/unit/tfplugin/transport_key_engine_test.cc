// gRPC loads a lent key as "engine:<engine id>:<key id>" through these same calls.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/engine.h>

#include <optional>
#include <string>
#include <utility>

#include "tfplugin/key_engine.h"
#include "tfplugin/tls_cert.h"

namespace tfplugin::transport {
namespace {

// What gRPC would load for `reference`, or null.
std::shared_ptr<EVP_PKEY> Load(const std::string& reference) {
  const std::string prefix = "engine:";
  if (reference.rfind(prefix, 0) != 0) return nullptr;
  size_t colon = reference.find(':', prefix.size());
  if (colon == std::string::npos) return nullptr;
  std::string engine_id = reference.substr(prefix.size(), colon - prefix.size());
  ENGINE* e = ENGINE_by_id(engine_id.c_str());
  if (e == nullptr) return nullptr;
  EVP_PKEY* key = nullptr;
  if (ENGINE_init(e) == 1) {
    key = ENGINE_load_private_key(e, reference.c_str() + colon + 1, nullptr, nullptr);
    ENGINE_finish(e);
  }
  ENGINE_free(e);
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

bool Same(const std::shared_ptr<EVP_PKEY>& a, const std::shared_ptr<EVP_PKEY>& b) {
  return a && b && EVP_PKEY_eq(a.get(), b.get()) == 1;
}

TEST(LentKey, ResolvesToItsOwnKeyOnlyWhileLent) {
  auto a = GenerateTlsIdentity();
  auto b = GenerateTlsIdentity();
  ASSERT_TRUE(a && b);
  auto lent_a = LentKey::Lend(a->key.get());
  auto lent_b = LentKey::Lend(b->key.get());
  ASSERT_TRUE(lent_a && lent_b);
  EXPECT_NE(lent_a->reference(), lent_b->reference());
  EXPECT_TRUE(Same(Load(lent_a->reference()), a->key));
  EXPECT_TRUE(Same(Load(lent_b->reference()), b->key));

  // A move hands the loan on; only the last owner's end takes the key back.
  std::string reference = lent_a->reference();
  std::optional<LentKey> moved(std::move(*lent_a));
  lent_a = std::unexpected(nullptr);
  EXPECT_TRUE(Same(Load(reference), a->key));
  moved.reset();
  EXPECT_EQ(Load(reference), nullptr);
  EXPECT_TRUE(Same(Load(lent_b->reference()), b->key)) << "ending one loan ends only that one";

  // A key loaded while lent stays usable after the loan ends, as gRPC keeps it.
  auto kept = Load(lent_b->reference());
  lent_b = std::unexpected(nullptr);
  EXPECT_TRUE(Same(kept, b->key));
  EXPECT_EQ(Load("engine:valtorra-lent-key:no-such-key"), nullptr);
}

}  // namespace
}  // namespace tfplugin::transport
