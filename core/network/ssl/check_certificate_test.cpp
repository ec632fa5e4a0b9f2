/*
 * Exercises the protocol number, the protocol check and the checklist without OpenSSL
 * certificates, on a fake that holds nothing but a table of extensions. The table passes through
 * GetExtensions to ExtractProtocolID, whose number or error the protocol check turns into an
 * answer and a status in the info. Checklist tests use members with fixed answers that write their
 * names to one shared log, which shows who was consulted and in which order. The info carries
 * state from one call to the next, so a test that reuses it sets the status again where the next
 * step depends on it.
 */
#include "network/ssl/check_certificate.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "network/ssl/error_codes.h"
#include "testing/traced_errors.h"

namespace Network {
namespace {

using Extensions = std::vector<std::pair<std::string, std::string>>;

// A certificate that is only its extensions: nullopt stands for a certificate
// without any. Counts how often they are read.
class ExtensionsOnlyCertificate : public CertificateObject {
 public:
  explicit ExtensionsOnlyCertificate(std::optional<Extensions> extensions)
      : Table(std::move(extensions)) {}

  // The read is counted before the table is examined, so a failed attempt counts too. An empty
  // table is a success without entries, and only nullopt reports failure. Entries are appended, so
  // what the caller already has in the vector stays.
  bool GetExtensions(Extensions& out) const override {
    ++Reads;
    if (!Table) {
      return false;
    }
    out.insert(out.end(), Table->begin(), Table->end());
    return true;
  }

  std::unique_ptr<CertificateObject> Clone() const override { Unused(); }
  String GetName() const override { Unused(); }
  bool IsVerified() const override { Unused(); }
  bool IsSelfSigned() const override { Unused(); }
  bool IsOutsideValidity() const override { Unused(); }
  bool HasPrivateKey() const override { Unused(); }
  std::unique_ptr<KeyData> GetPrivateKey() const override { Unused(); }
  String Path() const override { Unused(); }
  void GetCertificate(std::vector<uint8_t>&, uint32_t) const override { Unused(); }
  String GetIssuer() const override { Unused(); }
  String GetSubject() const override { Unused(); }
  std::vector<std::string> GetSubjectAltNames() const override { Unused(); }
  void GetValidity(int64_t&, int64_t&) const override { Unused(); }
  void GetThumbprint(std::vector<uint8_t>&) const override { Unused(); }
  std::unique_ptr<CertificateIterator> GetChain() const override { Unused(); }
  void AddChainCertificate(const uint8_t*, size_t) override { Unused(); }

  // Mutable because GetExtensions is const and still has to count.
  mutable int Reads = 0;

 private:
  // Being noreturn, it lets the overrides above do without a return value. Inside the protocol
  // check the exception would be caught as a std::exception and show up as CheckFailed, not as a
  // crash of the test.
  [[noreturn]] static void Unused() { throw std::logic_error("not part of the fake"); }

  std::optional<Extensions> Table;
};

// Another extension comes first, so the search has to go past an entry that does not match.
ExtensionsOnlyCertificate WithComment(const std::string& comment) {
  return ExtensionsOnlyCertificate(Extensions{{"basicConstraints", "CA:FALSE"},
                                              {"nsComment", comment}});
}

TEST(ExtractProtocolID, ReadsTheCommentAsFormattedInputOfAnUnsigned32BitNumber) {
  struct Case {
    std::string Comment;
    std::optional<uint32_t> Number;  // nullopt: refused
  };
  // Leading zeros do not count against the limit: "004294967295" is ten significant digits and
  // fits. The long row of nines is refused at its tenth digit, where the value 9999999999 passes
  // 4294967295, long before 64 bits could overflow. One sign is allowed, so in "+-7" the minus
  // stands where a digit is needed.
  const Case cases[] = {
      {" 7", 7},
      {"7 text", 7},
      {"+7", 7},
      {"-1", 4294967295u},
      {"-0", 0},
      {"4294967295", 4294967295u},
      {"004294967295", 4294967295u},
      {"-4294967295", 1},
      {"\t\n9", 9},
      {"12ab", 12},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-4294967296", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"x7", std::nullopt},
      {"+", std::nullopt},
      {"- 7", std::nullopt},
      {"+-7", std::nullopt},
  };
  for (const Case& c : cases) {
    const ExtensionsOnlyCertificate certificate = WithComment(c.Comment);
    if (c.Number) {
      EXPECT_EQ(ExtractProtocolID(certificate), *c.Number) << '"' << c.Comment << '"';
      continue;
    }
    try {
      ExtractProtocolID(certificate);
      // Reached when no error was thrown, which would otherwise let a refused row pass unnoticed.
      ADD_FAILURE() << "accepted \"" << c.Comment << '"';
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), ErrorCertificateExtensions) << '"' << c.Comment << '"';
      EXPECT_EQ(error.GetText(), u"The required certificate extensions cannot be found.");
    }
  }
}

