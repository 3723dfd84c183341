#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "tfplugin/tls_cert.h"

namespace tfplugin::transport {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

CertPtr ParsePem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

TEST(TlsIdentity, SelfSignedLocalhostCertForBothEnds) {
  auto id = GenerateTlsIdentity();
  ASSERT_TRUE(id.has_value()) << id.error()->Text();
  CertPtr cert = ParsePem(id->cert_pem);
  ASSERT_TRUE(cert);

  // The DER the host gets is the same certificate.
  const auto* der = reinterpret_cast<const unsigned char*>(id->cert_der.data());
  CertPtr from_der(d2i_X509(nullptr, &der, static_cast<long>(id->cert_der.size())));
  ASSERT_TRUE(from_der);
  EXPECT_EQ(X509_cmp(cert.get(), from_der.get()), 0);

  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "localhost");

  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  uint32_t eku = X509_get_extended_key_usage(cert.get());
  EXPECT_TRUE(eku & XKU_SSL_SERVER);
  EXPECT_TRUE(eku & XKU_SSL_CLIENT);
  EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
  EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_CLIENT, 0), 1);

  // Self-signed by the key that came with it.
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);
  std::string key_pem = PrivateKeyPem(*id);
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
  EVP_PKEY_free(key);

  // Valid now, also to a host clock a few seconds behind, and for decades.
  time_t now = time(nullptr);
  time_t earlier = now - 10, decades = now + 25L * 365 * 24 * 3600;
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert.get()), &earlier), 0);
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(cert.get()), &decades), 0);
}

TEST(TlsIdentity, FreshKeyEachTime) {
  auto a = GenerateTlsIdentity();
  auto b = GenerateTlsIdentity();
  ASSERT_TRUE(a && b);
  EXPECT_NE(EVP_PKEY_eq(a->key.get(), b->key.get()), 1);
  EXPECT_NE(a->cert_der, b->cert_der);
}

TEST(CheckCertificatePem, AcceptsOnlyACertificate) {
  auto id = GenerateTlsIdentity();
  ASSERT_TRUE(id);
  EXPECT_EQ(CheckCertificatePem(id->cert_pem), nullptr);
  EXPECT_NE(CheckCertificatePem(""), nullptr);
  EXPECT_NE(CheckCertificatePem("not a certificate"), nullptr);
  EXPECT_NE(CheckCertificatePem(PrivateKeyPem(*id)), nullptr);
}

}  // namespace
}  // namespace tfplugin::transport
