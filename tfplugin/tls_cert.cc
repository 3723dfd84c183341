#include "tfplugin/tls_cert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <memory>

namespace tfplugin::transport {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Thirty years, as go-plugin's own certificates; the process never lives that long.
constexpr long kValiditySeconds = 30L * 365 * 24 * 60 * 60;
// Tolerates a host clock slightly behind ours.
constexpr long kBackdateSeconds = 30;

common::Error Failed(const char* what) {
  return common::NewError(std::string("could not create the plugin's TLS certificate: ") + what);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// OpenSSL 3.0 turns a key into DER and back through its encoder and decoder registries,
// which are searched afresh on every use and were a third of the process's start. The
// certificate and the key are few fixed fields for P-256, so they are put together here.
constexpr size_t kScalarBytes = 32;
constexpr size_t kPointBytes = 65;  // uncompressed: 0x04, x, y

// The public key as the certificate carries it: id-ecPublicKey on prime256v1.
bool SetPublicKey(X509* cert, const EVP_PKEY* key) {
  std::array<unsigned char, kPointBytes> point;
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                      point.size(), &len) != 1 ||
      len != point.size()) {
    return false;
  }
  auto* bits = static_cast<unsigned char*>(OPENSSL_memdup(point.data(), len));
  if (bits == nullptr) return false;
  if (X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert), OBJ_nid2obj(NID_X9_62_id_ecPublicKey),
                             V_ASN1_OBJECT, OBJ_nid2obj(NID_X9_62_prime256v1), bits,
                             static_cast<int>(len)) != 1) {
    OPENSSL_free(bits);
    return false;
  }
  return true;
}

// The private key as an "EC PRIVATE KEY" PEM (RFC 5915): version 1, the scalar, the curve
// and the public point, in DER of fixed length for P-256.
std::string EcPrivateKeyPem(const EVP_PKEY* key) {
  static constexpr unsigned char kHead[] = {0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20};
  static constexpr unsigned char kCurveAndPointHead[] = {
      0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07,  // [0] prime256v1
      0xa1, 0x44, 0x03, 0x42, 0x00};                                            // [1] BIT STRING
  std::array<unsigned char, sizeof kHead + kScalarBytes + sizeof kCurveAndPointHead + kPointBytes>
      der;
  static_assert(der.size() == 2 + 0x77);
  unsigned char* at = std::copy(std::begin(kHead), std::end(kHead), der.begin());
  BIGNUM* scalar = nullptr;
  size_t point_len = 0;
  bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &scalar) == 1 &&
            BN_bn2binpad(scalar, at, kScalarBytes) == static_cast<int>(kScalarBytes);
  BN_clear_free(scalar);
  at = std::copy(std::begin(kCurveAndPointHead), std::end(kCurveAndPointHead), at + kScalarBytes);
  ok = ok && EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, at,
                                             kPointBytes, &point_len) == 1 &&
       point_len == kPointBytes;
  std::string pem;
  if (BioPtr bio(BIO_new(BIO_s_mem()));
      ok && bio && PEM_write_bio(bio.get(), "EC PRIVATE KEY", "", der.data(), der.size()) > 0) {
    pem = BioText(bio.get());
  }
  OPENSSL_cleanse(der.data(), der.size());
  return pem;
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

std::expected<TlsIdentity, common::Error> GenerateTlsIdentity() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(Failed("key generation failed"));

  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return std::unexpected(Failed("out of memory"));
  }
  BnPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return std::unexpected(Failed("no serial number"));
  }
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) == nullptr) {
    return std::unexpected(Failed("bad validity"));
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>("localhost");
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || !SetPublicKey(cert.get(), key.get())) {
    return std::unexpected(Failed("bad subject"));
  }
  // The host trusts exactly this certificate as its root, so it must be a CA.
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      !AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash")) {
    return std::unexpected(Failed("bad extensions"));
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return std::unexpected(Failed("signing failed"));
  }

  TlsIdentity id;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return std::unexpected(Failed("encoding failed"));
  }
  id.cert_pem = BioText(cert_bio.get());
  unsigned char* der = nullptr;
  int der_len = i2d_X509(cert.get(), &der);
  if (der_len <= 0) return std::unexpected(Failed("encoding failed"));
  id.cert_der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(der_len));
  OPENSSL_free(der);
  id.key = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
  return id;
}

std::string PrivateKeyPem(const TlsIdentity& id) {
  return id.key ? EcPrivateKeyPem(id.key.get()) : std::string();
}

common::Error CheckCertificatePem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (cert) return nullptr;
  ERR_clear_error();  // leave no stale error behind for the TLS code
  return common::NewError(
      "The host's client certificate in PLUGIN_CLIENT_CERT is not a PEM certificate.");
}

}  // namespace tfplugin::transport
