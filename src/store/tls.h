#pragma once

// The node's TLS certificate and key as loaded from tls.crt and tls.key.

#include <memory>
#include <string>

// OpenSSL's X509 and EVP_PKEY, named by their struct tags so that this header needs no OpenSSL
// header (on Windows, <wincrypt.h> turns some OpenSSL names into macros).
struct x509_st;
struct evp_pkey_st;

namespace vesk::store {

// A certificate and its private key, checked to belong together. Holds both as OpenSSL objects and
// as the PEM texts they were read from, so a server can take whichever its TLS library wants:
//   ctx.use_certificate_chain(asio::buffer(pair.CertificatePEM()));
//   ctx.use_private_key(asio::buffer(pair.KeyPEM()), asio::ssl::context::pem);
// or SSL_CTX_use_certificate(ctx, pair.Certificate()) and SSL_CTX_use_PrivateKey(ctx, pair.Key()).
// Immutable once loaded; copies share the OpenSSL objects and are safe to read from any thread.
class TLSPair {
 public:
  TLSPair() = default;  // holds no certificate
  TLSPair(std::string certificate_pem, std::string key_pem, std::shared_ptr<x509_st> certificate,
          std::shared_ptr<evp_pkey_st> key, std::string certificate_der);

  bool empty() const { return certificate_ == nullptr; }
  // The whole content of tls.crt: the node's certificate first (any further certificates follow).
  const std::string& CertificatePEM() const { return certificate_pem_; }
  const std::string& KeyPEM() const { return key_pem_; }
  // The node's own certificate (the first of the chain) and the key; owned by the pair.
  x509_st* Certificate() const { return certificate_.get(); }
  evp_pkey_st* Key() const { return key_.get(); }
  // DER bytes of the node's certificate.
  const std::string& CertificateDER() const { return certificate_der_; }

 private:
  std::string certificate_pem_;
  std::string key_pem_;
  std::shared_ptr<x509_st> certificate_;
  std::shared_ptr<evp_pkey_st> key_;
  std::string certificate_der_;
};

// SHA-256 of the DER bytes of the pair's certificate as 64 lowercase hexadecimal digits; empty for
// a pair without a certificate. Devices pin this value.
std::string Fingerprint(const TLSPair& pair);

}  // namespace vesk::store
