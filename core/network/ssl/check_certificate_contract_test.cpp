// The certificate checks as the TLS layer relies on them: the protocol
// number of a peer's certificate, the trusted folder named by the setting,
// and checklists that combine checks, with the statuses each leaves.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/catalog.h"
#include "common/error.h"
#include "common/registry/registry.h"
#include "common/registry/registry_testing.h"
#include "common/utf_conversion.h"
#include "network/ssl/certificate.h"
#include "network/ssl/check_certificate.h"
#include "network/ssl/error_codes.h"
#include "testing/contract_support.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"
#include "testing/traced_errors.h"

namespace Network {
namespace {

using Testing::CertificateSpec;
using Testing::MakeCertificate;
using Testing::MakeObject;
using Testing::TestCertificate;

String Wide(const std::string& text) { return Utf8ToUtf16(text); }

// An empty text is passed on like any other, so the rows with "" and with blanks alone still ask
// for a comment field instead of leaving NsComment as it was.
TestCertificate WithComment(const std::string& comment) {
  CertificateSpec spec;
  spec.NsComment.emplace(comment);
  return MakeCertificate(spec);
}

// The number itself is dropped, because callers want the error. An empty result means that
// ExtractProtocolID accepted the comment, which is why callers assert on the result before they
// dereference it.
std::optional<Common::Error> ExtractError(const CertificateObject& certificate) {
  return Testing::Thrown([&] { ExtractProtocolID(certificate); });
}

// Each row puts its text into a real certificate and reads it back through ExtractProtocolID, so
// the encoding of the extension is exercised along with the parsing. Refused rows must give the
// "not found" text, the same one that a certificate without the comment gives.
TEST(ProtocolContract, TheNumberIsReadAsStreamInputReadsAnUnsigned) {
  struct Case {
    std::string Comment;
    std::optional<uint32_t> Number;
  };
  // The size limit applies to the digits before the sign does. "-4294967295" fits and is then
  // negated modulo 2^32, giving 1, while "-4294967296" is refused although its negation would be
  // 0. Reading ends at the first character that is no digit, so "0x10" gives 0 and "1e3" gives 1.
  // In "- 5" the blank follows the sign, no digit is counted and the text is refused.
  const Case cases[] = {
      {"7", 7},
      {"0", 0},
      {"007", 7},
      {"  42", 42},
      {"\t\n\v\f\r 9", 9},
      {"+5", 5},
      {"-1", 4294967295u},
      {"-4294967295", 1},
      {"-0", 0},
      {"12 and text", 12},
      {"12abc", 12},
      {"0x10", 0},
      {"1e3", 1},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-4294967296", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"+", std::nullopt},
      {"- 5", std::nullopt},
      {"x7", std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes make leading blanks and the empty comment visible in a failure message.
    SCOPED_TRACE("\"" + c.Comment + "\"");
    const auto object = MakeObject(WithComment(c.Comment));
    // This tests whether a number is expected, not whether it is nonzero: the rows that expect 0
    // take this branch too.
    if (c.Number) {
      uint32_t number = 0;
      EXPECT_NO_THROW(number = ExtractProtocolID(*object));
      EXPECT_EQ(number, *c.Number);
    } else {
      const auto error = ExtractError(*object);
      // A fatal assertion, since the next lines dereference the error.
      ASSERT_TRUE(error) << "accepted";
      EXPECT_EQ(error->GetCode(), ErrorCertificateExtensions);
      EXPECT_EQ(error->GetText(), u"The required certificate extensions cannot be found.");
    }
  }
}

// Both failures carry the same error code, so the text is what tells a certificate without
// extensions from one whose extensions lack the comment. The last part settles which of two
// comments counts.
TEST(ProtocolContract, MissingExtensionsAndTheFirstOfTwoComments) {
  CertificateSpec bare;
  bare.NoExtensions = true;
  const auto none = ExtractError(*MakeObject(MakeCertificate(bare)));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->GetCode(), ErrorCertificateExtensions);
  EXPECT_EQ(none->GetText(), u"Failed to obtain certificate extensions.");
  EXPECT_EQ(none->GetText(), GetMessage(Common::Msg::CertificateExtensionsUnavailable));

  // A DNS name gives this certificate an extension, so reading the extensions succeeds and the
  // search for nsComment is what fails.
  CertificateSpec other;
  other.DnsNames = {"a.example"};
  const auto missing = ExtractError(*MakeObject(MakeCertificate(other)));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->GetCode(), ErrorCertificateExtensions);
  EXPECT_EQ(missing->GetText(), GetMessage(Common::Msg::CertificateExtensionsNotFound));

