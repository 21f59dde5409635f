/*
 * Makes, writes and loads the node's TLS key and self-signed certificate. TLSCertificate checks
 * for tls.crt and, under a file lock, calls generateCert when it is missing, then always reads the
 * pair back through loadPair. generateCert makes a P-256 key, has buildCertificate assemble a
 * certificate for localhost, the name, name.local and both loopback addresses, and encodes both as
 * PEM in memory before writing the key and then the certificate by rename. loadPair parses both
 * files, checks that key and certificate match and keeps the certificate's DER encoding, which
 * Fingerprint hashes. OpenSSL failures become Errors through opensslError, which also empties
 * OpenSSL's error queue.
 */
#include "store/tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <utility>

#include "common/text.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "store/internal.h"
#include "store/store.h"

namespace vesk::store {
namespace {

constexpr unsigned kFileMode = 0600;

// Turns an OpenSSL free function into a stateless unique_ptr deleter type, so each pointer alias
// below frees with the matching function.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;
using ConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;

struct UsageDeleter {
  // An EXTENDED_KEY_USAGE is a stack of objects: pop_free frees every object and then the stack.
  void operator()(EXTENDED_KEY_USAGE* p) const { sk_ASN1_OBJECT_pop_free(p, ASN1_OBJECT_free); }
};
struct NamesDeleter {
  // GENERAL_NAMES_free frees the stack along with every name pushed onto it, and with it each
  // value that addAltName handed over.
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};

// "what: OpenSSL's reason", emptying OpenSSL's error queue so that nothing stale reaches a later
// report.
Error opensslError(std::string_view what) {
  // Peeks at the newest entry without removing it; code 0 means the queue is empty, and the text
  // is then just what.
  unsigned long code = ERR_peek_last_error();
  std::string text(what);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text.append(": ").append(reason != nullptr ? reason : "unknown error");
  }
  ERR_clear_error();
  return Error(std::move(text));
}

// Copies the memory BIO's contents; the BIO keeps ownership of its buffer.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Twenty years on by the calendar: same month, day and time of day; 29 February becomes 1 March.
std::chrono::sys_seconds addYears(std::chrono::sys_seconds t, int years) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t);
  const auto time_of_day = t - day;
  year_month_day date{day};
  year_month_day later = (date.year() + std::chrono::years(years)) / date.month() / date.day();
  // Month and day come from a real date, so only 29 February moved into a non-leap year fails
  // ok(); the last day of that month plus one gives 1 March, and the time of day is then added
  // back.
  sys_days later_day = later.ok() ? sys_days(later) : sys_days(later.year() / later.month() / last) + days(1);
  return later_day + time_of_day;
}

// Separates input with no PEM at all from PEM that fails to parse: a BEGIN marker must be followed
// somewhere by an END marker.
bool hasPEMBlock(std::string_view text) {
  auto begin = text.find("-----BEGIN ");
  return begin != std::string_view::npos && text.find("-----END ", begin) != std::string_view::npos;
}

// Returns false when OpenSSL cannot set the time; the caller turns that into an error.
bool setTime(ASN1_TIME* field, std::chrono::sys_seconds t) {
  return ASN1_TIME_set(field, static_cast<std::time_t>(t.time_since_epoch().count())) != nullptr;
}

// Appends one subject alternative name of gen_type (GEN_DNS, GEN_IPADD) holding the bytes as an
// ASN.1 string of asn1_type.
bool addAltName(GENERAL_NAMES* names, int gen_type, int asn1_type, const void* bytes, std::size_t size) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_STRING* value = ASN1_STRING_type_new(asn1_type);
  // On failure neither object is owned by the other yet, so each is freed on its own.
  if (name == nullptr || value == nullptr || ASN1_STRING_set(value, bytes, static_cast<int>(size)) != 1) {
    GENERAL_NAME_free(name);
    ASN1_STRING_free(value);
    return false;
  }
  // set0 hands value to name, so from here on only name is freed.
  GENERAL_NAME_set0_value(name, gen_type, value);
  // A failed push leaves name unowned and it is freed; after a successful push the stack owns it.
  if (sk_GENERAL_NAME_push(names, name) == 0) {
    GENERAL_NAME_free(name);
    return false;
  }
  return true;
}

bool addDNSName(GENERAL_NAMES* names, std::string_view dns) {
  return addAltName(names, GEN_DNS, V_ASN1_IA5STRING, dns.data(), dns.size());
}

// The address goes in as raw octets, sized by the array: 4 for IPv4, 16 for IPv6.
template <std::size_t N>
bool addIPAddress(GENERAL_NAMES* names, const unsigned char (&address)[N]) {
  return addAltName(names, GEN_IPADD, V_ASN1_OCTET_STRING, address, N);
}

