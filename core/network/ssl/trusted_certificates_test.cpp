/*
 * Runs the check of a peer certificate against the trusted folder end to end, from the registry
 * value down to the parse cache. Tests write PEM files into a temporary folder, name that folder
 * in a registry redirected to the same temporary place, and compare both the answer and the status
 * that come back. The registry roots, the cache's clock, its kept parse and its parse counter
 * belong to the whole process, so the fixture sets the roots before a test and puts roots and
 * clock back after it. The cache tests run on a clock set ahead, which lets parses of files just
 * written be kept, and they count parses to tell a kept answer from a new one.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "certificate_object_impl.h"
#include "common/clock.h"
#include "common/registry/registry.h"
#include "common/registry/registry_testing.h"
#include "common/utf_conversion.h"
#include "network/ssl/check_certificate.h"
#include "network/ssl/error_codes.h"
#include "testing/age_tree.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"
#include "testing/traced_errors.h"
#include "trusted_folder_cache_testing.h"

namespace Network {
namespace {

using ::Testing::TestCertificate;

// In seconds, the unit of the certificate spec. Validity bounds are offsets from now, so -Hour is
// an hour ago.
constexpr long Hour = 3600;

// Valid from an hour ago for a month unless told otherwise; self-signed
// without issuer.
TestCertificate Make(const std::string& name, const TestCertificate* issuer = nullptr,
                     bool isCa = false, long notBefore = -Hour, long notAfter = 720 * Hour) {
  ::Testing::CertificateSpec spec;
  spec.CommonName = name;
  spec.Issuer = issuer;
  spec.IsCa = isCa;
  spec.NotBeforeSeconds = notBefore;
  spec.NotAfterSeconds = notAfter;
  return ::Testing::MakeCertificate(spec);
}

// The check answers twice, through its return value and through info.Status, and the tests hold it
// to both.
struct Outcome {
  bool Accepted;
  VerifyStatus Status;
};

// The checked certificate as the verify callback hands it over, with the
// chain the peer presented.
Outcome Check(CheckCertificateCallback& check, const TestCertificate& peer,
              const std::vector<const TestCertificate*>& chain = {}) {
  CertificateObjectImpl object(peer.CopyCertificate(), nullptr, nullptr,
                               X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  for (const TestCertificate* link : chain) {
    const std::vector<uint8_t> der = link->Der();
    object.AddChainCertificate(der.data(), der.size());
  }
  CertificateVerifyInfo info;
  info.Error = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  // Check writes the status only when it refuses, so a value set beforehand shows whether an
  // acceptance left it alone.
  info.Status = VerifyStatus::NotVerified;
  const bool accepted = check.Check(object, info);
  return {accepted, info.Status};
}

// Members are built in order: Folder is derived from Temp, and both exist before the constructor's
// body creates directories. The registry lies beside the trusted folder, not in it, so its files
// are not listed as certificates.
class TrustedCheck : public ::testing::Test {
 protected:
  TrustedCheck() {
    std::filesystem::create_directory(Temp / "registry");
    std::filesystem::create_directory(Folder);
    Common::Testing::SetRegistryRoots(Utf8ToUtf16(Temp / "registry"),
                                      Utf8ToUtf16(Temp / "registry"));
  }
  ~TrustedCheck() override {
    // Done here for the cache fixture too, whose constructor installs a clock: the base destructor
    // runs after the derived part is gone.
    Testing::SetTrustedFolderClock(nullptr);
    Common::Testing::SetRegistryRoots(std::nullopt, std::nullopt);
  }

  // Writes the value that IsTrusted reads anew at every check, so a new text counts from the next
  // Check on. A failing ASSERT leaves only this helper; the test itself goes on with the setting
  // it had.
  void SetSetting(const std::string& text) {
    std::unique_ptr<Common::RegKey> vendor;
    std::unique_ptr<Common::RegKey> key;
    ASSERT_FALSE(Common::OpenRegistryKey(Common::HKEY_LOCAL_MACHINE, u"Software\\Korvane", vendor));
    ASSERT_FALSE(vendor->CreateSubkey(u"Encryption\\Server", key));
    ASSERT_FALSE(Common::RegistryWriteValueToKey(*key, u"TrustedCertificates",
                                                 Utf8ToUtf16(text)));
  }

  // The name may contain sub-directories, which are created as needed. A name already in use has
  // its content replaced, which the cache tests rely on.
  void Install(const std::string& name, const TestCertificate& certificate) {
    const std::filesystem::path path = Folder + "/" + name;
    std::filesystem::create_directories(path.parent_path());
    ::Testing::WriteTextFile(path, certificate.CertificatePem());
  }

  Outcome Check(const TestCertificate& peer, const std::vector<const TestCertificate*>& chain = {}) {
    // Qualified because this member hides the free function of the same name.
    return Network::Check(Trusted, peer, chain);
  }

  ::Testing::TempDir Temp;
  const std::string Folder = Temp / "trusted";
  CheckCertificateAgainstKorvaneTrusted Trusted;
};

// NotVerified is the status set before the call, so it stands for "not touched" and not for a
// verdict.
const Outcome Accepted{true, VerifyStatus::NotVerified};
const Outcome Refused{false, VerifyStatus::CheckFailed};

// A failure is reported at the lines below, whoever called, so the text in what is the only hint
// to the case.
void ExpectOutcome(const Outcome& actual, const Outcome& expected, const std::string& what) {
  EXPECT_EQ(actual.Accepted, expected.Accepted) << what;
  EXPECT_EQ(actual.Status, expected.Status) << what;
}

// The stranger has the same name but its own key, hence another thumbprint, and Holds does not
// find it. No issuer can help either: neither the folder's certificate nor the stranger in its own
// chain is a CA.
TEST_F(TrustedCheck, ASelfSignedCertificatePassesOnlyWhenItIsInTheFolder) {
  const TestCertificate installed = Make("installed");
  const TestCertificate stranger = Make("installed");
  Install("installed.pem", installed);
  SetSetting(Folder);
  ExpectOutcome(Check(installed), Accepted, "installed");
  ExpectOutcome(Check(stranger), Refused, "same name, other key");
  ExpectOutcome(Check(stranger, {&stranger}), Refused, "itself as its chain");
  EXPECT_FALSE(Trusted.IsOptional());
}

TEST_F(TrustedCheck, ACertificateIssuedByAFolderCaPassesAlsoWithoutTheIssuerInTheChain) {
  const TestCertificate ca = Make("root", nullptr, true);
  const TestCertificate leaf = Make("leaf", &ca);
  // Placed two levels down, so the test also needs the folder to be read with its sub-folders.
  Install("sub/deeper/root.pem", ca);
  SetSetting(Folder);
  ExpectOutcome(Check(leaf), Accepted, "no chain");
  ExpectOutcome(Check(leaf, {&leaf, &ca}), Accepted, "chain with the root");
  // The root's name on a certificate that another key signed.
  const TestCertificate otherCa = Make("root", nullptr, true);
  // With its root in the chain, the walk does go from this leaf to otherCa, which really signed
  // it. It stops there, since the folder's root did not sign otherCa and the chain offers no
  // further issuer.
  const TestCertificate forged = Make("leaf", &otherCa);
  ExpectOutcome(Check(forged), Refused, "signed by another key");
  ExpectOutcome(Check(forged, {&forged, &otherCa}), Refused, "with its own root in the chain");
}

// Being in the folder and issuing are separate rules: the first goes by thumbprint alone, the
// second asks X509_check_ca for exactly 1. Sending the non-CA in the chain changes nothing, as
// chain links pass through the same IsIssuerOf.
TEST_F(TrustedCheck, OnlyACaCertificateOfTheFolderIssues) {
  const TestCertificate notCa = Make("server");
  const TestCertificate issued = Make("client", &notCa);
  Install("server.pem", notCa);
  SetSetting(Folder);
  ExpectOutcome(Check(notCa), Accepted, "the folder certificate itself");
  ExpectOutcome(Check(issued), Refused, "issued by it");
  ExpectOutcome(Check(issued, {&issued, &notCa}), Refused, "issued by it, in the chain");
}

TEST_F(TrustedCheck, APathThroughIntermediatesOfTheChainPassesWhenEachIsAValidCa) {
  const TestCertificate root = Make("root", nullptr, true);
  Install("root.pem", root);
  SetSetting(Folder);
  struct Case {
    std::string Name;
    bool IsCa;
    long NotBefore;
    long NotAfter;
    bool InChain;
    Outcome Expected;
  };
  // Only the intermediate varies. In the first case the walk goes from leaf to second, to
  // intermediate, and ends at the folder's root. In the others nothing usable issued second, so
  // the list of subjects runs empty and the answer is false.
  const Case cases[] = {
      {"valid CA", true, -Hour, 720 * Hour, true, Accepted},
      {"not sent", true, -Hour, 720 * Hour, false, Refused},
      {"not a CA", false, -Hour, 720 * Hour, true, Refused},
      {"expired CA", true, -2 * Hour, -Hour, true, Refused},
      {"CA not yet valid", true, Hour, 2 * Hour, true, Refused},
  };
  for (const Case& c : cases) {
    const TestCertificate intermediate =
        Make("intermediate", &root, c.IsCa, c.NotBefore, c.NotAfter);
    // Made anew for each case, because the intermediate gets a new key each time and must sign
    // what lies below it.
    const TestCertificate second = Make("second", &intermediate, true);
    const TestCertificate leaf = Make("leaf", &second);
    std::vector<const TestCertificate*> chain{&leaf, &second};
    if (c.InChain) {
      chain.push_back(&intermediate);
    }
    ExpectOutcome(Check(leaf, chain), c.Expected, c.Name);
    // The chain in another order leads the same way.
    std::reverse(chain.begin(), chain.end());
    // Every subject is compared with the whole chain, not just with the next link, so the order
    // sent has no influence.
    ExpectOutcome(Check(leaf, chain), c.Expected, c.Name + ", reversed");
  }
}

TEST_F(TrustedCheck, ACertificateOutsideItsValidityFailsAlsoWhenItIsInTheFolder) {
  const TestCertificate ca = Make("root", nullptr, true);
  struct Case {
    std::string Name;
    long NotBefore;
    long NotAfter;
  };
  // The offsets put the whole period on one side of now: it ended an hour ago, or it starts in an
  // hour.
  const Case cases[] = {{"expired", -2 * Hour, -Hour}, {"not yet valid", Hour, 2 * Hour}};
  SetSetting(Folder);
  for (const Case& c : cases) {
    // Its thumbprint is in the folder, yet the peer's validity is tested before Holds is asked.
    const TestCertificate selfSigned = Make(c.Name, nullptr, false, c.NotBefore, c.NotAfter);
    const TestCertificate expiredCa = Make(c.Name + " CA", nullptr, true, c.NotBefore, c.NotAfter);
    // Valid itself; it is refused because IsIssuerOf demands that the issuer be valid now as well.
    const TestCertificate issuedByExpired = Make("leaf", &expiredCa);
    const TestCertificate issuedByValid = Make("leaf", &ca, false, c.NotBefore, c.NotAfter);
    Install(c.Name + ".pem", selfSigned);
    Install(c.Name + " CA.pem", expiredCa);
    Install("root.pem", ca);
    ExpectOutcome(Check(selfSigned), Refused, c.Name + ": in the folder");
    ExpectOutcome(Check(issuedByExpired), Refused, c.Name + ": its folder issuer");
    ExpectOutcome(Check(issuedByValid), Refused, c.Name + ": issued by a valid folder CA");
  }
}

// An entry of the caller's own in OpenSSL's queue, to see that a check
// keeps what was there and adds nothing.
constexpr int OwnReason = 77;

// ERR_get_error takes the oldest entry first. A check that emptied the queue makes first 0, and
// one that added an entry makes next nonzero. The queue is cleared afterwards so that a failed
// case does not spill into the next.
bool OnlyTheOwnEntryIsQueued() {
  const unsigned long first = ERR_get_error();
  const unsigned long next = ERR_get_error();
  ERR_clear_error();
  return ERR_GET_LIB(first) == ERR_LIB_USER && ERR_GET_REASON(first) == OwnReason && next == 0;
}

TEST_F(TrustedCheck, LeavesOpenSslErrorQueueAsItFoundIt) {
  // A key roll-over under one name: for one of the two leaves, the root of
  // the other key is tried first and does not verify.
  const TestCertificate oldRoot = Make("root", nullptr, true);
  const TestCertificate newRoot = Make("root", nullptr, true);
  const TestCertificate strangerRoot = Make("root", nullptr, true);
  Install("old.pem", oldRoot);
  Install("new.pem", newRoot);
  SetSetting(Folder);
  const TestCertificate byOld = Make("leaf", &oldRoot);
  const TestCertificate byNew = Make("leaf", &newRoot);
  const TestCertificate byStranger = Make("leaf", &strangerRoot);
  std::vector<uint8_t> tampered = byNew.Der();
  // A DER certificate ends with its signature, so flipping the last bit still leaves it decodable,
  // with names and key intact, and only the signature test fails.
  tampered.back() ^= 1;
  const struct {
    std::string Name;
    std::vector<uint8_t> Der;
    bool Accepted;
  } cases[] = {
      {"issued by the old root", byOld.Der(), true},
      {"issued by the new root", byNew.Der(), true},
      {"issued by another key of the name", byStranger.Der(), false},
      {"signature tampered with", tampered, false},
  };
  for (const auto& c : cases) {
    CertificateObjectImpl peer(DecodeCertificate(c.Der.data(), c.Der.size()), nullptr, nullptr,
                               X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    CertificateVerifyInfo info;
    info.Status = VerifyStatus::NotVerified;
    // Comes after the peer is decoded, so that entries from the set-up are not blamed on the
    // check.
    ERR_clear_error();
    ERR_raise(ERR_LIB_USER, OwnReason);
    EXPECT_EQ(Trusted.Check(peer, info), c.Accepted) << c.Name;
    EXPECT_TRUE(OnlyTheOwnEntryIsQueued()) << c.Name;
  }
}

TEST_F(TrustedCheck, TheSettingNamesTheFolderAsAnAbsolutePathOrFileUri) {
  const TestCertificate installed = Make("test");
  Install("a.pem", installed);
  const std::string settings[] = {Folder, Folder + "/", "file://" + Folder,
                                  "file://" + Folder + "/", Folder + "/a.pem"};
  for (const std::string& setting : settings) {
    SetSetting(setting);
    ExpectOutcome(Check(installed), Accepted, setting);
  }
}

TEST_F(TrustedCheck, AFolderRelativeToTheWorkingDirectoryIsRefused) {
  const TestCertificate installed = Make("test");
  Install("a.pem", installed);
  // Each of these would find the folder through the working directory.
  const std::string relative =
      std::filesystem::relative(Folder, std::filesystem::current_path()).string();
  // rfind from position 0 tests for a prefix: the path must start with "..", or the settings below
  // would not be the forms meant here.
  ASSERT_EQ(relative.rfind("..", 0), 0u) << relative;
  const std::string settings[] = {relative, relative + "/", "file://" + relative,
                                  "file://" + Folder.substr(1)};
  for (const std::string& setting : settings) {
    ::Testing::TracedErrors traced;
    SetSetting(setting);
    ExpectOutcome(Check(installed), Refused, setting);
    const auto errors = traced.Take();
    // Must stop the test when it fails, as the next line reads the first element.
    ASSERT_EQ(errors.size(), 1u) << setting;
    EXPECT_EQ(errors[0].second, ErrorBadLocation) << setting;
  }
}

TEST_F(TrustedCheck, NoSettingNoFolderOrNoMatchRefuses) {
  const TestCertificate certificate = Make("test");
  // Has to come first, since nothing removes a setting once it is written.
  ExpectOutcome(Check(certificate), Refused, "no setting");
  SetSetting(Folder);
  ExpectOutcome(Check(certificate), Refused, "empty folder");
  SetSetting(Folder + "/missing");
  ExpectOutcome(Check(certificate), Refused, "missing folder");
  SetSetting(Folder + "/missing/deeper");
  ExpectOutcome(Check(certificate), Refused, "missing parent");
  ::Testing::WriteTextFile(Folder + "/notes.txt", "not a certificate\n");
  Install("other.pem", Make("test"));
  SetSetting(Folder);
  ExpectOutcome(Check(certificate), Refused, "no match");
  // Folder begins with "/", so the authority is empty and the path absolute. IsTrusted's own tests
  // let this through, and the refusal comes from the steps after them.
  SetSetting("other:///" + Folder);
  ExpectOutcome(Check(certificate), Refused, "another scheme");
}

// A certificate object that fails as it is read.
class FailingCertificate : public CertificateObjectImpl {
 public:
  FailingCertificate(X509Ptr certificate, bool outOfMemory)
      : CertificateObjectImpl(std::move(certificate), nullptr, nullptr, 0),
        OutOfMemory(outOfMemory) {}
  // CopyOf calls this before anything is compared, so the error strikes at the start of
  // ChainsToTrustedFolder.
  void GetCertificate(std::vector<uint8_t>&, uint32_t) const override {
    if (OutOfMemory) {
      throw std::bad_alloc();
    }
    throw Common::Error(ErrorCertificateExport, TALVERN_LOCATION);
  }

 private:
  const bool OutOfMemory;
};

TEST_F(TrustedCheck, AnErrorInsideIsARefusal) {
  // The certificate is installed and would pass if it could be read, so the refusal can come only
  // from the error.
  const TestCertificate installed = Make("test");
  Install("a.pem", installed);
  SetSetting(Folder);
  for (const bool outOfMemory : {false, true}) {
    const FailingCertificate failing(installed.CopyCertificate(), outOfMemory);
    CertificateVerifyInfo info;
    info.Status = VerifyStatus::NotVerified;
    // Starts as true so that a throwing Check, which would skip the assignment, also fails the
    // expectation on the answer.
    bool accepted = true;
    EXPECT_NO_THROW(accepted = Trusted.Check(failing, info)) << outOfMemory;
    EXPECT_FALSE(accepted);
    EXPECT_EQ(info.Status, VerifyStatus::CheckFailed);
  }
}

// Parses are kept once their files are this old, as seen by the cache.
int64_t TenSecondsLater() { return Common::GetCurrentTimeMs() + 10000; }

class TrustedFolderCache : public TrustedCheck {
 protected:
  // A file written now looks 10000 ms old, beyond the 2000 ms that the cache waits before it keeps
  // a parse.
  TrustedFolderCache() { Testing::SetTrustedFolderClock(TenSecondsLater); }

  // The number of parses that the call made.
  uint64_t ParsesOf(const std::function<void()>& call) {
    // The counter runs for the whole process and is not reset, so only the difference counts, and
    // only while no other thread checks.
    const uint64_t before = Testing::CountTrustedFolderParses();
    call();
    return Testing::CountTrustedFolderParses() - before;
  }
};

TEST_F(TrustedFolderCache, ACallWithNothingChangedReadsNoFile) {
  const TestCertificate a = Make("test");
  Install("a.pem", a);
  Install("sub/b.pem", Make("test"));
  SetSetting(Folder);
  // One parse covers the whole tree, so two files still count as 1.
  EXPECT_EQ(ParsesOf([&] { ExpectOutcome(Check(a), Accepted, "first"); }), 1u);
  EXPECT_EQ(ParsesOf([&] { ExpectOutcome(Check(a), Accepted, "second"); }), 0u);
  const TestCertificate stranger = Make("test");
  // A refusal is answered from the kept parse as well; a missing match does not cause another
  // read.
  EXPECT_EQ(ParsesOf([&] { ExpectOutcome(Check(stranger), Refused, "stranger"); }), 0u);
}

TEST_F(TrustedFolderCache, EveryChangeOfTheTreeOrTheSettingTakesEffectForTheNextCall) {
  const TestCertificate a = Make("a");
  const TestCertificate b = Make("b");
  const TestCertificate c = Make("c");
  const TestCertificate d = Make("d");
  const std::string otherFolder = Temp / "other";
  std::filesystem::create_directory(otherFolder);
  ::Testing::WriteTextFile(otherFolder + "/d.pem", d.CertificatePem());
  Install("a.pem", a);
  Install("sub/b.pem", b);
  SetSetting(Folder);
  // Makes sure that the parse of what the folder holds now is kept.
  const auto settle = [&](const TestCertificate& present, const std::string& step) {
    ::Testing::AgeTree(Folder);
    ExpectOutcome(Check(present), Accepted, step + ": settled");
    // Proves that a parse is kept before the next change. Without it the following step could pass
    // merely because nothing had been cached.
    EXPECT_EQ(ParsesOf([&] { Check(present); }), 0u) << step;
  };

  settle(a, "start");
  Install("a.pem", c);
  ExpectOutcome(Check(c), Accepted, "a file replaced in place");
  ExpectOutcome(Check(a), Refused, "a file replaced in place");

  settle(c, "replaced");
  Install("sub/b.pem", a);
  ExpectOutcome(Check(a), Accepted, "a file replaced in a sub-directory");
  ExpectOutcome(Check(b), Refused, "a file replaced in a sub-directory");

  settle(a, "replaced below");
  // Brings b back under a new name: the folder now holds c in a.pem, a in sub/b.pem and b in
  // sub/b2.pem. The removals below depend on this layout.
  Install("sub/b2.pem", b);
  ExpectOutcome(Check(b), Accepted, "a file added");

  settle(b, "added");
  std::filesystem::remove(Folder + "/a.pem");
  ExpectOutcome(Check(c), Refused, "a file removed");

  settle(b, "removed");
  // Moved within the temporary directory but out of the trusted folder, which is left empty.
  std::filesystem::rename(Folder + "/sub", Temp / "gone");
  ExpectOutcome(Check(b), Refused, "a sub-directory moved away");

  ::Testing::AgeTree(Folder);
  ExpectOutcome(Check(d), Refused, "before the setting changes");
  SetSetting(otherFolder);
  ExpectOutcome(Check(d), Accepted, "the setting changed");
  ExpectOutcome(Check(b), Refused, "the setting changed");
  // The setting's text is part of the cache key, so the parse of the other folder, which holds d,
  // cannot answer here.
  SetSetting(Folder);
  ExpectOutcome(Check(d), Refused, "the setting changed back");
}

// The path has no fragment in it, so both settings stamp the same file alike. Only the name, which
// is the full setting, keeps the two parses apart; with the path as key, b would still pass at the
// second setting.
TEST_F(TrustedFolderCache, ASettingThatNamesTheSameFilesOtherwiseIsAnotherFolder) {
  const TestCertificate a = Make("a");
  const TestCertificate b = Make("b");
  ::Testing::WriteTextFile(Folder + "/ab.pem", a.CertificatePem() + b.CertificatePem());
  ::Testing::AgeTree(Folder);
  SetSetting("file://" + Folder + "/ab.pem");
  ExpectOutcome(Check(b), Accepted, "the whole file");
  // Only the certificate of the fragment's thumbprint.
  SetSetting("file://" + Folder + "/ab.pem#" + a.ThumbprintHex());
  ExpectOutcome(Check(b), Refused, "one certificate of the file");
  ExpectOutcome(Check(a), Accepted, "one certificate of the file");
}

TEST_F(TrustedFolderCache, AParseOfFilesWrittenWithinTwoSecondsIsNotKept) {
  const TestCertificate a = Make("test");
  Install("a.pem", a);
  SetSetting(Folder);
  struct Case {
    int64_t (*Clock)();
    uint64_t SecondParses;
  };
  // A parse is kept when the newest file time is at most the clock minus 2000 ms. Ages of about 0
  // and 1000 ms miss that, so the second call parses again; 2500 ms meets it, so the second call
  // parses nothing. The middle case has about one second to run before its file would count as old
  // enough.
  const Case cases[] = {
      {nullptr, 1},
      {[] { return Common::GetCurrentTimeMs() + 1000; }, 1},
      {[] { return Common::GetCurrentTimeMs() + 2500; }, 0},
  };
  for (const Case& c : cases) {
    Testing::SetTrustedFolderClock(c.Clock);
    // A fresh stamp: the folder's time becomes now.
    Install("touch.pem", a);
    EXPECT_EQ(ParsesOf([&] { Check(a); }), 1u);
    EXPECT_EQ(ParsesOf([&] { ExpectOutcome(Check(a), Accepted, "second"); }), c.SecondParses);
  }
}

TEST_F(TrustedFolderCache, ThreadsShareOneCheckWhileAFileChanges) {
  const TestCertificate a = Make("a");
  const TestCertificate b = Make("b");
  Install("x.pem", a);
  SetSetting(Folder);
  {
    // Each jthread joins when the vector is destroyed at the end of the block, so no check is
    // running during the final steps, and the certificates captured by reference outlive the
    // threads.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          // Either content may be seen while the file changes.
          Check(a);
          Check(b);
        }
      });
    }
    for (int i = 0; i < 20; ++i) {
      // Even rounds write b and odd ones a. The last round is 19, so the file ends with a, and the
      // write after the block is a real change.
      Install("x.pem", i % 2 == 0 ? b : a);
    }
  }
  Install("x.pem", b);
  ::Testing::AgeTree(Folder);
  // A thread may have stored a parse of older content last, but its stamp no longer matches the
  // tree, so this call does not use it.
  ExpectOutcome(Check(b), Accepted, "final");
  ExpectOutcome(Check(a), Refused, "final");
}

}  // namespace
}  // namespace Network
