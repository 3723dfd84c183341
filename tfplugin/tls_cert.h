// The throwaway identity the plugin presents to the host under AutoMTLS.
#pragma once

#include <openssl/evp.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tfplugin::transport {

struct TlsIdentity {
  std::string cert_pem;
  std::string cert_der;
  // The server lends it to gRPC as it is; it never needs the key as text.
  std::shared_ptr<EVP_PKEY> key;
};

// A fresh ECDSA P-256 key and a self-signed certificate for "localhost" that
// is good for server and client auth and may act as its own root.
[[nodiscard]] std::expected<TlsIdentity, common::Error> GenerateTlsIdentity();

// The identity's key as an "EC PRIVATE KEY" PEM, for a peer that reads keys only as text
// (the tests' and the benchmark's stand-in hosts); empty if it cannot be written.
[[nodiscard]] std::string PrivateKeyPem(const TlsIdentity& id);

// Null when `pem` holds at least one parseable certificate.
[[nodiscard]] common::Error CheckCertificatePem(std::string_view pem);

}  // namespace tfplugin::transport