Result<X509Ptr> buildCertificate(EVP_PKEY* key, std::string_view name,
                                 std::chrono::system_clock::time_point now) {
  X509Ptr cert(X509_new());
  // Version 3 is needed for the extensions added below.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
    return opensslError("x509: new certificate");

  // Uniform in [0, 2^127): 16 random bytes with the top bit cleared.
  std::string serial_bytes = randomBytes(16);
  // With the top bit cleared, the serial stays positive and its DER integer takes at most 16
  // octets, with no leading zero byte.
  serial_bytes[0] = static_cast<char>(static_cast<unsigned char>(serial_bytes[0]) & 0x7F);
  BignumPtr serial(BN_bin2bn(reinterpret_cast<const unsigned char*>(serial_bytes.data()),
                             static_cast<int>(serial_bytes.size()), nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return opensslError("x509: serial number");
  }

  // Written directly as a UTF8String: the string table's 64-character limit on common names would
  // refuse long node names that are fine as DNS names.
  const std::string common_name = "vesk-node " + std::string(name);
  // The same name is set as subject and issuer, which makes the certificate self-signed.
  NamePtr subject(X509_NAME_new());
  if (!subject ||
      X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1 ||
      X509_set_subject_name(cert.get(), subject.get()) != 1 ||
      X509_set_issuer_name(cert.get(), subject.get()) != 1) {
    return opensslError("x509: subject");
  }

  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  // notBefore is set an hour back, so a client whose clock runs a little behind still accepts a
  // new certificate.
  if (!setTime(X509_getm_notBefore(cert.get()), seconds - std::chrono::hours(1)) ||
      !setTime(X509_getm_notAfter(cert.get()), addYears(seconds, 20))) {
    return opensslError("x509: validity");
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return opensslError("x509: public key");

  BitStringPtr key_usage(ASN1_BIT_STRING_new());
  // Only bit 0 (digitalSignature) is set, and the extension is marked critical.
  if (!key_usage || ASN1_BIT_STRING_set_bit(key_usage.get(), 0, 1) != 1 ||  // digitalSignature
      X509_add1_ext_i2d(cert.get(), NID_key_usage, key_usage.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return opensslError("x509: key usage");
  }
  std::unique_ptr<EXTENDED_KEY_USAGE, UsageDeleter> ext_usage(sk_ASN1_OBJECT_new_null());
  // serverAuth only, in a non-critical extension.
  if (!ext_usage || sk_ASN1_OBJECT_push(ext_usage.get(), OBJ_nid2obj(NID_server_auth)) == 0 ||
      X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, ext_usage.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return opensslError("x509: extended key usage");
  }
  // A fresh BASIC_CONSTRAINTS has cA false; marked critical, it keeps the certificate from acting
  // as a CA.
  ConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints ||
      X509_add1_ext_i2d(cert.get(), NID_basic_constraints, constraints.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return opensslError("x509: basic constraints");
  }

  std::unique_ptr<GENERAL_NAMES, NamesDeleter> alt_names(sk_GENERAL_NAME_new_null());
  static constexpr unsigned char kIPv4Loopback[4] = {127, 0, 0, 1};
  static constexpr unsigned char kIPv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::string local_name = std::string(name) + ".local";
  if (!alt_names || !addDNSName(alt_names.get(), "localhost") || !addDNSName(alt_names.get(), name) ||
      !addDNSName(alt_names.get(), local_name) || !addIPAddress(alt_names.get(), kIPv4Loopback) ||
      !addIPAddress(alt_names.get(), kIPv6Loopback) ||
      X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt_names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return opensslError("x509: subject alternative names");
  }

  // Signed with its own key over SHA-256; X509_sign returns 0 on failure.
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return opensslError("x509: sign");
  return cert;
}

}  // namespace

TLSPair::TLSPair(std::string certificate_pem, std::string key_pem, std::shared_ptr<x509_st> certificate,
                 std::shared_ptr<evp_pkey_st> key, std::string certificate_der)
    : certificate_pem_(std::move(certificate_pem)),
      key_pem_(std::move(key_pem)),
      certificate_(std::move(certificate)),
      key_(std::move(key)),
      certificate_der_(std::move(certificate_der)) {}

std::string Fingerprint(const TLSPair& pair) {
  // An empty pair yields an empty string; otherwise the 32-byte SHA-256 of the DER comes out as 64
  // hex digits.
  if (pair.empty()) return "";
  const std::string& der = pair.CertificateDER();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<void> generateCert(const std::filesystem::path& cert_path, const std::filesystem::path& key_path,
                          std::string_view name, std::chrono::system_clock::time_point now) {
  // DNS names are IA5Strings: ASCII only.
  for (char c : name) {
    // Checked before any key is made, so a name such as "café" fails at once and no file is
    // written.
    if (static_cast<unsigned char>(c) >= 0x80) {
      return Error("x509: " + Quote(name) + " cannot be encoded as an IA5String");
    }
  }
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return opensslError("generate key");
  auto cert = buildCertificate(key.get(), name, now);
  if (!cert) return cert.error();

  // SEC 1 ("EC PRIVATE KEY"), the traditional form of an EC key.
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // No cipher and no pass phrase, so the key is stored unencrypted, which loadPair requires.
  if (!key_bio || PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                                       nullptr) != 1) {
    return opensslError("encode key");
  }
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || PEM_write_bio_X509(cert_bio.get(), cert->get()) != 1)
    return opensslError("encode certificate");

  // The key first: tls.crt alone decides whether a pair exists, so a failure in between leads to a
  // whole new pair next time. The certificate appears by rename, never half written.
  if (auto written = platform::WriteFile(key_path, bioText(key_bio.get()), kFileMode); !written) {
    return written.error();
  }
  std::filesystem::path tmp = cert_path;
  tmp += ".tmp";
  auto written = platform::WriteFile(tmp, bioText(cert_bio.get()), kFileMode);
  // The rename is tried only after a full write; either failure removes the temporary file and
  // leaves tls.key in place, to be overwritten by the next attempt because tls.crt is still
  // missing.
  if (written) written = platform::Rename(tmp, cert_path);
  if (!written) {
    (void)platform::RemoveFile(tmp);
    return written.error();
  }
  return {};
}

Result<TLSPair> loadPair(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
  auto cert_pem = platform::ReadFile(cert_path);
  if (!cert_pem) return cert_pem.error();
  auto key_pem = platform::ReadFile(key_path);
  if (!key_pem) return key_pem.error();
  // Clears stale entries so that opensslError below reports only this parse's reason.
  ERR_clear_error();

  BioPtr cert_bio(BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
  if (!cert_bio) return opensslError("read certificate");
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    // Without a PEM block a fixed message is returned; otherwise OpenSSL's reason for the bad
    // block.
    if (!hasPEMBlock(*cert_pem)) {
      ERR_clear_error();
      return Error("failed to find any PEM data in certificate input");
    }
    return opensslError("failed to parse certificate");
  }

  BioPtr key_bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  if (!key_bio) return opensslError("read key");
  // No pass phrase callback may prompt on the console: an encrypted key is simply refused.
  static pem_password_cb* const kNoPassword = [](char*, int, int, void*) { return 0; };
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, kNoPassword, nullptr));
  if (!key) {
    if (!hasPEMBlock(*key_pem)) {
      ERR_clear_error();
      return Error("failed to find any PEM data in key input");
    }
    return opensslError("failed to parse private key");
  }
  // A certificate and key that parse fine but do not belong together are refused here.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error("private key does not match public key");
  }

  // Two passes: the first call measures the DER size, the second fills the buffer and advances
  // out, and the returned length must match the first.
  int der_size = i2d_X509(cert.get(), nullptr);
  if (der_size <= 0) return opensslError("encode certificate");
  std::string der(static_cast<std::size_t>(der_size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert.get(), &out) != der_size) return opensslError("encode certificate");

  // Ownership moves from the unique_ptrs into shared_ptrs with the same free functions; the pair
  // keeps the PEM text, the parsed objects and the DER.
  return TLSPair(std::move(*cert_pem), std::move(*key_pem), std::shared_ptr<X509>(cert.release(), X509_free),
                 std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free), std::move(der));
}

Result<TLSPair> Store::TLSCertificate(std::string_view name) {
  const auto cert_path = Path("tls.crt");
  const auto key_path = Path("tls.key");
  // Only "not found" counts as missing; any other stat error falls through to loadPair, which
  // reports its own read error.
  auto missing = [&] {
    auto info = platform::Stat(cert_path);
    return !info && info.error().Is(ErrorKind::kNotFound);
  };
  if (missing()) {
    // Two processes starting at once (info beside a first serve) must not each write half a pair:
    // the one that gets the lock makes it, the other finds it made.
    auto lock = platform::FileLock::Acquire(Path("tls.lock"));
    if (!lock) return lock.error();
    // Checked again under the lock: another process may have made the pair while this one waited.
    if (missing()) {
      if (auto made = generateCert(cert_path, key_path, name, std::chrono::system_clock::now()); !made) {
        return made.error();
      }
    }
  }
  // Runs even right after generation, so the caller always gets a pair that was read back and
  // checked.
  return loadPair(cert_path, key_path);
}

}  // namespace vesk::store
