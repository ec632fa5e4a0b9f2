// The verify callback called as OpenSSL calls it, for one certificate of a
// chain at a time, with the verdict, error and depth chosen by the test.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <vector>

#include "openssl_ptr.h"
#include "testing/assertion_log.h"
#include "testing/test_certificates.h"
#include "testing/tls_test_support.h"
#include "tls_verify.h"

namespace Network {
namespace {

using TlsTesting::FakeCheck;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX_free>>;
using StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>>;

// A root and a certificate issued by it, the smallest chain in which the peer's own certificate
// and an issuer can be told apart.
struct TwoLevels {
  Testing::TestCertificate Root, Peer;
};

const TwoLevels& Certificates() {
  // Built once, on first use, and shared by the tests, which borrow raw pointers from it. The root
  // has to be made first because the peer's specification points to it as issuer.
  static const TwoLevels made = [] {
    TwoLevels two;
    Testing::CertificateSpec root;
    root.CommonName = "contract root";
    root.IsCa = true;
    two.Root = Testing::MakeCertificate(root);
    Testing::CertificateSpec peer;
    peer.CommonName = "contract peer";
    peer.Issuer = &two.Root;
    peer.Serial = 7;
    two.Peer = Testing::MakeCertificate(peer);
    return two;
  }();
  return made;
}

// The peer's certificate under verification, its chain built against a
// store that trusts the root, linked to a connection whose context holds
// the verification record; each call picks the certificate, error and
// depth that OpenSSL would report.
class Verification {
 public:
  // Says which link is left out of the path that the callback follows: store context to
  // connection, connection to its context, context to the record at ex-data index 0.
  enum class Links { All, NoRecord, NoConnection };

  // The context keeps the address of the member Data, so a Verification has to stay where it was
  // built for as long as Call is used.
  explicit Verification(CheckCertificateCallback* check, Links links = Links::All)
      : Store(X509_STORE_new()), Context(SSL_CTX_new(TLS_method())), StoreContext(X509_STORE_CTX_new()) {
    X509_STORE_add_cert(Store.get(), Certificates().Root.Certificate.get());
    Data.Check = check;
    Data.Text = u"verification text";
    if (links != Links::NoRecord) {
      SSL_CTX_set_ex_data(Context.get(), 0, &Data);
    }
    Connection.reset(SSL_new(Context.get()));
    X509_STORE_CTX_init(StoreContext.get(), Store.get(), Certificates().Peer.Certificate.get(),
                        nullptr);
    // Builds the chain as a handshake would, with OpenSSL's own callback.
    X509_verify_cert(StoreContext.get());
    // Without this link the callback finds no connection and stops at the first step; with
    // NoRecord it gets as far as the context and finds null at index 0.
    if (links != Links::NoConnection) {
      X509_STORE_CTX_set_ex_data(StoreContext.get(), SSL_get_ex_data_X509_STORE_CTX_idx(),
                                 Connection.get());
    }
  }

  // Overwrites what the chain building left in the store context, then calls the callback
  // directly. The current certificate stays owned by the caller, and null is allowed in order to
  // play a missing one.
  int Call(int preverified, X509* current, int error, int depth) {
    X509_STORE_CTX_set_current_cert(StoreContext.get(), current);
    X509_STORE_CTX_set_error(StoreContext.get(), error);
    X509_STORE_CTX_set_error_depth(StoreContext.get(), depth);
    return VerifyCallback(preverified, StoreContext.get());
  }

