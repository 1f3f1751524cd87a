#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "core/encoding.hpp"
#include "test_files.hpp"
#include "tls/certificate.hpp"

namespace qf::tls {
namespace {

using qf::testing::read_file;

std::string fixture(const std::string& name) { return read_file(QF_SOURCE_DIR "/tests/unit/fixtures/tls/" + name); }

std::vector<Bytes> pem_to_der(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::vector<Bytes> out;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    out.emplace_back(der, der + length);
    OPENSSL_free(der);
    X509_free(cert);
  }
  return out;
}

TEST(CertificateSummary, RealChainInOrder) {
  if (std::string_view(QF_TESTDATA_DIR).empty()) GTEST_SKIP() << "conformance data not found";
  const auto chain = pem_to_der(read_file(QF_TESTDATA_DIR "/x509/chain-leaf-then-intermediate.pem"));
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(summarize_certificate(chain[0]),
            (CertificateSummary{"CN=www.google.com", "C=US,O=Google Trust Services LLC,CN=GTS CA 1C3",
                                "2023-01-02T08:19:19Z", "2023-03-27T08:19:18Z",
                                "6263c84dc05ffa91ebe2b459377d22c3063d99bb765fe06c2275e6dc4e2c8334"}));
  EXPECT_EQ(summarize_certificate(chain[1]),
            (CertificateSummary{"C=US,O=Google Trust Services LLC,CN=GTS CA 1C3",
                                "C=US,O=Google Trust Services LLC,CN=GTS Root R1", "2020-08-13T00:00:42Z",
                                "2027-09-30T00:00:42Z",
                                "23ecb03eec17338c4e33a6b48a41dc3cda12281bbc3ff813c0589d6cc2387522"}));
}

// A tiny DER writer for certificates with exactly the fields under test (the walk never reads
// beyond the subject, so no key or signature is needed).
Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

const Bytes kCn{0x55, 0x04, 0x03}, kOu{0x55, 0x04, 0x0B}, kO{0x55, 0x04, 0x0A}, kC{0x55, 0x04, 0x06};
const Bytes kEmail{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};
const Bytes kOther{0x2B, 0x06, 0x01, 0x04, 0x01};  // 1.3.6.1.4.1

Bytes attribute(const Bytes& oid, const Bytes& value, std::uint8_t tag = 0x0C) {
  return tlv(0x30, cat({tlv(0x06, oid), tlv(tag, value)}));
}
Bytes rdn(std::initializer_list<Bytes> attributes) { return tlv(0x31, cat(attributes)); }
Bytes name(std::initializer_list<Bytes> rdns) { return tlv(0x30, cat(rdns)); }
Bytes utc(std::string_view t) { return tlv(0x17, text(t)); }
Bytes generalized(std::string_view t) { return tlv(0x18, text(t)); }

const Bytes kVersion = tlv(0xA0, tlv(0x02, {2}));
const Bytes kSerial = tlv(0x02, {1});
const Bytes kAlgorithm = tlv(0x30, tlv(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}));
const Bytes kIssuer = name({rdn({attribute(kCn, text("Issuer"))})});
const Bytes kSubject = name({rdn({attribute(kCn, text("Subject"))})});
const Bytes kValidity = tlv(0x30, cat({utc("250131235959Z"), generalized("20510101000000Z")}));

Bytes certificate(const Bytes& tbs_fields) {
  return tlv(0x30, cat({tlv(0x30, tbs_fields), kAlgorithm, tlv(0x03, {0})}));
}
Bytes certificate_with(const Bytes& issuer, const Bytes& validity, const Bytes& subject) {
  return certificate(cat({kVersion, kSerial, kAlgorithm, issuer, validity, subject}));
}

