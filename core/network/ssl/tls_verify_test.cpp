#include "tls_verify.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <vector>

#include "common/assert_testing.h"
#include "openssl_ptr.h"
#include "testing/test_certificates.h"
#include "testing/tls_test_support.h"

namespace Network {
namespace {

using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX_free>>;
using StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>>;

// A store that trusts one root, and a verification of a certificate against
// it with the verify callback, as a handshake runs it.
class VerifyRun {
 public:
  VerifyRun(const Testing::TestCertificate& trustedRoot, CheckCertificateCallback* check)
      : Store(X509_STORE_new()), Context(SSL_CTX_new(TLS_method())) {
    X509_STORE_add_cert(Store.get(), trustedRoot.Certificate.get());
    Data.Check = check;
    Data.Text = u"socket text";
    SSL_CTX_set_ex_data(Context.get(), 0, &Data);
    Connection.reset(SSL_new(Context.get()));
  }

  // A store context for certificate, linked to the connection.
  StoreCtxPtr Prepare(const Testing::TestCertificate& certificate) {
    StoreCtxPtr storeContext(X509_STORE_CTX_new());
    X509_STORE_CTX_init(storeContext.get(), Store.get(), certificate.Certificate.get(), nullptr);
    X509_STORE_CTX_set_ex_data(storeContext.get(), SSL_get_ex_data_X509_STORE_CTX_idx(),
                               Connection.get());
    return storeContext;
  }

  // X509_verify_cert's verdict, and the error OpenSSL found without the callback.
  bool Verify(const Testing::TestCertificate& certificate, int* plainError = nullptr) {
    if (plainError) {
      StoreCtxPtr plain = Prepare(certificate);
      X509_verify_cert(plain.get());
      *plainError = X509_STORE_CTX_get_error(plain.get());
    }
    StoreCtxPtr storeContext = Prepare(certificate);
    X509_STORE_CTX_set_verify_cb(storeContext.get(), VerifyCallback);
    return X509_verify_cert(storeContext.get()) == 1;
  }

 private:
  StorePtr Store;
  SslCtxPtr Context;
  VerifyData Data;
  SslPtr Connection;
};

struct Chain {
  Testing::TestCertificate Root, Leaf, Stranger;
};

const Chain& TestChain() {
  static const Chain chain = [] {
    Chain made;
    Testing::CertificateSpec root;
    root.CommonName = "root";
    root.IsCa = true;
    made.Root = Testing::MakeCertificate(root);
    Testing::CertificateSpec leaf;
    leaf.CommonName = "leaf";
    leaf.Issuer = &made.Root;
    leaf.Serial = 2;
    made.Leaf = Testing::MakeCertificate(leaf);
    Testing::CertificateSpec stranger;
    stranger.CommonName = "stranger";
    made.Stranger = Testing::MakeCertificate(stranger);
    return made;
  }();
  return chain;
}

TEST(TlsVerifyCallback, ConsultsTheCheckAsItsKindAsks) {
  // kind: 0 no check, 1 mandatory, 2 optional.
  struct Case {
    bool Trusted;
    int Kind;
    bool Answer;
    bool Verified;
    size_t Calls;
  };
  const Case cases[] = {
      // OpenSSL accepts the leaf: a mandatory check never sees it, an
      // optional one sees every certificate of the chain, root first.
      {true, 0, false, true, 0},  {true, 1, false, true, 0}, {true, 1, true, true, 0},
      {true, 2, true, true, 2},   {true, 2, false, false, 1},
      // OpenSSL rejects the stranger: the check decides (an optional one
      // that accepts is asked again when OpenSSL goes on to the end).
      {false, 0, false, false, 0}, {false, 1, true, true, 1}, {false, 1, false, false, 1},
      {false, 2, true, true, 2},   {false, 2, false, false, 1},
  };
  const Chain& chain = TestChain();
  for (const Case& c : cases) {
    const std::string label = std::string(c.Trusted ? "trusted" : "stranger") + ", kind " +
                              std::to_string(c.Kind) + ", answer " + std::to_string(c.Answer);
    TlsTesting::FakeCheck check(c.Kind == 2, c.Answer);
    VerifyRun run(chain.Root, c.Kind == 0 ? nullptr : &check);
    int plainError = 0;
    const Testing::TestCertificate& peer = c.Trusted ? chain.Leaf : chain.Stranger;
    EXPECT_EQ(run.Verify(peer, &plainError), c.Verified) << label;
    const std::vector<TlsTesting::FakeCheck::Call> calls = check.Calls();
    ASSERT_EQ(calls.size(), c.Calls) << label;
    for (size_t i = 0; i < calls.size(); ++i) {
      const CertificateVerifyInfo& info = calls[i].Info;
      EXPECT_EQ(info.Text, u"socket text") << label;
      if (c.Trusted) {
        EXPECT_EQ(info.Status, VerifyStatus::Verified) << label;
        EXPECT_EQ(info.Error, -1) << label;
        // The root comes first, then the peer's own certificate.
        EXPECT_EQ(info.Depth, i == 0 ? -1 : 0) << label << " call " << i;
        EXPECT_NE(calls[i].Subject.find(i == 0 ? u"root" : u"leaf"), String::npos) << label;
      } else {
        EXPECT_EQ(info.Status, VerifyStatus::NotVerified) << label;
        EXPECT_EQ(info.Error, plainError) << label;
        EXPECT_EQ(info.Depth, 0) << label;
      }
    }
  }
}

TEST(TlsVerifyCallback, RejectsWhatItCannotShowToTheCheck) {
  // A store context that has no current certificate: the optional check
  // cannot be consulted, so OpenSSL's approval alone does not pass.
  const Chain& chain = TestChain();
  TlsTesting::FakeCheck check(true, true);
  VerifyRun run(chain.Root, &check);
  StoreCtxPtr storeContext = run.Prepare(chain.Leaf);
  ASSERT_EQ(X509_STORE_CTX_get_current_cert(storeContext.get()), nullptr);
  EXPECT_EQ(VerifyCallback(1, storeContext.get()), 0);
  EXPECT_TRUE(check.Calls().empty());
}

TEST(TlsVerifyCallback, RejectsWithoutTheLinkToTheCheck) {
  std::vector<std::string> asserted;
  Common::Testing::SetAssertionObserver(
      [&](const char* expression, const char*, int, const char*) {
        asserted.push_back(expression ? expression : "");
      });
  StoreCtxPtr storeContext(X509_STORE_CTX_new());
  EXPECT_EQ(VerifyCallback(1, storeContext.get()), 0);
  Common::Testing::SetAssertionObserver({});
  EXPECT_EQ(asserted, std::vector<std::string>{"ssl"});
}

}  // namespace
}  // namespace Network