  // The certificate ends up with the comment 5 and an added one holding 6. ExtractProtocolID
  // returns at the first entry named nsComment, so 5 is the answer and the later value has no
  // influence.
  const TestCertificate five = WithComment("5");
  X509Ptr two = Testing::WithRawExtension(five, NID_netscape_comment, {0x16, 0x01, '6'},
                                          five.Key.get());
  CertificateObjectImpl object(std::move(two), nullptr, nullptr, 0);
  EXPECT_EQ(ExtractProtocolID(object), 5u);
}

// The check passes a certificate at any depth other than 0 without looking at it. The certificate
// without extensions shows this: it is accepted at depths 1, -1 and 5 but fails at depth 0. An
// accepted certificate keeps the status it came with, whether Verified or NotVerified.
TEST(ProtocolContract, OnlyThePeersOwnCertificateIsChecked) {
  CertificateSpec bare;
  bare.NoExtensions = true;
  const auto without = MakeObject(MakeCertificate(bare));
  const auto seven = MakeObject(WithComment("7"));
  const auto text = MakeObject(WithComment("seven"));
  CheckCertificateAgainstProtocol check(7);
  EXPECT_TRUE(check.IsOptional());
  struct Case {
    // A plain pointer into the objects made above, which live until the end of the test and so
    // outlast the table.
    const CertificateObject* Certificate;
    int32_t Depth;
    VerifyStatus Before;
    bool Accepted;
    VerifyStatus After;
    bool Traced;
  };
  const Case cases[] = {
      // Not the peer's own certificate: not even read.
      {without.get(), 1, VerifyStatus::Verified, true, VerifyStatus::Verified, false},
      {without.get(), -1, VerifyStatus::NotVerified, true, VerifyStatus::NotVerified, false},
      {without.get(), 5, VerifyStatus::NotVerified, true, VerifyStatus::NotVerified, false},
      {seven.get(), 0, VerifyStatus::Verified, true, VerifyStatus::Verified, false},
      {seven.get(), 0, VerifyStatus::NotVerified, true, VerifyStatus::NotVerified, false},
      {without.get(), 0, VerifyStatus::Verified, false, VerifyStatus::CheckFailed, true},
      {text.get(), 0, VerifyStatus::NotVerified, false, VerifyStatus::CheckFailed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Depth);
    // Made before the check runs, because the check traces its error during the call, and made
    // anew for each row so that rows are counted separately.
    Testing::TracedErrors traced;
    CertificateVerifyInfo info;
    info.Depth = c.Depth;
    info.Status = c.Before;
    EXPECT_EQ(check.Check(*c.Certificate, info), c.Accepted);
    EXPECT_EQ(info.Status, c.After);
    // The depth is input to the check, which may change the status but must leave the depth alone.
    EXPECT_EQ(info.Depth, c.Depth);
    const auto errors = traced.Take();
    if (c.Traced) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], std::make_pair(1u, ErrorCertificateExtensions));
    }
  }
  // Here the comment is readable and holds 7, but 8 is expected. That is a mismatch and not a
  // failed check, so the two outcomes stay distinguishable in the status.
  CheckCertificateAgainstProtocol eight(8);
  CertificateVerifyInfo info;
  info.Depth = 0;
  EXPECT_FALSE(eight.Check(*seven, info));
  EXPECT_EQ(info.Status, VerifyStatus::ProtocolMismatch);
  // The numeric values are pinned as well as the names: inserting or reordering enumerators so
  // that these two shift makes the test fail.
  EXPECT_EQ(static_cast<uint32_t>(VerifyStatus::ProtocolMismatch), 6u);
  EXPECT_EQ(static_cast<uint32_t>(VerifyStatus::CheckFailed), 2u);
}

