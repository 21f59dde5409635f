#include "store/tls.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/internal.h"
#include "store/store.h"
#include "store_fixture.h"

namespace vesk::store {
namespace {

using namespace std::chrono;

std::string CommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (i < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<std::size_t>(ASN1_STRING_length(data)));
}

// Subject alternative names in order, as "DNS:x" and "IP:n bytes".
std::vector<std::string> AltNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                         static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName))));
    } else if (n->type == GEN_IPADD) {
      const unsigned char* ip = ASN1_STRING_get0_data(n->d.iPAddress);
      int len = ASN1_STRING_length(n->d.iPAddress);
      std::string text = "IP:";
      for (int b = 0; b < len; ++b) text += (b ? "." : "") + std::to_string(ip[b]);
      out.push_back(text);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

sys_seconds AsTime(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return sys_days{year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday} + hours(tm.tm_hour) +
         minutes(tm.tm_min) + seconds(tm.tm_sec);
}

bool IsLowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class TLSTest : public StoreFixture {
 protected:
  std::filesystem::path crt() const { return dir() / "tls.crt"; }
  std::filesystem::path key() const { return dir() / "tls.key"; }
};

TEST_F(TLSTest, FirstCallMakesThePairLaterCallsLoadIt) {
  auto pair = store().TLSCertificate("studio");
  ASSERT_TRUE(pair) << pair.error().message();
  X509* cert = pair->Certificate();
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(CommonName(cert), "vesk-node studio");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(AltNames(cert), (std::vector<std::string>{"DNS:localhost", "DNS:studio", "DNS:studio.local",
                                                      "IP:127.0.0.1", "IP:0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1"}));
  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_NE(X509_get_extension_flags(cert) & EXFLAG_BCONS, 0u);  // present, not a CA
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EXPECT_EQ(EVP_PKEY_get_bits(pair->Key()), 256);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  EXPECT_LE(BN_num_bits(serial), 127);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);

  EXPECT_TRUE(ReadText(key()).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(ReadText(crt()).starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(pair->KeyPEM(), ReadText(key()));
  EXPECT_EQ(pair->CertificatePEM(), ReadText(crt()));
  EXPECT_MODE(key(), 0600);
  EXPECT_MODE(crt(), 0600);
  EXPECT_FALSE(std::filesystem::exists(dir() / "tls.crt.tmp"));

  const std::string fingerprint = Fingerprint(*pair);
  EXPECT_TRUE(IsLowerHex64(fingerprint)) << fingerprint;

  // A new name later does not touch the certificate.
  auto again = store().TLSCertificate("renamed");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Fingerprint(*again), fingerprint);
  EXPECT_EQ(CommonName(again->Certificate()), "vesk-node studio");
}

TEST_F(TLSTest, ValidityIsAnHourBackAndTwentyCalendarYearsOn) {
  struct Case {
    sys_seconds now;
    sys_seconds not_after;
  };
  const Case kCases[] = {
      {sys_days{year{2026} / 11 / 15} + hours(18) + minutes(10),
       sys_days{year{2046} / 11 / 15} + hours(18) + minutes(10)},
      {sys_days{year{2028} / 2 / 29} + hours(12), sys_days{year{2048} / 2 / 29} + hours(12)},
      {sys_days{year{2027} / 2 / 28}, sys_days{year{2047} / 2 / 28}},
      // 2100 is no leap year.
      {sys_days{year{2080} / 2 / 29} + hours(6), sys_days{year{2100} / 3 / 1} + hours(6)},
  };

  for (const auto& c : kCases) {
    TempDir tmp;
    ASSERT_TRUE(generateCert(tmp.path() / "c", tmp.path() / "k", "box", system_clock::time_point(c.now)));
    auto pair = loadPair(tmp.path() / "c", tmp.path() / "k");
    ASSERT_TRUE(pair) << pair.error().message();
    EXPECT_EQ(AsTime(X509_get0_notBefore(pair->Certificate())), c.now - hours(1));
    EXPECT_EQ(AsTime(X509_get0_notAfter(pair->Certificate())), c.not_after);
  }
}

TEST_F(TLSTest, NonASCIINameFailsAndWritesNothing) {
  auto pair = store().TLSCertificate("studi\xc3\xb6");
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().message(), "x509: \"studi\xc3\xb6\" cannot be encoded as an IA5String");
  EXPECT_FALSE(std::filesystem::exists(crt()));
  EXPECT_FALSE(std::filesystem::exists(key()));
}

TEST_F(TLSTest, LongAndEmptyNamesStillMakeACertificate) {
  for (const std::string& name : {std::string(), std::string(100, 'n')}) {
    std::filesystem::remove(crt());
    auto pair = store().TLSCertificate(name);
    ASSERT_TRUE(pair) << name << ": " << pair.error().message();
    EXPECT_EQ(CommonName(pair->Certificate()), "vesk-node " + name);
  }
}

