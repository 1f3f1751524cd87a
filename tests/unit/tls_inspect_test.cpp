#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "test_files.hpp"
#include "tls/inspect.hpp"

namespace qf::tls {
namespace {

// The certificates of a PEM text; freed with the vector's owner.
struct Chain {
  std::vector<X509*> certs;
  explicit Chain(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
    BIO_free(bio);
  }
  ~Chain() {
    for (X509* c : certs) X509_free(c);
  }
};

TEST(TrustVerdict, RealPublicChainAtFixedTimes) {
  if (std::string_view(QF_TESTDATA_DIR).empty()) GTEST_SKIP() << "conformance data not found";
  Chain chain(qf::testing::read_file(QF_TESTDATA_DIR "/x509/chain-leaf-then-intermediate.pem"));
  ASSERT_EQ(chain.certs.size(), 2u);
  constexpr std::time_t valid = 1677615892;       // 2023-02-28T20:24:52Z
  constexpr std::time_t after_expiry = 1679905159;  // 2023-03-27T08:19:19Z
  EXPECT_TRUE(chain_trusted(chain.certs, "www.google.com", valid));
  EXPECT_TRUE(chain_trusted(chain.certs, "WWW.Google.com", valid));
  EXPECT_FALSE(chain_trusted(chain.certs, "mail.google.com", valid));
  EXPECT_FALSE(chain_trusted(chain.certs, "142.250.1.1", valid));
  EXPECT_FALSE(chain_trusted(chain.certs, "www.google.com", after_expiry));
  // Without its intermediate the leaf reaches no root.
  EXPECT_FALSE(chain_trusted(std::span(chain.certs).first(1), "www.google.com", valid));
  // The intermediate presented as the end entity is a CA, not a server certificate for the name.
  EXPECT_FALSE(chain_trusted(std::span(chain.certs).subspan(1), "www.google.com", valid));
}

TEST(TlsInspectRequest, Validation) {
  struct Case {
    const char* body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"host":"example.com","port":443,"timeoutMs":200})", true},
      {R"({"host":"[::1]","port":1,"timeoutMs":10000})", true},
      {R"({"host":"127.0.0.1","port":65535,"timeoutMs":5000})", true},
      {R"({"host":"under_score.example.","port":443,"timeoutMs":5000})", true},
      {R"({"host":"example.com","port":0,"timeoutMs":5000})", false},
      {R"({"host":"example.com","port":65536,"timeoutMs":5000})", false},
      {R"({"host":"example.com","port":443,"timeoutMs":199})", false},
      {R"({"host":"example.com","port":443,"timeoutMs":10001})", false},
      {R"({"host":"example.com","port":443})", false},
      {R"({"host":"example.com","port":443,"timeoutMs":5000,"extra":1})", false},
      {R"({"host":"example.com","port":"443","timeoutMs":5000})", false},
      {R"({"host":"a/b","port":443,"timeoutMs":5000})", false},
      // Accepted as hosts, but no usable server names.
      {R"({"host":"a..b","port":443,"timeoutMs":5000})", false},
      {R"({"host":"-a.example","port":443,"timeoutMs":5000})", false},
      {R"({"host":"bücher.example","port":443,"timeoutMs":5000})", false},
      {R"({"host":"a b","port":443,"timeoutMs":5000})", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_tls_inspect_request(Json::parse(c.body));
    EXPECT_EQ(parsed.has_value(), c.ok) << c.body;
    if (!c.ok && !parsed) {
      EXPECT_EQ(parsed.error().code, ErrorCode::invalid_request) << c.body;
    }
  }
  EXPECT_EQ(parse_tls_inspect_request(Json::parse(R"({"host":"[::1]","port":1,"timeoutMs":200})"))->host, "::1");
}

}  // namespace
}  // namespace qf::tls