// A check that records its calls and answers as told.
class Recording : public CheckCertificateCallback {
 public:
  Recording(std::string name, bool optional, bool answer, std::vector<std::string>& calls,
            std::optional<VerifyStatus> sets = std::nullopt)
      : Name(std::move(name)), Optional(optional), Answer(answer), Calls(calls), Sets(sets) {}
  bool Check(const CertificateObject&, CertificateVerifyInfo& info) override {
    Calls.push_back(Name);
    // The status is written whatever the answer is. A member can thus accept and still change the
    // status, which is how the test below steers the checklist's choice of later members.
    if (Sets) {
      info.Status = *Sets;
    }
    return Answer;
  }
  bool IsOptional() const override { return Optional; }

 private:
  std::string Name;
  bool Optional;
  bool Answer;
  // A reference to the test's own log. Members of one list share it, so it shows their order
  // across the list, and it must outlive the calls to Check.
  std::vector<std::string>& Calls;
  std::optional<VerifyStatus> Sets;
};

// The checklist looks at info.Status again before each member, not once at the start. While the
// status is Verified it skips members that are not optional; with any other status it consults
// them too. It stops at the first refusal.
TEST(ChecklistContract, MembersRunInOrderAndOnlyOptionalOnesForVerifiedCertificates) {
  const auto certificate = MakeObject(MakeCertificate({}));
  // With no members nothing can refuse, so an empty list accepts whatever the status is. It is not
  // optional, as no member is.
  CheckCertificateAgainstChecklist empty;
  EXPECT_FALSE(empty.IsOptional());
  CertificateVerifyInfo info;
  EXPECT_TRUE(empty.Check(*certificate, info));
  info.Status = VerifyStatus::NotVerified;
  EXPECT_TRUE(empty.Check(*certificate, info));

  struct Member {
    std::string Name;
    bool Optional;
    bool Answer;
    std::optional<VerifyStatus> Sets;
  };
  struct Case {
    std::vector<Member> Members;
    VerifyStatus Before;
    bool Accepted;
    // The names expected in the log, in call order. A skipped member, or one behind a refusal,
    // must be absent.
    std::vector<std::string> Consulted;
    VerifyStatus After;
    bool Optional;
  };
  // In the first row the mandatory member would refuse and set CheckFailed, so acceptance with an
  // unchanged status proves that it was skipped. In the last row CheckFailed differs from
  // Verified, so both members run, and their acceptance does not reset the status.
  const Case cases[] = {
      {{{"mandatory", false, false, VerifyStatus::CheckFailed}},
       VerifyStatus::Verified, true, {}, VerifyStatus::Verified, false},
      {{{"mandatory", false, true, std::nullopt}},
       VerifyStatus::NotVerified, true, {"mandatory"}, VerifyStatus::NotVerified, false},
      {{{"optional", true, true, std::nullopt}, {"mandatory", false, false, std::nullopt}},
       VerifyStatus::Verified, true, {"optional"}, VerifyStatus::Verified, true},
      {{{"optional", true, true, std::nullopt}, {"mandatory", false, false, VerifyStatus::CheckFailed}},
       VerifyStatus::NotVerified, false, {"optional", "mandatory"}, VerifyStatus::CheckFailed, true},
      {{{"first", true, false, VerifyStatus::ProtocolMismatch}, {"second", true, true, std::nullopt}},
       VerifyStatus::Verified, false, {"first"}, VerifyStatus::ProtocolMismatch, true},
      // After a member changed the status, every later member is consulted.
      {{{"first", true, true, VerifyStatus::NotVerified}, {"mandatory", false, true, std::nullopt}},
       VerifyStatus::Verified, true, {"first", "mandatory"}, VerifyStatus::NotVerified, true},
      {{{"a", false, true, std::nullopt}, {"b", false, true, std::nullopt}},
       VerifyStatus::CheckFailed, true, {"a", "b"}, VerifyStatus::CheckFailed, false},
  };
  for (size_t index = 0; index < std::size(cases); ++index) {
    SCOPED_TRACE(index);
    const Case& c = cases[index];
    // A fresh log for each row, since the members add to it and never clear it.
    std::vector<std::string> calls;
    CheckCertificateAgainstChecklist list;
    for (const Member& member : c.Members) {
      list.Add(std::make_shared<Recording>(member.Name, member.Optional, member.Answer, calls,
                                           member.Sets));
    }
    // Asked before Check runs: the answer depends on the members alone, not on a certificate or a
    // status.
    EXPECT_EQ(list.IsOptional(), c.Optional);
    CertificateVerifyInfo caseInfo;
    caseInfo.Status = c.Before;
    EXPECT_EQ(list.Check(*certificate, caseInfo), c.Accepted);
    EXPECT_EQ(calls, c.Consulted);
    EXPECT_EQ(caseInfo.Status, c.After);
  }
}

