// OpenSSL's error queue as error chains, as the TLS layer's callers read
// them. What OpenSSL makes of an entry (its packed code, its strings) is read
// back from OpenSSL itself; only the entries' files, lines and data are ours.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/alloc_failure_testing.h"
#include "common/catalog.h"
#include "common/error.h"
#include "common/utf_conversion.h"
#include "network/ssl/error_codes.h"
#include "network/ssl/ssl_error.h"
#include "testing/traced_errors.h"

namespace Network {
namespace {

// Reads a parameter as narrow text through the function table of the node's kind. The node is used
// without a check, so the error must hold one; Number, Wide and Names rely on the same.
const char* Ansi(const Common::Error& error, const char* name) {
  return error.GetNode()->Kind->GetAnsi(error.GetNode(), name);
}
uint64_t Number(const Common::Error& error, const char* name) {
  return error.GetNode()->Kind->GetNumber(error.GetNode(), name);
}
const char16_t* Wide(const Common::Error& error, const char* name) {
  return error.GetNode()->Kind->GetWide(error.GetNode(), name);
}
std::string Names(const Common::Error& error) {
  return error.GetNode()->Kind->GetParamNames(error.GetNode());
}

// Gives OpenSSL's text for a code as it fits a buffer of the given size. The size matters because
// ERR_error_string_n cuts the text to fit: nodes of RaiseSslError are compared at 256, lines of
// GetSslErrors at 120. The 'x' filling makes the string end only where OpenSSL wrote its
// terminator.
std::string ErrorString(unsigned long code, size_t bufferSize) {
  std::vector<char> buffer(bufferSize, 'x');
  ERR_error_string_n(code, buffer.data(), buffer.size());
  return buffer.data();
}

// One entry put into this thread's queue with a file, line and data of our
// choosing; its packed code is read back from OpenSSL.
struct Entry {
  std::string File;
  int Line;
  std::string Data;  // empty: the entry carries no text data
  unsigned long Code = 0;
};

// The three OpenSSL calls belong in this order: ERR_new opens the entry, ERR_set_debug puts the
// file and line on it, ERR_set_error completes it with code and data.
void Push(Entry& entry, int library, int reason) {
  ERR_new();
  ERR_set_debug(entry.File.c_str(), entry.Line, "PushForTest");
  if (entry.Data.empty()) {
    // A null format leaves the entry without text data, which RaiseSslError reports as an empty
    // Data and not as a null one.
    ERR_set_error(library, reason, nullptr);
  } else {
    // The data goes through "%s" so that a percent sign in it is not taken for a format.
    ERR_set_error(library, reason, "%s", entry.Data.c_str());
  }
  // The newest entry is the one just made. Peeking leaves it in the queue for the function under
  // test.
  entry.Code = ERR_peek_last_error();
}

// Each field of an SSL error node against the entry it was made from.
void ExpectEntryNode(const Common::Error& node, const Entry& entry) {
  // A failed ASSERT leaves only this helper; the calling test goes on to its next statement.
  ASSERT_FALSE(node.IsEmpty());
  EXPECT_EQ(node.GetCode(), ErrorSsl);
  EXPECT_EQ(Number(node, "SSLErrorCode"), entry.Code);
  EXPECT_EQ(Number(node, "Line"), static_cast<uint64_t>(entry.Line));
  ASSERT_NE(Ansi(node, "File"), nullptr);
  EXPECT_STREQ(Ansi(node, "File"), entry.File.c_str());
  ASSERT_NE(Ansi(node, "Data"), nullptr);
  EXPECT_STREQ(Ansi(node, "Data"), entry.Data.c_str());
  ASSERT_NE(Ansi(node, "ErrorString"), nullptr);
  // 256 is the size of RaiseSslError's entry buffer. The std::string on the right makes this a
  // comparison of text, not of pointers.
  EXPECT_EQ(Ansi(node, "ErrorString"), ErrorString(entry.Code, 256));
  const char* reason = ERR_reason_error_string(entry.Code);
  EXPECT_EQ(::Utf16ToUtf8(node.GetText()), reason ? reason : "");
  // The location is taken once in RaiseSslError and handed down, so the helper that builds the
  // node does not appear as its function.
  EXPECT_STREQ(node.GetNode()->Function, "RaiseSslError");
  EXPECT_EQ(Names(node), "SSLErrorCode,ErrorString,File,Line,Data,$module");
  EXPECT_NE(Ansi(node, "$module"), nullptr);
  // Parameters are not converted between types. Asking for a number as narrow text gives null,
  // asking for text as a number gives 0, and an unknown name gets the same answers.
  EXPECT_EQ(Ansi(node, "SSLErrorCode"), nullptr);
  EXPECT_EQ(Ansi(node, "Line"), nullptr);
  EXPECT_EQ(Ansi(node, "Other"), nullptr);
  EXPECT_EQ(Number(node, "ErrorString"), 0u);
  EXPECT_EQ(Number(node, "Other"), 0u);
  EXPECT_EQ(Wide(node, "File"), nullptr);
  EXPECT_EQ(Wide(node, "Data"), nullptr);
}

// OpenSSL's queue belongs to the thread, so tests running on one thread share it. Clearing it
// first keeps earlier entries out of a test; clearing it again after the check keeps one failing
// test from spoiling the next.
class SslErrorContract : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override {
    EXPECT_EQ(ERR_peek_error(), 0u) << "the queue is left empty";
    ERR_clear_error();
  }
};

// With no entries the chain to attach is empty, and setting it as the reason removes the one the
// error came with. The trace is still made.
TEST_F(SslErrorContract, EmptyQueueGivesTheErrorWithoutReasonTracedOnceAtLevelOne) {
  Testing::TracedErrors traced;
  Common::Error given(0x30123, "top", TALVERN_LOCATION);
  given.SetReason(Common::Error(0x30124, "old", TALVERN_LOCATION));
  // RaiseSslError takes its error by value, so the replaced reason shows in the result and not in
  // the handle given here.
  const Common::Error result = RaiseSslError(given);
  EXPECT_EQ(result.GetCode(), 0x30123u);
  EXPECT_EQ(result.GetText(), u"top");
  EXPECT_TRUE(result.GetReason().IsEmpty()) << "an earlier reason is replaced";
  const auto errors = traced.Take();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, 1u);
  EXPECT_EQ(errors[0].second, 0x30123u);
  // The caller's own handle keeps its chain.
  ASSERT_FALSE(given.GetReason().IsEmpty());
  EXPECT_EQ(given.GetReason().GetCode(), 0x30124u);
}