 private:
  StorePtr Store;
  SslCtxPtr Context;
  SslPtr Connection;
  VerifyData Data;
  StoreCtxPtr StoreContext;
};

// Both pointers are borrowed. The peer's is the same pointer the store context was initialised
// with, and the callback compares pointers to decide whether an accepted certificate gets depth 0
// or -1.
X509* PeerCertificate() { return Certificates().Peer.Certificate.get(); }
X509* RootCertificate() { return Certificates().Root.Certificate.get(); }

enum class Kind { None, Mandatory, Optional };

TEST(TlsVerifyContract, TheCheckIsConsultedAsItsKindSays) {
  const int selfSigned = X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
  const int noIssuer = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  // Preverified and Error are set independently, because the callback uses both. A mandatory check
  // with verdict 1 returns at once, whatever the error. Past that point the certificate object
  // decides: verdict 0 with X509_V_OK counts as verified and gives 1 unasked, while an optional
  // check with verdict 1 and a kept error is told NotVerified. Verified certificates are reported
  // with error -1, the others with OpenSSL's own error and depth. Status and the Info values mean
  // nothing in rows where Consulted is false.
  const struct {
    const char* Name;
    Kind Check;
    bool Answer;
    int Preverified;
    bool CurrentIsPeer;
    int Error, Depth;
    int Result;
    bool Consulted;
    VerifyStatus Status;
    int32_t InfoError, InfoDepth;
  } cases[] = {
      // A mandatory check (or none) sees only what OpenSSL rejects.
      {"mandatory, accepted", Kind::Mandatory, false, 1, true, X509_V_OK, 0, 1, false, {}, 0, 0},
      {"mandatory, accepted with an error kept", Kind::Mandatory, false, 1, true, selfSigned, 0,
       1, false, {}, 0, 0},
      {"mandatory, rejected, check accepts", Kind::Mandatory, true, 0, true, selfSigned, 0, 1,
       true, VerifyStatus::NotVerified, selfSigned, 0},
      {"mandatory, rejected, check rejects", Kind::Mandatory, false, 0, false, noIssuer, 1, 0,
       true, VerifyStatus::NotVerified, noIssuer, 1},
      {"mandatory, rejected without an error", Kind::Mandatory, false, 0, true, X509_V_OK, 0, 1,
       false, {}, 0, 0},
      {"none, accepted", Kind::None, false, 1, true, X509_V_OK, 0, 1, false, {}, 0, 0},
      {"none, rejected", Kind::None, false, 0, true, selfSigned, 0, 0, false, {}, 0, 0},
      // An optional check replaces OpenSSL's verdict for every certificate.
      {"optional, accepted peer, check rejects", Kind::Optional, false, 1, true, X509_V_OK, 0, 0,
       true, VerifyStatus::Verified, -1, 0},
      {"optional, accepted issuer, check accepts", Kind::Optional, true, 1, false, X509_V_OK, 1,
       1, true, VerifyStatus::Verified, -1, -1},
      {"optional, rejected peer, check accepts", Kind::Optional, true, 0, true, selfSigned, 0, 1,
       true, VerifyStatus::NotVerified, selfSigned, 0},
      {"optional, rejected issuer, check accepts", Kind::Optional, true, 0, false, noIssuer, 3, 1,
       true, VerifyStatus::NotVerified, noIssuer, 3},
      {"optional, accepted with an error kept", Kind::Optional, true, 1, true, selfSigned, 0, 1,
       true, VerifyStatus::NotVerified, selfSigned, 0},
  };
  for (const auto& c : cases) {
    // Made even for Kind::None, where it is not handed over, so that the count of calls can be
    // checked the same way in every row.
    auto check = std::make_shared<FakeCheck>(c.Check == Kind::Optional, c.Answer);
    Verification verification(c.Check == Kind::None ? nullptr : check.get());
    EXPECT_EQ(verification.Call(c.Preverified, c.CurrentIsPeer ? PeerCertificate()
                                                                 : RootCertificate(),
                                c.Error, c.Depth),
              c.Result)
        << c.Name;
    const std::vector<FakeCheck::Call> calls = check->Calls();
    // Has to be an ASSERT, since calls[0] is read next.
    ASSERT_EQ(calls.size(), c.Consulted ? 1u : 0u) << c.Name;
    if (c.Consulted) {
      EXPECT_EQ(calls[0].Info.Status, c.Status) << c.Name;
      EXPECT_EQ(calls[0].Info.Error, c.InfoError) << c.Name;
      EXPECT_EQ(calls[0].Info.Depth, c.InfoDepth) << c.Name;
      EXPECT_EQ(calls[0].Info.Text, u"verification text") << c.Name;
      // The subject shows that the check was given the current certificate and not simply the
      // peer's.
      EXPECT_NE(calls[0].Subject.find(c.CurrentIsPeer ? u"contract peer" : u"contract root"),
                String::npos)
          << c.Name;
    }
  }
}

TEST(TlsVerifyContract, WhatCannotBeShownToTheCheckIsRejected) {
  // No current certificate: a check that must be consulted cannot be.
  for (const bool optional : {false, true}) {
    // The check would answer yes, so a result of 0 cannot come from it.
    auto check = std::make_shared<FakeCheck>(optional, true);
    Verification verification(check.get());
    // Each kind gets the verdict that makes the callback go on to the certificate; a mandatory
    // check with verdict 1 would return 1 before looking for one.
    const int preverified = optional ? 1 : 0;
    EXPECT_EQ(verification.Call(preverified, nullptr, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 0),
              0)
        << optional;
    EXPECT_TRUE(check->Calls().empty());
  }
  // A check that throws answers no; nothing leaves the callback.
  auto throwing = std::make_shared<FakeCheck>(true, true);
  // The answer is set to true, so the 0 below comes from the exception. The single recorded call
  // shows that the check was reached and the rejection did not happen earlier.
  throwing->Throws = true;
  Verification verification(throwing.get());
  EXPECT_EQ(verification.Call(1, PeerCertificate(), X509_V_OK, 0), 0);
  EXPECT_EQ(throwing->Calls().size(), 1u);
}

TEST(TlsVerifyContract, AMissingLinkToTheCheckRejectsAndIsReported) {
  // Assertion is the expression expected in the report: vfyData when the context holds no record,
  // ssl when the store context has no connection.
  const struct {
    Verification::Links Links;
    const char* Assertion;
  } cases[] = {
      {Verification::Links::NoRecord, "vfyData"},
      {Verification::Links::NoConnection, "ssl"},
  };
  for (const auto& c : cases) {
    // The check is mandatory and would accept, and the verdict is 0, so with all links in place
    // the result would be 1.
    auto check = std::make_shared<FakeCheck>(false, true);
    Testing::AssertionLog assertions;
    Verification verification(check.get(), c.Links);
    EXPECT_EQ(verification.Call(0, PeerCertificate(), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 0),
              0)
        << c.Assertion;
    EXPECT_TRUE(check->Calls().empty());
    const std::vector<std::string> reported = assertions.Take();
    // One report and no more: the callback gives up at the first missing link and does not try the
    // later ones.
    ASSERT_EQ(reported.size(), 1u) << c.Assertion;
    EXPECT_NE(reported[0].find(c.Assertion), std::string::npos) << reported[0];
  }
}

}  // namespace
}  // namespace Network