// A list is itself a check, so lists can be nested. The inner list reports itself optional because
// of its protocol member. Without that the outer list would skip it for a Verified certificate and
// the protocol member would never run. Once consulted, the inner list applies the same filter to
// its own members, so "trusted" is still left out.
TEST(ChecklistContract, NestedListsActAsTheirMembers) {
  const auto certificate = MakeObject(MakeCertificate({}));
  std::vector<std::string> calls;
  auto inner = std::make_shared<CheckCertificateAgainstChecklist>();
  inner->Add(std::make_shared<Recording>("protocol", true, true, calls));
  inner->Add(std::make_shared<Recording>("trusted", false, true, calls));
  CheckCertificateAgainstChecklist outer;
  outer.Add(inner);
  EXPECT_TRUE(outer.IsOptional());
  CertificateVerifyInfo accepted;
  EXPECT_TRUE(outer.Check(*certificate, accepted));
  EXPECT_EQ(calls, (std::vector<std::string>{"protocol"}));
  // The same members are used for the second run, so their shared log has to be emptied first.
  calls.clear();
  CertificateVerifyInfo rejected;
  rejected.Status = VerifyStatus::NotVerified;
  EXPECT_TRUE(outer.Check(*certificate, rejected));
  EXPECT_EQ(calls, (std::vector<std::string>{"protocol", "trusted"}));

  // Without an optional member inside, the inner list is not optional, and neither is the list
  // around it.
  CheckCertificateAgainstChecklist mandatoryOnly;
  auto mandatoryInner = std::make_shared<CheckCertificateAgainstChecklist>();
  mandatoryInner->Add(std::make_shared<Recording>("trusted", false, false, calls));
  mandatoryOnly.Add(mandatoryInner);
  EXPECT_FALSE(mandatoryOnly.IsOptional());
}

// The trusted folder: certificates made at test time, the setting in a
// registry under a temporary directory.
class TrustedContract : public ::testing::Test {
 protected:
  TrustedContract() : Folder(Temp / "trusted") {
    // Both registry roots lead into the temporary directory, so the settings written by these
    // tests stay out of the machine's own registry. This has to happen before the first key is
    // opened.
    Common::Testing::SetRegistryRoots(Wide(Registry.Path()), Wide(Registry.Path()));
    mkdir(Folder.c_str(), 0755);
    CertificateSpec rootSpec;
    rootSpec.CommonName = "Root";
    rootSpec.IsCa = true;
    Root = MakeCertificate(rootSpec);
  }
  // Ends the redirection, which would otherwise outlast the fixture and point later tests to its
  // temporary directory.
  ~TrustedContract() override { Common::Testing::SetRegistryRoots(std::nullopt, std::nullopt); }