TEST_F(SslErrorContract, EntriesFollowTheGivenErrorInTheOrderTheyOccurred) {
  // The three entries differ in what they carry: short data, no data, and 600 characters of data,
  // which is more than the 256-byte buffer used for the error string and must still arrive whole.
  Entry entries[] = {
      {"first_source.c", 11, "first data"},
      {"second_source.c", 2222, ""},
      {"third_source.c", 333333, std::string(600, 'd')},
  };
  Push(entries[0], ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  Push(entries[1], ERR_LIB_EVP, ERR_R_MALLOC_FAILURE);
  // The user library has no strings of its own, so this entry also puts a node without a reason
  // text at the end of a longer chain.
  Push(entries[2], ERR_LIB_USER, 77);
  Testing::TracedErrors traced;

  Common::Error given(0x30155, u"message", TALVERN_LOCATION);
  const Common::Error keep = given;  // shared: its top node must be copied, not changed
  const Common::Error result = RaiseSslError(given);
  EXPECT_EQ(ERR_peek_error(), 0u);

  EXPECT_EQ(result.GetCode(), 0x30155u);
  EXPECT_EQ(result.GetText(), u"message");
  // The handle kept from before the call still has no reason, which shows that the shared node was
  // not written to.
  EXPECT_TRUE(keep.GetReason().IsEmpty());
  // RaiseSslError links from the back: the third entry first, then the second in front of it, then
  // the first. Walking from the result therefore meets them in the order they were pushed.
  Common::Error link = result.GetReason();
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.File);
    ExpectEntryNode(link, entry);
    link = link.GetReason();
  }
  EXPECT_TRUE(link.IsEmpty()) << "the latest entry ends the chain";

  // Three entries still make one trace, carrying the code of the given error at the top of the
  // chain.
  const auto errors = traced.Take();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], std::make_pair(1u, 0x30155u));
}