TEST(CertificateSummary, DistinguishedNames) {
  const Bytes multi = name({
      rdn({attribute(kC, text("NL"), 0x13)}),
      rdn({attribute(kO, text("Org")), attribute(kOu, text("Unit"))}),
      rdn({attribute(kOther, text("1234"), 0x13)}),
      rdn({attribute(kEmail, text("a@b.test"), 0x16)}),
  });
  // BMPString with a surrogate pair (U+1F600), a lone surrogate and an odd trailing byte.
  const Bytes bmp = name({rdn({attribute(kCn, {0x00, 'A', 0xD8, 0x3D, 0xDE, 0x00, 0xDC, 0x00, 0x00}, 0x1E)})});
  const Bytes bad_utf8 = name({rdn({attribute(kCn, {'x', 0xC3, 0x28, 0xFF})})});
  const Bytes empty = name({});

  const auto summary = summarize_certificate(certificate_with(multi, kValidity, bmp));
  EXPECT_EQ(summary.issuer, "C=NL,O=Org+OU=Unit,OID=1234,emailAddress=a@b.test");
  EXPECT_EQ(summary.subject, "CN=A\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
  const auto replaced = summarize_certificate(certificate_with(bad_utf8, kValidity, empty));
  EXPECT_EQ(replaced.issuer, "CN=x\xEF\xBF\xBD(\xEF\xBF\xBD");
  EXPECT_EQ(replaced.subject, "");
}

TEST(CertificateSummary, Times) {
  struct Case {
    Bytes time;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {utc("491231235959Z"), "2049-12-31T23:59:59Z"},
      {utc("500101000000Z"), "1950-01-01T00:00:00Z"},
      {utc("0002291200Z"), "2000-02-29T12:00:00Z"},  // no seconds
      {generalized("20510102030405Z"), "2051-01-02T03:04:05Z"},
      {generalized("199912312359Z"), "1999-12-31T23:59:00Z"},
      {utc("491231235959"), std::nullopt},         // no Z
      {utc("4912312359+0100"), std::nullopt},      // offset
      {utc("491231235Z"), std::nullopt},           // too short
      {utc("4912312359590Z"), std::nullopt},       // odd length
      {utc("491331235959Z"), std::nullopt},        // month 13
      {utc("49123123a959Z"), std::nullopt},        // not a digit
      {generalized("20510102030405.5Z"), std::nullopt},  // fraction
      {generalized("2051010203Z"), std::nullopt},  // too short
      {tlv(0x02, {1}), std::nullopt},              // not a time
  };
  for (const Case& c : cases) {
    const auto summary = summarize_certificate(certificate_with(kIssuer, tlv(0x30, cat({c.time, c.time})), kSubject));
    EXPECT_EQ(summary.not_before, c.expected) << std::string(c.time.begin() + 2, c.time.end());
    EXPECT_EQ(summary.not_after, c.expected);
    EXPECT_EQ(summary.subject, "CN=Subject");  // a bad time spoils only itself
  }
  const auto one_time = summarize_certificate(certificate_with(kIssuer, tlv(0x30, utc("250131235959Z")), kSubject));
  EXPECT_EQ(one_time.not_before, "2025-01-31T23:59:59Z");
  EXPECT_EQ(one_time.not_after, std::nullopt);
}

TEST(CertificateSummary, StructuralMismatchKeepsOnlyTheDigest) {
  const Bytes well_formed = certificate(cat({kSerial, kAlgorithm, kIssuer, kValidity, kSubject}));  // v1: no version
  EXPECT_EQ(summarize_certificate(well_formed).subject, "CN=Subject");
  EXPECT_EQ(summarize_certificate(well_formed).not_after, "2051-01-01T00:00:00Z");

  Bytes truncated = certificate_with(kIssuer, kValidity, kSubject);
  truncated.resize(truncated.size() - 8);
  Bytes indefinite = certificate_with(kIssuer, kValidity, kSubject);
  indefinite[1] = 0x80;
  const Bytes bad_cases[] = {
      {},
      text("not a certificate"),
      truncated,
      indefinite,
      certificate(cat({kVersion, kSerial, kAlgorithm, kIssuer, kValidity})),                 // no subject
      certificate(cat({kVersion, tlv(0x04, {1}), kAlgorithm, kIssuer, kValidity, kSubject})),  // serial not INTEGER
      certificate_with(kIssuer, tlv(0x31, {}), kSubject),                                     // validity not SEQUENCE
      certificate_with(name({tlv(0x30, {})}), kValidity, kSubject),                           // RDN not a SET
      certificate_with(kIssuer, kValidity, name({rdn({tlv(0x30, tlv(0x02, {1}))})})),         // attribute without OID
  };
  for (const Bytes& der : bad_cases) {
    const auto summary = summarize_certificate(der);
    EXPECT_EQ(summary, (CertificateSummary{"", "", std::nullopt, std::nullopt, hex_lower(sha256(der))}));
  }
}

TEST(ClientIdentity, AcceptsEachKeyForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"leaf-rsa", "key-rsa-pkcs1.pem"},       // PKCS#1
      {"leaf-ec", "key-ec-sec1.pem"},          // SEC1, after an EC PARAMETERS block
      {"leaf-ed25519", "key-ed25519-pkcs8.pem"},  // PKCS#8
  };
  for (const auto& [leaf, key] : cases) {
    auto identity = parse_client_identity(fixture(leaf + ".pem") + fixture("ca.pem"), fixture(key));
    ASSERT_TRUE(identity) << leaf;
    EXPECT_EQ(identity->chain_size(), 2u);
    EXPECT_EQ(identity->leaf_summary().subject, "CN=" + leaf);
    EXPECT_EQ(identity->leaf_summary().issuer, "O=Quillforge Test,CN=Test CA");

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    ASSERT_TRUE(identity->use_in(ctx.get())) << leaf;
    STACK_OF(X509)* extra = nullptr;
    SSL_CTX_get0_chain_certs(ctx.get(), &extra);
    EXPECT_EQ(sk_X509_num(extra), 1);
  }
}