  // The registry calls return an error that tests true on failure, hence ASSERT_FALSE. The subkey
  // is requested on each call, so a test can change the setting repeatedly without preparing the
  // key. A failed assertion leaves this helper but not the test that called it.
  void SetSetting(const RegistryValue& value) {
    std::unique_ptr<Common::RegKey> korvane;
    ASSERT_FALSE(Common::OpenRegistryKey(Common::HKEY_LOCAL_MACHINE, u"Software\\Korvane", korvane));
    std::unique_ptr<Common::RegKey> server;
    ASSERT_FALSE(korvane->CreateSubkey(u"Encryption\\Server", server));
    ASSERT_FALSE(Common::RegistryWriteValueToKey(*server, u"TrustedCertificates", value));
  }
  void SetSetting(const std::string& text) { SetSetting(RegistryValue(Wide(text))); }
  // Deletes the value and leaves its key in place. The check then finds a key without the setting,
  // a different state from the start of a test, when this fixture has not yet created the key.
  void RemoveSetting() {
    std::unique_ptr<Common::RegKey> server;
    ASSERT_FALSE(Common::OpenRegistryKey(Common::HKEY_LOCAL_MACHINE,
                                         u"Software\\Korvane\\Encryption\\Server", server));
    ASSERT_FALSE(server->DeleteValue(u"TrustedCertificates"));
  }

  // Writing to a path already in use replaces its content, which the tests use to swap a
  // certificate under an unchanged file name.
  static void Put(const std::string& path, const TestCertificate& certificate) {
    Testing::WriteTextFile(path, certificate.CertificatePem());
  }
  // The times are offsets in seconds from now. The defaults run from an hour ago to a day ahead,
  // so the certificate is valid during the test, while -7200 to -3600 makes one that expired an
  // hour ago.
  TestCertificate Issued(const std::string& name, const TestCertificate& issuer, bool ca = false,
                         long notBefore = -3600, long notAfter = 86400) {
    CertificateSpec spec;
    spec.CommonName = name;
    spec.Issuer = &issuer;
    spec.IsCa = ca;
    spec.NotBeforeSeconds = notBefore;
    spec.NotAfterSeconds = notAfter;
    // Incremented before use, so the first issued certificate gets 101 and no two issued in one
    // test share a serial number.
    spec.Serial = ++Serial;
    return MakeCertificate(spec);
  }

