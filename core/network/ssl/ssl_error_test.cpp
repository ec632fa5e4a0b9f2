/*
 * Checks how OpenSSL's error queue turns into error nodes, using entries raised through OpenSSL's
 * own macros. Small helpers raise an entry and return the code and line OpenSSL recorded, and the
 * tests compare these with the parameters of the resulting nodes. RaiseSslError is expected to
 * give a chain with the earliest entry first, GetSslErrors a single error with one line per entry.
 * The fixture requires each of its tests to leave the thread's queue empty. Errors that carry a
 * server name are tested without the fixture, since they do not touch the queue.
 */
#include "network/ssl/ssl_error.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <string>

#include "common/catalog.h"
#include "common/error.h"
#include "network/ssl/error_codes.h"
#include "testing/traced_errors.h"

namespace Network {
namespace {

// Goes through the function table of the node's kind and needs an error that holds a node. Null
// means that the parameter is absent or is not narrow text.
const char* Ansi(const Common::Error& error, const char* name) {
  const Common::ErrorNode* node = error.GetNode();
  return node->Kind->GetAnsi(node, name);
}

uint64_t Number(const Common::Error& error, const char* name) {
  const Common::ErrorNode* node = error.GetNode();
  return node->Kind->GetNumber(node, name);
}

std::string ParamNames(const Common::Error& error) {
  return error.GetNode()->Kind->GetParamNames(error.GetNode());
}

// One entry raised into this thread's queue, as OpenSSL's own code raises
// them; what OpenSSL makes of it is read back from OpenSSL, not written here.
struct RaisedEntry {
  // The packed code as OpenSSL stored it, library and reason together.
  unsigned long Code;
  int Line;
};

RaisedEntry RaiseWithData(int library, int reason, const char* data) {
  // ERR_raise_data records the line it stands on, so this statement must stay directly above it. A
  // line put between them would make the expected number wrong.
  const int line = __LINE__ + 1;
  ERR_raise_data(library, reason, "%s", data);
  // Peeking at the newest entry leaves it queued for the test.
  return {ERR_peek_last_error(), line};
}

RaisedEntry RaiseWithoutData(int library, int reason) {
  // Tied to the next line in the same way as in RaiseWithData.
  const int line = __LINE__ + 1;
  ERR_raise(library, reason);
  return {ERR_peek_last_error(), line};
}

std::string EntryString(unsigned long code, size_t size) {
  std::string text(size, '\0');
  ERR_error_string_n(code, text.data(), size);
  // Returning through c_str() ends the string at OpenSSL's terminator. Returning text itself would
  // keep the zero bytes up to the full size and never compare equal.
  return text.c_str();
}

// The queue is shared by tests on the same thread, so it is cleared on both sides of each test,
// and entries left behind fail the test that left them.
class SslErrorTest : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override {
    EXPECT_EQ(ERR_peek_error(), 0u) << "the queue is left empty";
    ERR_clear_error();
  }
};

TEST_F(SslErrorTest, EmptyQueueLeavesTheErrorWithoutReasonAndTracesItOnce) {
  Testing::TracedErrors traced;
  Common::Error given(ErrorSslServerName, "top", TALVERN_LOCATION);
  // This reason must disappear from the result, because RaiseSslError sets the chain it built even
  // when that chain is empty.
  given.SetReason(Common::Error(0x30002, TALVERN_LOCATION));

  const Common::Error raised = RaiseSslError(given);
  EXPECT_EQ(raised.GetCode(), ErrorSslServerName);
  EXPECT_EQ(raised.GetText(), u"top");
  EXPECT_TRUE(raised.GetReason().IsEmpty()) << "an earlier reason is replaced";
  EXPECT_EQ(given.GetReason().GetCode(), 0x30002u) << "the caller's copy is not changed";
  const auto traces = traced.Take();
  // One trace for the whole call, made after the chain is complete.
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0], std::make_pair(1u, ErrorSslServerName));
}

TEST_F(SslErrorTest, QueueEntriesFollowTheGivenErrorEarliestFirst) {
  const RaisedEntry first =
      RaiseWithData(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE, "first data");
  const RaisedEntry second = RaiseWithoutData(ERR_LIB_PEM, 108);

  const Common::Error raised =
      RaiseSslError(Common::Error(ErrorSslServerName, "handshake", TALVERN_LOCATION));
  EXPECT_EQ(raised.GetText(), u"handshake");

  // The chain reads raised, a, b: each entry is the reason of the one before it, and the last has
  // none.
  const Common::Error a = raised.GetReason();
  ASSERT_EQ(a.GetCode(), ErrorSsl);
  EXPECT_EQ(Number(a, "SSLErrorCode"), first.Code);
  EXPECT_EQ(Number(a, "Line"), static_cast<uint64_t>(first.Line));
  // The entry was raised by a helper in this source, so OpenSSL recorded this path for it.
  EXPECT_STREQ(Ansi(a, "File"), __FILE__);
  EXPECT_STREQ(Ansi(a, "Data"), "first data");
  EXPECT_EQ(Ansi(a, "ErrorString"), EntryString(first.Code, 256));
  const char* reason = ERR_reason_error_string(first.Code);
  ASSERT_NE(reason, nullptr);
  // Widens the narrow reason character by character, as the node does when its text is asked for.
  EXPECT_EQ(a.GetText(), String(reason, reason + std::strlen(reason)));
  EXPECT_STREQ(a.GetNode()->Function, "RaiseSslError");

  const Common::Error b = a.GetReason();
  ASSERT_EQ(b.GetCode(), ErrorSsl);
  EXPECT_EQ(Number(b, "SSLErrorCode"), second.Code);
  EXPECT_EQ(Number(b, "Line"), static_cast<uint64_t>(second.Line));
  EXPECT_STREQ(Ansi(b, "Data"), "") << "an entry without text data";
  EXPECT_TRUE(b.GetReason().IsEmpty());
}