TEST_F(TLSTest, MissingCertificateMeansANewPairMissingKeyMeansAnError) {
  auto first = store().TLSCertificate("box");
  ASSERT_TRUE(first);
  const std::string old_key = ReadText(key());

  std::filesystem::remove(crt());
  auto second = store().TLSCertificate("box");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(Fingerprint(*second), Fingerprint(*first));
  EXPECT_NE(ReadText(key()), old_key);

  std::filesystem::remove(key());
  const std::string crt_before = ReadText(crt());
  auto third = store().TLSCertificate("box");
  ASSERT_FALSE(third);
  EXPECT_FALSE(std::filesystem::exists(key()));
  EXPECT_EQ(ReadText(crt()), crt_before);
}

TEST_F(TLSTest, DamagedOrMismatchedFilesAreErrors) {
  ASSERT_TRUE(store().TLSCertificate("box"));
  const std::string good_crt = ReadText(crt());
  const std::string good_key = ReadText(key());
  TempDir other;
  ASSERT_TRUE(generateCert(other.path() / "c", other.path() / "k", "box", system_clock::now()));

  struct Case {
    std::string crt, key;
    const char* want;
  };
  const Case kCases[] = {
      {good_crt, ReadText(other.path() / "k"), "private key does not match public key"},
      {"garbage", good_key, "failed to find any PEM data in certificate input"},
      {good_crt, "garbage", "failed to find any PEM data in key input"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", good_key,
       "failed to parse certificate"},
  };
  for (const auto& c : kCases) {
    WriteText(crt(), c.crt);
    WriteText(key(), c.key);
    auto pair = store().TLSCertificate("box");
    ASSERT_FALSE(pair) << c.want;
    EXPECT_TRUE(pair.error().message().starts_with(c.want)) << pair.error().message();
    EXPECT_EQ(ReadText(crt()), c.crt);  // never replaced
  }
}

TEST_F(TLSTest, RacingMakersEndWithOneMatchingPair) {
  // Separate Stores, as separate processes would have; the lock file keeps them apart.
  constexpr int kMakers = 4;
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kMakers; ++i) stores.push_back(Reopen());
  std::vector<std::string> fingerprints(kMakers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kMakers; ++i) {
    threads.emplace_back([&, i] {
      auto pair = stores[i]->TLSCertificate("box");
      if (pair) fingerprints[i] = Fingerprint(*pair);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kMakers; ++i) EXPECT_EQ(fingerprints[i], fingerprints[0]) << i;
  EXPECT_TRUE(IsLowerHex64(fingerprints[0]));
  auto loaded = store().TLSCertificate("box");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(Fingerprint(*loaded), fingerprints[0]);
}

TEST_F(TLSTest, APairServesATLSContext) {
  auto pair = store().TLSCertificate("box");
  ASSERT_TRUE(pair);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx, pair->Certificate()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, pair->Key()), 1);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
  SSL_CTX_free(ctx);

  // The PEM texts work as well, as asio::ssl::context::use_certificate_chain would read them.
  BIO* bio = BIO_new_mem_buf(pair->CertificatePEM().data(), static_cast<int>(pair->CertificatePEM().size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  EXPECT_EQ(X509_cmp(cert, pair->Certificate()), 0);
  X509_free(cert);
  BIO_free(bio);
}

TEST(Fingerprint, EmptyPairHasNone) { EXPECT_EQ(Fingerprint(TLSPair()), ""); }

#ifndef _WIN32
// The files as the openssl tool sees them: the key is SEC 1 P-256 and belongs to the certificate.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) out += "\n(exit status " + std::to_string(status) + ")";
  return out;
}

TEST_F(TLSTest, OpenSSLToolAgrees) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  auto pair = store().TLSCertificate("studio");
  ASSERT_TRUE(pair);
  const std::string c = crt().string(), k = key().string();

  std::string text =
      Shell("openssl x509 -in '" + c +
            "' -noout -subject -ext subjectAltName,keyUsage,extendedKeyUsage,basicConstraints");
  EXPECT_NE(text.find("subject=CN = vesk-node studio"), std::string::npos) << text;
  EXPECT_NE(
      text.find(
          "DNS:localhost, DNS:studio, DNS:studio.local, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("X509v3 Key Usage: critical\n    Digital Signature\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Extended Key Usage: \n    TLS Web Server Authentication\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n    CA:FALSE"), std::string::npos) << text;

  std::string key_text = Shell("openssl ec -in '" + k + "' -noout -text");
  EXPECT_NE(key_text.find("ASN1 OID: prime256v1"), std::string::npos) << key_text;
  EXPECT_EQ(Shell("openssl x509 -in '" + c + "' -noout -pubkey"),
            Shell("openssl pkey -in '" + k + "' -pubout"));
  EXPECT_EQ(Shell("openssl x509 -in '" + c + "' -noout -fingerprint -sha256 | tr -d ':' | tr 'A-F' 'a-f'"),
            "sha256 fingerprint=" + Fingerprint(*pair) + "\n");
  std::string verify = Shell("openssl verify -CAfile '" + c + "' -purpose sslserver '" + c + "'");
  // A self-signed leaf that is not a CA may be refused as its own anchor; the signature must hold.
  EXPECT_EQ(verify.find("signature failure"), std::string::npos) << verify;
}
#endif

}  // namespace
}  // namespace vesk::store