TEST(ClientIdentity, ChainOfOneToEightCertificates) {
  const std::string leaf = fixture("leaf-ec.pem"), ca = fixture("ca.pem"), key = fixture("key-ec-sec1.pem");
  std::string chain = "text before the blocks is ignored\n" + leaf;
  for (std::size_t n = 1; n <= 9; ++n) {
    auto identity = parse_client_identity(chain, key);
    if (n <= 8) {
      ASSERT_TRUE(identity) << n;
      EXPECT_EQ(identity->chain_size(), n);
    } else {
      EXPECT_EQ(identity.error().code, ErrorCode::client_certificate_invalid);
    }
    chain += ca;
  }
}

TEST(ClientIdentity, RefusesUnusableInput) {
  const std::string rsa_leaf = fixture("leaf-rsa.pem"), rsa_key = fixture("key-rsa-pkcs1.pem");
  std::string bad_base64 = rsa_leaf;
  bad_base64[40] = '*';
  std::string encrypted = rsa_key;
  encrypted.insert(encrypted.find('\n') + 1,
                   "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00000000000000000000000000000000\n\n");
  const std::pair<std::string, std::string> cases[] = {
      {"", rsa_key},                                          // no certificate
      {"garbage", rsa_key},                                   // no PEM at all
      {rsa_key, rsa_key},                                     // a key where the chain belongs
      {bad_base64, rsa_key},                                  // damaged block
      {rsa_leaf.substr(0, rsa_leaf.size() - 20), rsa_key},    // block never ended
      {rsa_leaf, ""},                                         // no key
      {rsa_leaf, rsa_leaf},                                   // a certificate where the key belongs
      {rsa_leaf, encrypted},                                  // encrypted key
      {rsa_leaf, fixture("key-ec-sec1.pem")},                 // key of another certificate
      {rsa_leaf, fixture("key-ec-sec1.pem") + rsa_key},       // only the first key counts
      {fixture("leaf-x25519.pem"), fixture("key-x25519-pkcs8.pem")},  // matching key that cannot sign
  };
  for (const auto& [chain, key] : cases) {
    auto identity = parse_client_identity(chain, key);
    ASSERT_FALSE(identity) << chain.substr(0, 30) << " / " << key.substr(0, 30);
    EXPECT_EQ(identity.error().code, ErrorCode::client_certificate_invalid);
  }
  // Other blocks before the key are skipped.
  EXPECT_TRUE(parse_client_identity(rsa_leaf, rsa_leaf + rsa_key));
}

}  // namespace
}  // namespace qf::tls