TEST_F(SslErrorTest, SslErrorNodesAnswerTheirParametersOnly) {
  RaiseWithData(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE, "d");
  // With nothing given, the first queue entry itself becomes the top of the result.
  const Common::Error chain = RaiseSslError(Common::Error());
  ASSERT_EQ(chain.GetCode(), ErrorSsl) << "an empty given error becomes the chain";
  EXPECT_EQ(ParamNames(chain), "SSLErrorCode,ErrorString,File,Line,Data,$module");
  EXPECT_EQ(Number(chain, "ErrorString"), 0u);
  EXPECT_EQ(Number(chain, "Other"), 0u);
  EXPECT_EQ(Ansi(chain, "SSLErrorCode"), nullptr);
  EXPECT_EQ(Ansi(chain, "Other"), nullptr);
  EXPECT_STREQ(Ansi(chain, "$module"), Common::StockKind::ModuleIdentity());
  EXPECT_EQ(chain.GetNode()->Kind->GetWide(chain.GetNode(), "Data"), nullptr);

  // A copy of the node is as good as the node: every field lives in its block.
  Common::Error copy = chain;
  // chain still holds the same node, so this change has to work on a clone. The checks below read
  // the clone's fields.
  copy.SetReason(Common::Error(0x30002, TALVERN_LOCATION));
  EXPECT_STREQ(Ansi(copy, "Data"), "d");
  EXPECT_EQ(Number(copy, "SSLErrorCode"), Number(chain, "SSLErrorCode"));
}

TEST_F(SslErrorTest, GetSslErrorsListsTheQueueUnderThePrefix) {
  // Asked before anything is raised: a prefix alone does not make an error.
  EXPECT_TRUE(GetSslErrors("nothing").IsEmpty());

  const RaisedEntry first = RaiseWithoutData(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  const RaisedEntry second = RaiseWithData(ERR_LIB_PEM, 108, "ignored");
  const Common::Error listed = GetSslErrors("Failed to dump PrivateKey to BIO!");
  EXPECT_EQ(listed.GetCode(), ErrorSsl);
  // The prefix is followed by a colon, a space and a line break, then each entry ends with its own
  // break. The data "ignored" has no place in it.
  const std::string expected = "Failed to dump PrivateKey to BIO!: \n" +
                               EntryString(first.Code, 120) + "\n" + EntryString(second.Code, 120) +
                               "\n";
  EXPECT_EQ(listed.GetText(), String(expected.begin(), expected.end()));
  EXPECT_TRUE(listed.GetReason().IsEmpty());
  EXPECT_STREQ(listed.GetNode()->Function, "GetSslErrors");
}

TEST_F(SslErrorTest, EmptyGetSslErrorsAsReasonLeavesAnErrorWithoutReason) {
  Common::Error error(ErrorCertificateExport, TALVERN_LOCATION);
  error.SetReason(GetSslErrors("Failed to serialize certificate!"));
  // The error keeps its own code; attaching an empty reason does not empty it.
  EXPECT_EQ(error.GetCode(), ErrorCertificateExport);
  EXPECT_TRUE(error.GetReason().IsEmpty());
}

TEST_F(SslErrorTest, ARealFailureOfOpenSslTravelsAsReason) {
  const unsigned char garbage[] = {0x30, 0x03, 0x01, 0x02, 0x03};
  const unsigned char* cursor = garbage;
  ASSERT_EQ(d2i_X509(nullptr, &cursor, sizeof garbage), nullptr);
  // Shows that the failed decode did queue something, which the checks on the reason depend on.
  ASSERT_NE(ERR_peek_error(), 0u);
  const Common::Error raised =
      RaiseSslError(Common::Error(ErrorCertificateDecode, TALVERN_LOCATION));
  ASSERT_EQ(raised.GetReason().GetCode(), ErrorSsl);
  EXPECT_NE(Number(raised.GetReason(), "SSLErrorCode"), 0u);
  EXPECT_NE(Ansi(raised.GetReason(), "File"), nullptr);
}

TEST(ServerNameError, CarriesTheNameAndTheCatalogText) {
  const char16_t* message = GetMessage(Common::Msg::CertificateExtensionsNotFound);
  ASSERT_NE(message, nullptr);
  const Common::Error error = MakeServerNameError(message, "host.example", TALVERN_LOCATION);
  EXPECT_EQ(error.GetCode(), ErrorSslServerName);
  EXPECT_EQ(error.GetText(), message);
  EXPECT_STREQ(Ansi(error, "ServerName"), "host.example");
  EXPECT_STREQ(Ansi(error, "$module"), Common::StockKind::ModuleIdentity());
  EXPECT_EQ(Ansi(error, "Other"), nullptr);
  EXPECT_EQ(Number(error, "ServerName"), 0u);
  EXPECT_EQ(error.GetNode()->Kind->GetWide(error.GetNode(), "ServerName"), nullptr);
  EXPECT_EQ(ParamNames(error), "ServerName,$module");
  // TestBody is the method GoogleTest puts a test's code into, so this shows that the location is
  // the caller's and not that of MakeServerNameError.
  EXPECT_STREQ(error.GetNode()->Function, "TestBody");

  const Common::Error unnamed = MakeServerNameError(u"x", nullptr, TALVERN_LOCATION);
  EXPECT_EQ(Ansi(unnamed, "ServerName"), nullptr);
  EXPECT_EQ(unnamed.GetText(), u"x");
}

}  // namespace
}  // namespace Network
