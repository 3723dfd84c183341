// Hands gRPC's TLS server a private key already in memory.
#pragma once

#include <openssl/evp.h>

#include <expected>
#include <string>

#include "common/error.h"

namespace tfplugin::transport {

// A key lent to gRPC by reference: gRPC takes "engine:<engine id>:<key id>" in place of a PEM
// key and loads it from that OpenSSL engine. PEM would cost OpenSSL 3.0's decoder search,
// a sixth of each start, and put the key into a string. The reference resolves while this
// object lives; gRPC holds its own reference to the key once the server is built.
class LentKey {
 public:
  [[nodiscard]] static std::expected<LentKey, common::Error> Lend(EVP_PKEY* key);
  LentKey(LentKey&& other) noexcept;
  LentKey& operator=(LentKey&&) = delete;
  LentKey(const LentKey&) = delete;
  ~LentKey();

  // What goes where gRPC expects the PEM private key.
  const std::string& reference() const { return reference_; }

 private:
  explicit LentKey(std::string key_id);
  std::string key_id_;
  std::string reference_;
};

}  // namespace tfplugin::transport