TEST_F(SslErrorContract, AReasonWithoutStringGivesAnEmptyText) {
  // The user library has no reason strings loaded.
  Entry entry{"user.c", 5, "payload"};
  Push(entry, ERR_LIB_USER, 99);
  // Makes sure of the case under test. With a string loaded for this reason the empty text below
  // would not be expected.
  ASSERT_EQ(ERR_reason_error_string(entry.Code), nullptr);
  const Common::Error result = RaiseSslError(Common::Error(0x30001, TALVERN_LOCATION));
  // The reason text is the only field that goes missing; the packed code, error string, file, line
  // and data are checked in full.
  ExpectEntryNode(result.GetReason(), entry);
  EXPECT_EQ(result.GetReason().GetText(), u"");
}

// The strings of an entry must live in its node. By the time of the last checks both the queue and
// the raised chain are gone.
TEST_F(SslErrorContract, EntryNodesSurviveBeingCopiedAndTheOriginalGoing) {
  Entry entry{"copied_source.c", 4242, "copied data"};
  Push(entry, ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  // Declared outside the block so that it outlives the chain the node was taken from.
  Common::Error copy;
  {
    const Common::Error result = RaiseSslError(Common::Error(0x30001, TALVERN_LOCATION));
    copy = result.GetReason();
    // A change of a shared node clones it; the clone must carry every field.
    copy.SetReason(Common::Error(0x30002, TALVERN_LOCATION));
  }
  ExpectEntryNode(copy, entry);
  EXPECT_EQ(copy.GetReason().GetCode(), 0x30002u);
}

TEST_F(SslErrorContract, ARealFailureTravelsAsOpenSslReportedIt) {
  const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01};
  // The same failure twice: once to read the entries, once to raise them.
  const auto fail = [&] {
    // A fresh cursor for each call, because d2i_X509 takes the pointer's address and may move it.
    // Both calls must see the same bytes from the start to queue the same entries.
    const unsigned char* cursor = garbage;
    return d2i_X509(nullptr, &cursor, sizeof garbage);
  };
  ASSERT_EQ(fail(), nullptr);
  std::vector<Entry> expected;
  // Drains the queue into owned strings at once, since the next ERR_get_error_all may free what
  // file and data point to.
  for (;;) {
    const char* file = nullptr;
    int line = 0;
    const char* data = nullptr;
    int flags = 0;
    const unsigned long code = ERR_get_error_all(&file, &line, nullptr, &data, &flags);
    if (code == 0) {
      break;
    }
    // Data counts only when the flags mark it as text, the same test RaiseSslError makes, so both
    // sides agree on entries without it.
    Entry entry{file ? file : "", line, (flags & ERR_TXT_STRING) && data ? data : ""};
    entry.Code = code;
    expected.push_back(entry);
  }
  // Without this check the comparison loop below could pass over nothing at all.
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(fail(), nullptr);
  const Common::Error result = RaiseSslError(Common::Error(0x303F5, TALVERN_LOCATION));
  Common::Error link = result.GetReason();
  for (const Entry& entry : expected) {
    ExpectEntryNode(link, entry);
    link = link.GetReason();
  }
  EXPECT_TRUE(link.IsEmpty());
}