  // The check's answer and status for the certificate with the chain given.
  std::pair<bool, VerifyStatus> Run(const TestCertificate& certificate,
                                    const std::vector<const TestCertificate*>& chain = {},
                                    VerifyStatus before = VerifyStatus::NotVerified) {
    // The object and the info below carry the same OpenSSL error, that of a chain whose issuer was
    // not found locally, the situation in which the trusted folder has to decide.
    auto object = MakeObject(certificate, false, nullptr,
                             X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    // The chain certificates go in as DER in the order given, as the peer would have sent them.
    // They are not put into the folder.
    for (const TestCertificate* link : chain) {
      const std::vector<uint8_t> der = link->Der();
      object->AddChainCertificate(der.data(), der.size());
    }
    CertificateVerifyInfo info;
    info.Error = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    info.Status = before;
    // A new check for each run, so nothing stored in the check object can carry over from one
    // setting or folder state to the next.
    CheckCertificateAgainstKorvaneTrusted check;
    const bool accepted = check.Check(*object, info);
    return {accepted, info.Status};
  }
  // Besides the answer this verifies the status for every caller: a pass must leave NotVerified as
  // it was, a refusal must set CheckFailed. These expectations are not fatal, so the caller still
  // gets the answer.
  bool Accepted(const TestCertificate& certificate,
                const std::vector<const TestCertificate*>& chain = {}) {
    const auto [accepted, status] = Run(certificate, chain);
    if (accepted) {
      EXPECT_EQ(status, VerifyStatus::NotVerified) << "a pass leaves the status";
    } else {
      EXPECT_EQ(status, VerifyStatus::CheckFailed);
    }
    return accepted;
  }

  // The order of these members matters: Folder is built from Temp, and members are initialised in
  // the order of their declaration, so Temp has to stand before it.
  Testing::TempDir Registry;
  Testing::TempDir Temp;
  const std::string Folder;
  TestCertificate Root;
  long Serial = 100;
};

// The root certificate lies in the folder from the start, so the setting alone decides the
// answers. The same certificate is accepted once the setting names the folder and is refused again
// after the setting is removed.
TEST_F(TrustedContract, IsNotOptionalAndRefusesWithoutUsableSetting) {
  EXPECT_FALSE(CheckCertificateAgainstKorvaneTrusted().IsOptional());
  Put(Folder + "/root.pem", Root);
  // No setting at all, a setting of another type, a missing folder.
  EXPECT_FALSE(Accepted(Root));
  SetSetting(RegistryValue(uint32_t{7}));
  EXPECT_FALSE(Accepted(Root));
  SetSetting(Temp / "absent");
  EXPECT_FALSE(Accepted(Root));
  // Looking for certificates must not have the side effect of creating the folder that the setting
  // names.
  EXPECT_FALSE(access((Temp / "absent").c_str(), F_OK) == 0) << "the folder is not made";
  SetSetting(Folder);
  EXPECT_TRUE(Accepted(Root));
  RemoveSetting();
  EXPECT_FALSE(Accepted(Root));
}

TEST_F(TrustedContract, TheFolderIsAnAbsolutePathOrFileUriWithOrWithoutFinalSlash) {
  Put(Folder + "/root.pem", Root);
  for (const std::string& setting :
       {Folder, Folder + "/", "file://" + Folder, "file://" + Folder + "/"}) {
    SetSetting(setting);
    EXPECT_TRUE(Accepted(Root)) << setting;
  }
  // Relative paths and authorities are refused, also where they would find
  // the folder from the working directory.
  char previous[PATH_MAX];
  // The working directory belongs to the whole process, so the old one is saved first. From the
  // temporary directory the name "trusted" does lead to the folder, which makes the refusal of
  // relative paths a real test and not just a missing folder.
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(Temp.Path().c_str()), 0);
  std::vector<std::pair<std::string, bool>> results;
  for (const std::string& setting :
       {std::string("trusted"), std::string("trusted/"), std::string("./trusted"),
        std::string("file://trusted"), std::string("file://localhost") + Folder,
        std::string("file://host") + Folder + "/", std::string("file:trusted"),
        std::string("xy://") + Folder, std::string("")}) {
    SetSetting(setting);
    results.emplace_back(setting, Accepted(Root));
  }
  // Restored before the results are judged, so that the tests that follow start from the directory
  // they expect.
  ASSERT_EQ(chdir(previous), 0);
  for (const auto& [setting, accepted] : results) {
    EXPECT_FALSE(accepted) << "\"" << setting << "\"";
  }
}

// The three certificates in the folder differ in their validity: one is current, one ended an hour
// ago, one begins in an hour. Lying in the folder is therefore necessary for a self-signed
// certificate but not sufficient.
TEST_F(TrustedContract, ACertificateInTheFolderPassesOnlyWhileValid) {
  CertificateSpec selfSpec;
  selfSpec.CommonName = "self";
  const TestCertificate self = MakeCertificate(selfSpec);
  CertificateSpec expiredSpec;
  expiredSpec.CommonName = "expired";
  expiredSpec.NotBeforeSeconds = -7200;
  expiredSpec.NotAfterSeconds = -3600;
  const TestCertificate expired = MakeCertificate(expiredSpec);
  CertificateSpec futureSpec;
  futureSpec.CommonName = "future";
  futureSpec.NotBeforeSeconds = 3600;
  futureSpec.NotAfterSeconds = 7200;
  const TestCertificate future = MakeCertificate(futureSpec);
  const TestCertificate stranger = MakeCertificate({});
  Put(Folder + "/self.pem", self);
  Put(Folder + "/expired.pem", expired);
  Put(Folder + "/future.pem", future);
  SetSetting(Folder);
  EXPECT_TRUE(Accepted(self));
  EXPECT_FALSE(Accepted(expired));
  EXPECT_FALSE(Accepted(future));
  EXPECT_FALSE(Accepted(stranger)) << "self-signed and not in the folder";
  // A certificate that came in as Verified keeps that status: a pass does not write to it in
  // either direction.
  const auto [accepted, status] = Run(self, {}, VerifyStatus::Verified);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(status, VerifyStatus::Verified);
}