TEST(ExtractProtocolID, TakesTheFirstComment) {
  const ExtensionsOnlyCertificate certificate(
      Extensions{{"subjectKeyIdentifier", "AB"}, {"nsComment", "7"}, {"nsComment", "8"}});
  EXPECT_EQ(ExtractProtocolID(certificate), 7u);
}

// A certificate whose extensions cannot be obtained is told apart from one that has them but lacks
// the comment. The empty table belongs to the second kind. The name is compared exactly, so
// "nscomment" is not found.
TEST(ExtractProtocolID, NamesWhatIsMissing) {
  struct Case {
    std::optional<Extensions> Table;
    const char16_t* Text;
  };
  const Case cases[] = {
      {std::nullopt, u"Failed to obtain certificate extensions."},
      {Extensions{{"basicConstraints", "CA:FALSE"}, {"nscomment", "7"}},
       u"The required certificate extensions cannot be found."},
      {Extensions{}, u"The required certificate extensions cannot be found."},
  };
  for (const Case& c : cases) {
    try {
      ExtractProtocolID(ExtensionsOnlyCertificate(c.Table));
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), ErrorCertificateExtensions);
      EXPECT_EQ(error.GetText(), c.Text);
    }
  }
}

// A new info starts as Verified, and acceptance leaves it so. The second half starts from
// NotVerified to show that a mismatch overwrites that status as well.
TEST(CheckCertificateAgainstProtocol, AcceptsThePeersCertificateOnlyWithTheExpectedNumber) {
  const ExtensionsOnlyCertificate certificate = WithComment("7");
  CertificateVerifyInfo info;
  EXPECT_TRUE(CheckCertificateAgainstProtocol(7).Check(certificate, info));
  EXPECT_EQ(info.Status, VerifyStatus::Verified);

  info.Status = VerifyStatus::NotVerified;
  EXPECT_FALSE(CheckCertificateAgainstProtocol(8).Check(certificate, info));
  EXPECT_EQ(info.Status, VerifyStatus::ProtocolMismatch);
}

// GetExtensions returns false, ExtractProtocolID throws, and the check catches the error, traces
// it and answers false with CheckFailed. The capture is set up first so that it sees the trace.
TEST(CheckCertificateAgainstProtocol, ACertificateWithoutExtensionsFailsWithATracedError) {
  Testing::TracedErrors traced;
  const ExtensionsOnlyCertificate certificate(std::nullopt);
  CertificateVerifyInfo info;
  EXPECT_FALSE(CheckCertificateAgainstProtocol(7).Check(certificate, info));
  EXPECT_EQ(info.Status, VerifyStatus::CheckFailed);
  const auto errors = traced.Take();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, 1u);
  EXPECT_EQ(errors[0].second, ErrorCertificateExtensions);
}

// The certificate has no extensions and would be refused if it were examined. The read count of 0
// shows that the depth is tested before the certificate is touched.
TEST(CheckCertificateAgainstProtocol, AcceptsEveryOtherCertificateOfTheChainUnread) {
  for (const int32_t depth : {-1, 1, 2}) {
    const ExtensionsOnlyCertificate certificate(std::nullopt);
    CertificateVerifyInfo info;
    info.Depth = depth;
    info.Status = VerifyStatus::NotVerified;
    EXPECT_TRUE(CheckCertificateAgainstProtocol(7).Check(certificate, info)) << depth;
    EXPECT_EQ(certificate.Reads, 0) << depth;
    EXPECT_EQ(info.Status, VerifyStatus::NotVerified) << depth;
  }
  EXPECT_TRUE(CheckCertificateAgainstProtocol(7).IsOptional());
}

// A member of a checklist that records its calls and gives a fixed answer;
// a refusal sets its own status.
class RecordingCheck : public CheckCertificateCallback {
 public:
  RecordingCheck(bool answer, bool optional, std::vector<std::string>& calls, std::string name)
      : Answer(answer), Optional(optional), Calls(calls), Name(std::move(name)) {}
  bool Check(const CertificateObject&, CertificateVerifyInfo& info) override {
    Calls.push_back(Name);
    // An accepting member leaves the status alone, so the status seen by the next member is the
    // one the list was given.
    if (!Answer) {
      info.Status = VerifyStatus::CheckFailed;
    }
    return Answer;
  }
  bool IsOptional() const override { return Optional; }