// The other thread raises two errors and takes only the first, so an entry is still waiting in its
// queue when it ends. Neither function may find it from this thread.
TEST_F(SslErrorContract, OnlyTheCallingThreadsQueueIsRead) {
  std::thread other([] {
    ERR_raise(ERR_LIB_USER, 12);
    EXPECT_TRUE(RaiseSslError(Common::Error(0x30001, TALVERN_LOCATION)).GetReason());
    ERR_raise(ERR_LIB_USER, 13);
    // Left in the other thread's queue, which goes with it.
  });
  // Joining first makes certain that the other thread's entries were raised before this thread
  // looks for any.
  other.join();
  EXPECT_TRUE(RaiseSslError(Common::Error(0x30001, TALVERN_LOCATION)).GetReason().IsEmpty());
  EXPECT_TRUE(GetSslErrors("p").IsEmpty());
}

TEST_F(SslErrorContract, OutOfMemoryStillEmptiesTheQueueAndKeepsTheGivenError) {
  Entry first{"a.c", 1, "x"};
  Entry second{"b.c", 2, ""};
  Push(first, ERR_LIB_USER, 1);
  Push(second, ERR_LIB_USER, 2);
  // Made before allocations start to fail, so that only the work inside RaiseSslError meets the
  // failure.
  Common::Error given(0x30177, TALVERN_LOCATION);
  Common::Testing::FailAllocations(0, 1000);
  Common::Error result = RaiseSslError(given);
  // Normal allocation is restored before the checks, which may allocate themselves.
  Common::Testing::StopFailingAllocations();
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(result.GetCode(), 0x30177u);
  // How many entries survive is left open, and an empty chain passes too. A link that does exist
  // must be the out-of-memory error.
  for (Common::Error link = result.GetReason(); link; link = link.GetReason()) {
    EXPECT_EQ(link.GetCode(), Common::OutOfMemoryErrorCode);
  }
}