// The issuer is found in the folder itself, so a peer that sends just its own certificate is
// accepted. Sending the root as well does no harm. The expired leaf has a good issuer and fails on
// its own dates.
TEST_F(TrustedContract, AFolderCaIssuesDirectlyWithoutTheChain) {
  const TestCertificate leaf = Issued("leaf", Root);
  const TestCertificate expiredLeaf = Issued("expired leaf", Root, false, -7200, -3600);
  Put(Folder + "/root.pem", Root);
  SetSetting(Folder);
  EXPECT_TRUE(Accepted(leaf));
  EXPECT_TRUE(Accepted(leaf, {&Root})) << "the folder's certificate in the chain";
  EXPECT_FALSE(Accepted(expiredLeaf));
}

// Lying in the folder makes a certificate acceptable itself but does not let it issue others. The
// certificate that is no CA passes, while the one it signed is refused. An expired CA does not
// issue either, and having the issuer in the chain too changes neither result.
TEST_F(TrustedContract, OnlyValidCaCertificatesOfTheFolderIssue) {
  CertificateSpec plainSpec;
  plainSpec.CommonName = "not a CA";
  const TestCertificate notCa = MakeCertificate(plainSpec);
  CertificateSpec expiredCaSpec;
  expiredCaSpec.CommonName = "expired CA";
  expiredCaSpec.IsCa = true;
  expiredCaSpec.NotBeforeSeconds = -7200;
  expiredCaSpec.NotAfterSeconds = -3600;
  const TestCertificate expiredCa = MakeCertificate(expiredCaSpec);
  const TestCertificate byNotCa = Issued("by not a CA", notCa);
  const TestCertificate byExpiredCa = Issued("by expired CA", expiredCa);
  Put(Folder + "/notca.pem", notCa);
  Put(Folder + "/expiredca.pem", expiredCa);
  SetSetting(Folder);
  EXPECT_TRUE(Accepted(notCa)) << "itself in the folder";
  EXPECT_FALSE(Accepted(byNotCa));
  EXPECT_FALSE(Accepted(byNotCa, {&notCa}));
  EXPECT_FALSE(Accepted(byExpiredCa));
  EXPECT_FALSE(Accepted(byExpiredCa, {&expiredCa}));
}

// The folder holds only the root, so the intermediate has to come from the peer's chain. Each link
// is held to the same conditions as an issuer from the folder: it must be a CA and within its
// dates. The middle certificate alone needs no chain, since the root issued it directly.
TEST_F(TrustedContract, IntermediatesOfTheChainMustBeValidCas) {
  const TestCertificate middle = Issued("middle", Root, true);
  const TestCertificate leaf = Issued("leaf", middle);
  const TestCertificate plainMiddle = Issued("plain middle", Root, false);
  const TestCertificate leafOfPlain = Issued("leaf of plain", plainMiddle);
  const TestCertificate expiredMiddle = Issued("expired middle", Root, true, -7200, -3600);
  const TestCertificate leafOfExpired = Issued("leaf of expired", expiredMiddle);
  Put(Folder + "/root.pem", Root);
  SetSetting(Folder);
  EXPECT_TRUE(Accepted(leaf, {&middle}));
  EXPECT_TRUE(Accepted(leaf, {&middle, &Root}));
  EXPECT_TRUE(Accepted(middle));
  EXPECT_FALSE(Accepted(leaf)) << "the intermediate is missing";
  EXPECT_FALSE(Accepted(leafOfPlain, {&plainMiddle}));
  EXPECT_FALSE(Accepted(leafOfExpired, {&expiredMiddle}));
}