 private:
  const bool Answer;
  const bool Optional;
  std::vector<std::string>& Calls;
  const std::string Name;
};

class Checklist : public ::testing::Test {
 protected:
  std::shared_ptr<CheckCertificateCallback> Member(const std::string& name, bool answer,
                                                   bool optional) {
    return std::make_shared<RecordingCheck>(answer, optional, Calls, name);
  }

  // No extensions are needed, as the recording members never look at the certificate.
  const ExtensionsOnlyCertificate Certificate{std::nullopt};
  std::vector<std::string> Calls;
};

TEST_F(Checklist, AnEmptyListAcceptsAndIsNotOptional) {
  CheckCertificateAgainstChecklist list;
  for (const VerifyStatus status : {VerifyStatus::Verified, VerifyStatus::NotVerified}) {
    CertificateVerifyInfo info;
    info.Status = status;
    EXPECT_TRUE(list.Check(Certificate, info));
  }
  EXPECT_FALSE(list.IsOptional());
}

// The mandatory member would refuse if asked. Acceptance together with the empty log shows that it
// was skipped, and in the mixed list the optional member behind it is still reached.
TEST_F(Checklist, AVerifiedCertificateConsultsOnlyTheOptionalMembers) {
  CheckCertificateAgainstChecklist mandatoryOnly;
  mandatoryOnly.Add(Member("mandatory", false, false));
  CertificateVerifyInfo info;
  EXPECT_TRUE(mandatoryOnly.Check(Certificate, info));
  EXPECT_TRUE(Calls.empty());
  EXPECT_FALSE(mandatoryOnly.IsOptional());

  CheckCertificateAgainstChecklist mixed;
  mixed.Add(Member("mandatory", false, false));
  mixed.Add(Member("optional", true, true));
  EXPECT_TRUE(mixed.Check(Certificate, info));
  EXPECT_EQ(Calls, std::vector<std::string>{"optional"});
  EXPECT_TRUE(mixed.IsOptional());
}

// The third member refuses, so the list returns at once and "fourth" stays out of the log although
// it is optional.
TEST_F(Checklist, ARejectedCertificateConsultsMembersInOrderUntilOneFails) {
  CheckCertificateAgainstChecklist list;
  list.Add(Member("first", true, true));
  list.Add(Member("second", true, false));
  list.Add(Member("third", false, false));
  list.Add(Member("fourth", true, true));
  CertificateVerifyInfo info;
  info.Status = VerifyStatus::NotVerified;
  EXPECT_FALSE(list.Check(Certificate, info));
  EXPECT_EQ(Calls, (std::vector<std::string>{"first", "second", "third"}));
  // The failing member's status stays.
  EXPECT_EQ(info.Status, VerifyStatus::CheckFailed);
}

// The inner list pairs a real protocol check for 7 with a recording mandatory member, and the
// outer list holds just the inner one. The log and the read count together show which of the two
// ran.
TEST_F(Checklist, ANestedListOfAProtocolAndAMandatoryCheckActsAsItsMembers) {
  auto inner = std::make_shared<CheckCertificateAgainstChecklist>();
  inner->Add(std::make_shared<CheckCertificateAgainstProtocol>(7));
  inner->Add(Member("trusted", true, false));
  CheckCertificateAgainstChecklist outer;
  outer.Add(inner);
  EXPECT_TRUE(outer.IsOptional());

  // Accepted by OpenSSL: only the protocol check runs.
  const ExtensionsOnlyCertificate right = WithComment("7");
  CertificateVerifyInfo info;
  EXPECT_TRUE(outer.Check(right, info));
  EXPECT_TRUE(Calls.empty());
  EXPECT_EQ(right.Reads, 1);

  // The status is still Verified, as the accepted run left it. The protocol check reads 8 where 7
  // is expected and refuses, which ends both lists before the mandatory member.
  const ExtensionsOnlyCertificate wrong = WithComment("8");
  EXPECT_FALSE(outer.Check(wrong, info));
  EXPECT_EQ(info.Status, VerifyStatus::ProtocolMismatch);
  EXPECT_TRUE(Calls.empty());

  // Rejected by OpenSSL: both run.
  info.Status = VerifyStatus::NotVerified;
  // With the status NotVerified the protocol check accepts and leaves the status alone, so the
  // inner list goes on to "trusted", which now appears in the log for the first time.
  EXPECT_TRUE(outer.Check(right, info));
  EXPECT_EQ(Calls, std::vector<std::string>{"trusted"});
}

}  // namespace
}  // namespace Network