// The result is one error whose text holds a line per entry, not a chain. The data of the first
// entry must not show up in it.
TEST_F(SslErrorContract, GetSslErrorsListsEveryEntryUnderThePrefix) {
  Entry entries[] = {{"one.c", 1, "data is not listed"}, {"two.c", 2, ""}, {"three.c", 3, ""}};
  Push(entries[0], ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  Push(entries[1], ERR_LIB_PEM, PEM_R_NO_START_LINE);
  Push(entries[2], ERR_LIB_USER, 3);
  const Common::Error listed = GetSslErrors("Failed to do it!");
  EXPECT_EQ(ERR_peek_error(), 0u);
  ASSERT_FALSE(listed.IsEmpty());
  EXPECT_EQ(listed.GetCode(), ErrorSsl);
  std::string expected = "Failed to do it!: \n";
  for (const Entry& entry : entries) {
    expected += ErrorString(entry.Code, 120) + "\n";
  }
  EXPECT_EQ(::Utf16ToUtf8(listed.GetText()), expected);
  EXPECT_TRUE(listed.GetReason().IsEmpty());
  EXPECT_STREQ(listed.GetNode()->Function, "GetSslErrors");
}

// An empty result can be attached as a reason without first asking whether OpenSSL reported
// anything.
TEST_F(SslErrorContract, GetSslErrorsOfAnEmptyQueueIsSuccessAndNoReason) {
  EXPECT_TRUE(GetSslErrors("prefix").IsEmpty());
  Common::Error fresh(0x30002, "fresh", TALVERN_LOCATION);
  fresh.SetReason(GetSslErrors("prefix"));
  EXPECT_TRUE(fresh.GetReason().IsEmpty());
  EXPECT_EQ(fresh.GetCode(), 0x30002u);
}

TEST(ServerNameErrorContract, CarriesTextNameAndLocation) {
  const char16_t* catalogText = GetMessage(Common::Msg::CertificateExtensionsNotFound);
  ASSERT_NE(catalogText, nullptr);
  struct Case {
    const char16_t* Text;
    const char* Name;
  };
  std::u16string ownText = u"own text";
  std::string ownName = "server.example";
  // The cases pair a catalog text with a name, a catalog text with no name, and a text and name
  // owned by the caller.
  const Case cases[] = {
      {catalogText, "host.example"}, {catalogText, nullptr}, {ownText.c_str(), ownName.c_str()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name ? c.Name : "(null)");
    // Taken once into a variable so that the node is compared with the very values that were
    // passed in.
    const Common::ErrorLocation location = TALVERN_LOCATION;
    const Common::Error error = MakeServerNameError(c.Text, c.Name, location);
    ASSERT_FALSE(error.IsEmpty());
    EXPECT_EQ(error.GetCode(), ErrorSslServerName);
    EXPECT_EQ(error.GetText(), c.Text);
    EXPECT_EQ(error.GetNode()->LocationId, location.Id);
    EXPECT_EQ(error.GetNode()->Line, location.Line);
    EXPECT_STREQ(error.GetNode()->Function, location.Function);
    EXPECT_TRUE(error.GetReason().IsEmpty());
    EXPECT_EQ(Names(error), "ServerName,$module");
    if (c.Name) {
      ASSERT_NE(Ansi(error, "ServerName"), nullptr);
      EXPECT_STREQ(Ansi(error, "ServerName"), c.Name);
    } else {
      // A null name is kept as null and not turned into an empty string, while the parameter is
      // still listed among the names.
      EXPECT_EQ(Ansi(error, "ServerName"), nullptr);
    }
    EXPECT_NE(Ansi(error, "$module"), nullptr);
    EXPECT_EQ(Ansi(error, "Other"), nullptr);
    EXPECT_EQ(Number(error, "ServerName"), 0u);
    EXPECT_EQ(Number(error, "Other"), 0u);
    EXPECT_EQ(Wide(error, "ServerName"), nullptr);
  }
  // A catalog text is referenced, not copied.
  const Common::Error referenced = MakeServerNameError(catalogText, "h", TALVERN_LOCATION);
  // Compares pointers: the node resolves to the catalog's own string and not to an equal copy.
  EXPECT_EQ(referenced.GetNode()->Resolve(referenced.GetNode()->Text), catalogText);
}

TEST(ServerNameErrorContract, OwnTextAndNameAreCopied) {
  std::u16string text = u"a text of the caller";
  std::string name = "name.of.caller";
  Common::Error error = MakeServerNameError(text.c_str(), name.c_str(), TALVERN_LOCATION);
  // Both strings are overwritten before they are given up. A node that merely pointed at them
  // would then show '#' instead of old contents that happened to survive.
  std::fill(text.begin(), text.end(), u'#');
  std::fill(name.begin(), name.end(), '#');
  text.clear();
  text.shrink_to_fit();
  name.clear();
  name.shrink_to_fit();
  EXPECT_EQ(error.GetText(), u"a text of the caller");
  EXPECT_STREQ(Ansi(error, "ServerName"), "name.of.caller");
  // The copy made when the node is changed carries both.
  Common::Error copy = error;
  // Until here both handles share a node. The new reason gives copy a node of its own, and
  // emptying error afterwards leaves nothing else to keep the strings alive.
  copy.SetReason(Common::Error(0x30002, TALVERN_LOCATION));
  error = Common::Error();
  EXPECT_EQ(copy.GetText(), u"a text of the caller");
  EXPECT_STREQ(Ansi(copy, "ServerName"), "name.of.caller");
}

// A failed allocation comes back as an error with its own code; it is neither thrown nor returned
// as an empty error.
TEST(ServerNameErrorContract, OutOfMemoryGivesTheOutOfMemoryError) {
  Common::Testing::FailAllocations(0, 1);
  const Common::Error error = MakeServerNameError(u"text", "name", TALVERN_LOCATION);
  Common::Testing::StopFailingAllocations();
  EXPECT_EQ(error.GetCode(), Common::OutOfMemoryErrorCode);
}

}  // namespace
}  // namespace Network
