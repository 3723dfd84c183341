// The throwaway identity the plugin presents to the host under AutoMTLS.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tfplugin::transport {

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_der;
};

// A fresh ECDSA P-256 key and a self-signed certificate for "localhost" that
// is good for server and client auth and may act as its own root.
[[nodiscard]] std::expected<TlsIdentity, common::Error> GenerateTlsIdentity();

// Null when `pem` holds at least one parseable certificate.
[[nodiscard]] common::Error CheckCertificatePem(std::string_view pem);

}  // namespace tfplugin::transport