// The twin has the same name as the root, so the issuer name in "forged" matches the certificate
// in the folder. The signature was made with the twin's key, and that must decide.
TEST_F(TrustedContract, NamesAloneDoNotIssue) {
  // A CA of the same name with another key, not in the folder.
  CertificateSpec twinSpec;
  twinSpec.CommonName = "Root";
  twinSpec.IsCa = true;
  const TestCertificate twin = MakeCertificate(twinSpec);
  const TestCertificate forged = Issued("forged", twin);
  // A CA issued by the twin, which puts the mismatch one step higher: "below other" has a correct
  // signature from its intermediate, but the chain ends at the twin and not at the folder's root.
  const TestCertificate otherRootSpecLeaf = Issued("other", twin, true);
  const TestCertificate belowOther = Issued("below other", otherRootSpecLeaf);
  Put(Folder + "/root.pem", Root);
  SetSetting(Folder);
  EXPECT_FALSE(Accepted(forged));
  EXPECT_FALSE(Accepted(forged, {&twin}));
  EXPECT_FALSE(Accepted(belowOther, {&otherRootSpecLeaf, &twin}));
  // A chain that does not lead to the folder, whatever it holds.
  const TestCertificate leaf = Issued("leaf", Root);
  // The chain holds a leaf and the root that the folder would accept, but neither signed "forged".
  // Acceptable certificates in the chain must not vouch for one they are not linked to.
  EXPECT_FALSE(Accepted(forged, {&leaf, &Root}));
}

// The same two leaves are checked again after each change, and each answer must match the folder
// as it is at that moment. Anything remembered between calls would have to notice a new setting, a
// rewritten file and changes in subdirectories.
TEST_F(TrustedContract, ChangesOfSettingFilesAndTreeTakeEffectForTheNextCall) {
  const TestCertificate a = Issued("a", Root);
  CertificateSpec otherSpec;
  otherSpec.CommonName = "Other root";
  otherSpec.IsCa = true;
  const TestCertificate otherRoot = MakeCertificate(otherSpec);
  const TestCertificate b = Issued("b", otherRoot);
  const std::string second = Temp / "second";
  mkdir(second.c_str(), 0755);
  Put(Folder + "/root.pem", Root);
  Put(second + "/other.pem", otherRoot);
  SetSetting(Folder);
  EXPECT_TRUE(Accepted(a));
  EXPECT_FALSE(Accepted(b));

  // Another setting.
  SetSetting(second);
  EXPECT_FALSE(Accepted(a));
  EXPECT_TRUE(Accepted(b));
  SetSetting(Folder);
  EXPECT_TRUE(Accepted(a));

  // A file added, replaced in place, removed.
  Put(Folder + "/other.pem", otherRoot);
  EXPECT_TRUE(Accepted(b));
  // The file name stays and the content changes, so a comparison of the file names alone would
  // miss this.
  Put(Folder + "/other.pem", Root);
  EXPECT_FALSE(Accepted(b)) << "replaced by another certificate";
  ASSERT_EQ(unlink((Folder + "/other.pem").c_str()), 0);
  ASSERT_EQ(unlink((Folder + "/root.pem").c_str()), 0);
  EXPECT_FALSE(Accepted(a));

  // Deeper in the tree.
  mkdir((Folder + "/sub").c_str(), 0755);
  mkdir((Folder + "/sub/deeper").c_str(), 0755);
  // The new directories are still empty, so the answer stays a refusal until a certificate is put
  // into the lower one.
  EXPECT_FALSE(Accepted(a));
  Put(Folder + "/sub/deeper/root.pem", Root);
  EXPECT_TRUE(Accepted(a));
  Put(Folder + "/sub/deeper/root.pem", otherRoot);
  EXPECT_FALSE(Accepted(a));
  EXPECT_TRUE(Accepted(b));
  // The moved directory still exists with its certificate, but outside the folder, so it no longer
  // counts.
  ASSERT_EQ(rename((Folder + "/sub/deeper").c_str(), (Temp / "moved").c_str()), 0);
  EXPECT_FALSE(Accepted(b));
}

// One file begins like a certificate and breaks off, another is plain text. Neither may end the
// search before the usable root is found.
TEST_F(TrustedContract, ABrokenFileInTheFolderDoesNotHideTheOthers) {
  const TestCertificate leaf = Issued("leaf", Root);
  Testing::WriteTextFile(Folder + "/broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n");
  Testing::WriteTextFile(Folder + "/notes.txt", "text\n");
  Put(Folder + "/root.pem", Root);
  SetSetting(Folder);
  EXPECT_TRUE(Accepted(leaf));
}

}  // namespace
}  // namespace Network
