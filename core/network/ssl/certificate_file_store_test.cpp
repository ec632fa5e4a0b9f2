/*
 * Checks a certificate store on a directory tree through its folder interface. A test writes PEM
 * files below a fresh temporary directory, opens a store on a file URI and compares the sorted
 * listing, the names left on disk or the bytes and mode written. Expected entries are built by At
 * from path and thumbprint, so a listing is compared as whole values. Steps that could block, use
 * up descriptors or need system calls to fail run in a child process, which reports by a small
 * number: 0 for success, another value for each way to go wrong.
 */
#include "network/ssl/certificate_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/utf_conversion.h"
#include "core/file/testing/child_process.h"
#include "file/posix_dir.h"
#include "network/ssl/error_codes.h"
#include "network/ssl/uri.h"
#include "testing/assertion_log.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace Network {
namespace {

using Testing::MakeCertificate;
using Testing::ReadTextFile;
using Testing::TestCertificate;
using Testing::WriteTextFile;

// Widens char by char, so it is right for ASCII text; a path with an unpaired surrogate has to be
// built as a String directly.
String Wide(const std::string& text) { return String(text.begin(), text.end()); }
// Keeps the low byte of each unit. For u"bad\xD800.pem" the surrogate becomes a zero byte, which
// does no harm where the result is just a trace label.
std::string Narrow(const String& text) { return std::string(text.begin(), text.end()); }

// Path and fragment go in as two arguments, so a "#" inside a file name is not mistaken for the
// start of the fragment.
std::unique_ptr<Uri> FileUri(const std::string& path, const std::string& fragment = {}) {
  return MakeFileUri(Wide(path), Wide(fragment));
}

// The create flag is off unless a test asks for it.
std::unique_ptr<CertificateFolder> OpenStore(const std::string& path, bool create = false) {
  // The Uri is a temporary that ends with this statement, so the returned store must not depend on
  // it later.
  return OpenCertificateFolder(*FileUri(path), create, true);
}

// Calls what and gives the code of the Common::Error it throws, 0 for none.
template <typename Call>
uint32_t CodeThrownBy(Call what) {
  // Just Common::Error is caught; another exception passes on to the caller and fails the test
  // there instead of being reported as a code.
  try {
    what();
  } catch (const Common::Error& error) {
    return error.GetCode();
  }
  return 0;
}

// Gives each certificate of a test its own common name. KeyBlob labels the key as EC, so the
// default spec has to yield an EC key.
TestCertificate Certificate(const std::string& name) {
  Testing::CertificateSpec spec;
  spec.CommonName = name;
  return MakeCertificate(spec);
}

// Looks at one level and takes in sub-directories, links and dot files too. Comparing the whole
// set therefore also shows a temporary file that an install left behind. A missing directory makes
// the iterator throw.
std::set<std::string> FileNames(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// What an iterator lists: thumbprint and the Path text of each certificate.
struct Listed {
  std::string Thumbprint;
  std::string Path;
  bool HasKey;
  // Path alone is enough to order by: it ends in "#" and the thumbprint, so two certificates of
  // one file still differ.
  bool operator<(const Listed& other) const { return Path < other.Path; }
  // Unlike the order, equality takes in all three fields, so a wrong key flag fails a comparison
  // of listings.
  bool operator==(const Listed& other) const = default;
};

// Found by GoogleTest through the argument's namespace; without it a failed comparison would show
// the struct as raw bytes.
void PrintTo(const Listed& listed, std::ostream* out) {
  *out << listed.Path << (listed.HasKey ? " with key" : "");
}

// Runs the iterator to its end, so a second call on the same iterator would find nothing more
// unless it were reset. The texts are copied out before Next moves on.
std::vector<Listed> List(CertificateIterator& iterator) {
  std::vector<Listed> listed;
  for (; iterator.Valid(); iterator.Next()) {
    const CertificateObject* object = iterator.Current();
    listed.push_back(
        {Narrow(ThumbprintText(*object)), Narrow(object->Path()), object->HasPrivateKey()});
  }
  // The order in which a directory gives its entries is not fixed, so both sides of a comparison
  // are sorted the same way.
  std::sort(listed.begin(), listed.end());
  return listed;
}

std::vector<Listed> List(CertificateFolder& folder) {
  // Each call makes a new iterator, which lives until the inner List has returned. A store can
  // thus be listed again after files have changed.
  return List(*folder.CreateCertificateIterator());
}

Listed At(const std::string& path, const TestCertificate& certificate, bool hasKey = false) {
  return {certificate.ThumbprintHex(), "file://" + path + "#" + certificate.ThumbprintHex(),
          hasKey};
}

// Takes its argument by value, so a braced list can be sorted in place; the order has to be the
// one List uses.
std::vector<Listed> Sorted(std::vector<Listed> listed) {
  std::sort(listed.begin(), listed.end());
  return listed;
}

// Turns the private key of a test certificate into the form InstallCertificate takes.
std::unique_ptr<KeyData> KeyBlob(const TestCertificate& certificate) {
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_PrivateKey allocates the buffer itself and the caller has
  // to free it.
  const int size = i2d_PrivateKey(certificate.Key.get(), &der);
  EXPECT_GT(size, 0);
  std::unique_ptr<KeyData> blob = MakeKeyData(der, static_cast<size_t>(size), KeyTypeEc);
  // The blob is used after this, so the code relies on MakeKeyData having taken its own copy of
  // the bytes.
  OPENSSL_free(der);
  return blob;
}

class CertificateFileStore : public ::testing::Test {
 protected:
  Testing::TempDir Temp;
  // Initialized from Temp, so it has to stay declared after it. It is used without a final slash:
  // tests add "/" to name the folder or "/name" for a file in it.
  const std::string Root = Temp.Path();
};

TEST_F(CertificateFileStore, OnlyTheSchemeFileOpensAFolder) {
  // The capital F is the point: the scheme is compared as written, so "File" is not taken for
  // "file".
  const std::unique_ptr<Uri> upper = CreateUri(Wide("File://" + Root + "/").c_str());
  EXPECT_EQ(CodeThrownBy([&] { OpenCertificateFolder(*upper, false, true); }),
            ErrorCertificateFolderScheme);
  // The same existing directory opens with the lower-case scheme, so the refusal above cannot come
  // from the path.
  EXPECT_EQ(CodeThrownBy([&] { OpenStore(Root + "/"); }), 0u);
}

TEST_F(CertificateFileStore, MissingDirectoryIsRefusedOrMadeWithTheCreateFlag) {
  const std::string missing = Root + "/one/two";
  // The final slash marks the last part as a directory. Without it "two" would be read as a file
  // name, and only the directory above would have to exist.
  EXPECT_EQ(CodeThrownBy([&] { OpenStore(missing + "/"); }), ErrorCertificateFolderMissing);
  // Looks at the upper of the two missing levels, so a refusal that had made just part of the path
  // would be noticed.
  EXPECT_FALSE(std::filesystem::exists(Root + "/one"));

  // With the flag both missing levels, "one" and "two", are made in one go.
  const std::unique_ptr<CertificateFolder> made = OpenStore(missing + "/", true);
  EXPECT_TRUE(std::filesystem::is_directory(missing));
  EXPECT_TRUE(List(*made).empty());
}

// An empty directory exists: it lists nothing rather than being missing.
TEST_F(CertificateFileStore, EmptyDirectoryOpensWithoutTheCreateFlag) {
  std::filesystem::create_directory(Root + "/empty");
  std::unique_ptr<CertificateFolder> store;
  EXPECT_EQ(CodeThrownBy([&] { store = OpenStore(Root + "/empty/"); }), 0u);
  // Stops here on a null store, since the next line dereferences it.
  ASSERT_TRUE(store);
  EXPECT_TRUE(List(*store).empty());
}

TEST_F(CertificateFileStore, PathThatCannotBeExpressedFailsCleanly) {
  // 0xD800 is a high surrogate with no partner, so the path has no UTF-8 form. It is appended as a
  // UTF-16 literal because Wide could not produce it.
  const String path = Wide(Root) + u"/bad\xD800/";
  // The create flag is on, so the code cannot stand for a directory that merely does not exist.
  EXPECT_EQ(CodeThrownBy([&] { OpenCertificateFolder(*MakeFileUri(path), true, true); }),
            ErrorBadLocation);
}

TEST_F(CertificateFileStore, FolderPathListsTheWholeTree) {
  const TestCertificate top = Certificate("top");
  const TestCertificate middle = Certificate("middle");
  const TestCertificate deep = Certificate("deep");
  std::filesystem::create_directories(Root + "/sub/deeper");
  WriteTextFile(Root + "/top.pem", top.CertificatePem());
  // The one file that holds a key, placed before the certificate, so the listing must show the key
  // flag for this entry and not for the other two.
  WriteTextFile(Root + "/sub/middle.pem", middle.KeyPem() + middle.CertificatePem());
  WriteTextFile(Root + "/sub/deeper/deep.pem", deep.CertificatePem());

  const std::unique_ptr<CertificateFolder> store = OpenStore(Root + "/");
  EXPECT_EQ(List(*store), Sorted({
                              At(Root + "/top.pem", top),
                              At(Root + "/sub/middle.pem", middle, true),
                              At(Root + "/sub/deeper/deep.pem", deep),
                          }));
  // The store is itself an iterator over what it found when it was opened.
  auto* found = dynamic_cast<CertificateIterator*>(store.get());
  // Ends the test if the cast fails, since found is dereferenced next.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(List(*found).size(), 3u);
}

TEST_F(CertificateFileStore, FilePathListsThatFileAndAFragmentOneCertificateOfIt) {
  const TestCertificate first = Certificate("first");
  const TestCertificate second = Certificate("second");
  const TestCertificate other = Certificate("other");
  WriteTextFile(Root + "/both.pem", first.CertificatePem() + second.CertificatePem());
  WriteTextFile(Root + "/other.pem", other.CertificatePem());

  // No final slash, so the path names a file. Which of the two thumbprints sorts first is not
  // known beforehand, hence Sorted.
  EXPECT_EQ(List(*OpenStore(Root + "/both.pem")),
            Sorted({At(Root + "/both.pem", first), At(Root + "/both.pem", second)}));
  // The fragment holds the thumbprint of the second certificate, so the first one in the same file
  // has to be filtered out.
  const std::unique_ptr<CertificateFolder> one =
      OpenCertificateFolder(*FileUri(Root + "/both.pem", second.ThumbprintHex()), false, true);
  EXPECT_EQ(List(*one), Sorted({At(Root + "/both.pem", second)}));
  // A missing file lists nothing, where a missing directory throws: the directory that would hold
  // none.pem does exist.
  EXPECT_TRUE(List(*OpenStore(Root + "/none.pem")).empty());
}

TEST_F(CertificateFileStore, TextThatIsNoPemBesideAPemFileIsSkipped) {
  const TestCertificate certificate = Certificate("pem");
  WriteTextFile(Root + "/notes.txt", "These are no certificates.\n");
  // The marker lines are right but the body is no base64, so the reader gets as far as decoding
  // and fails there. That failure must cost this file alone, which good.pem shows.
  WriteTextFile(Root + "/broken.pem",
                "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  WriteTextFile(Root + "/good.pem", certificate.CertificatePem());
  EXPECT_EQ(List(*OpenStore(Root + "/")), Sorted({At(Root + "/good.pem", certificate)}));
}

// A "#" in a file's name is part of the name, not a thumbprint filter, and
// the file that goes is the one the certificate was read from.
TEST_F(CertificateFileStore, FileNameWithHashLoadsAndIsTheFileUninstalled) {
  const TestCertificate plain = Certificate("plain");
  const TestCertificate hashed = Certificate("hashed");
  // A decoy: cutting ".../a#b.pem#thumbprint" at its first "#" gives ".../a", and this file would
  // then be the one removed.
  WriteTextFile(Root + "/a", plain.CertificatePem());
  WriteTextFile(Root + "/a#b.pem", hashed.CertificatePem());
  const std::unique_ptr<CertificateFolder> store = OpenStore(Root + "/");
  EXPECT_EQ(List(*store), Sorted({At(Root + "/a", plain), At(Root + "/a#b.pem", hashed)}));

  const std::vector<uint8_t> thumbprint = hashed.Thumbprint();
  store->UninstallCertificate(thumbprint.data(), thumbprint.size());
  EXPECT_EQ(FileNames(Root), std::set<std::string>{"a"});
}

TEST_F(CertificateFileStore, UninstallRemovesTheWholeFileOfTheCertificate) {
  const TestCertificate kept = Certificate("kept");
  const TestCertificate gone = Certificate("gone");
  const TestCertificate companion = Certificate("companion");
  std::filesystem::create_directory(Root + "/sub");
  WriteTextFile(Root + "/kept.pem", kept.CertificatePem());
  // Two certificates share the file. Uninstalling the first removes the file as a whole, so
  // companion goes with it.
  WriteTextFile(Root + "/sub/gone.pem", gone.CertificatePem() + companion.CertificatePem());
  const std::unique_ptr<CertificateFolder> store = OpenStore(Root + "/");
  const std::vector<uint8_t> thumbprint = gone.Thumbprint();
  store->UninstallCertificate(thumbprint.data(), thumbprint.size());
  // The directory is emptied but stays; the next check still finds "sub" beside kept.pem.
  EXPECT_EQ(FileNames(Root + "/sub"), std::set<std::string>{});
  EXPECT_EQ(FileNames(Root), (std::set<std::string>{"kept.pem", "sub"}));
}

TEST_F(CertificateFileStore, UninstallOfAnotherThumbprintLengthAssertsAndRemovesNothing) {
  const TestCertificate certificate = Certificate("kept");
  WriteTextFile(Root + "/kept.pem", certificate.CertificatePem());
  const std::unique_ptr<CertificateFolder> store = OpenStore(Root + "/");
  const std::vector<uint8_t> thumbprint = certificate.Thumbprint();
  // Collects assertions from here on. Take also empties the log, otherwise the check after the
  // zero-length call would see the first assertion again.
  Testing::AssertionLog assertions;
  store->UninstallCertificate(thumbprint.data(), thumbprint.size() - 1);
  EXPECT_EQ(assertions.Take(), std::vector<std::string>{"certHash.size() == hashSize"});
  EXPECT_EQ(FileNames(Root), std::set<std::string>{"kept.pem"});
  // Length zero is a quiet no-op: no assertion is raised and no file goes, unlike the length that
  // is one byte short.
  store->UninstallCertificate(thumbprint.data(), 0);
  EXPECT_TRUE(assertions.Take().empty());
  EXPECT_EQ(FileNames(Root), std::set<std::string>{"kept.pem"});
}

// Only regular files are read, also through a link; a FIFO or device would
// block or never end, and a link to a directory could make the walk loop.
TEST_F(CertificateFileStore, ListingReadsRegularFilesOnlyAndNeverBlocks) {
  const TestCertificate inside = Certificate("inside");
  const TestCertificate linked = Certificate("linked");
  // Lies outside the store, so its file can come into the listing only through a link.
  Testing::TempDir elsewhere;
  std::filesystem::create_directory(Root + "/store");
  WriteTextFile(Root + "/store/inside.pem", inside.CertificatePem());
  WriteTextFile(elsewhere / "linked.pem", linked.CertificatePem());
  // Nobody writes to this FIFO, so opening it for reading in the usual way would wait for ever.
  ASSERT_EQ(mkfifo((Root + "/store/fifo.pem").c_str(), 0644), 0);
  // A link to a regular file is read, and its certificate is listed under the path of the link,
  // not of the target.
  std::filesystem::create_symlink(elsewhere / "linked.pem", Root + "/store/link.pem");
  std::filesystem::create_directory_symlink(Root + "/store", Root + "/store/loop");
  // If this were followed, linked.pem would be listed a second time below "away" and the count
  // would no longer be two.
  std::filesystem::create_directory_symlink(elsewhere.Path(), Root + "/store/away");

  const std::string store = Root + "/store";
  const int outcome = FileTesting::RunInChild([&] {
    // Set inside the child, so a blocked listing ends the child by SIGALRM and the parent goes on.
    alarm(10);
    try {
      const std::vector<Listed> listed = List(*OpenStore(store + "/"));
      // The FIFO is also named directly, since a check made only while walking a directory would
      // miss this way in.
      const std::vector<Listed> fifo = List(*OpenStore(store + "/fifo.pem"));
      if (!fifo.empty()) {
        return 3;
      }
      std::vector<Listed> expected = {At(store + "/inside.pem", inside),
                                      At(store + "/link.pem", linked)};
      std::sort(expected.begin(), expected.end());
      if (listed.size() != expected.size()) {
        return 4;
      }
      // Paths are compared one by one after the sizes match; each path holds the thumbprint, so
      // this also settles which certificate it is.
      for (size_t at = 0; at < listed.size(); ++at) {
        if (listed[at].Path != expected[at].Path) {
          return 5;
        }
      }
      return 0;
    } catch (...) {
      return 2;
    }
  });
  EXPECT_EQ(outcome, 0) << "14 past 200 is the alarm: the listing blocked";
}

// A listing holds a descriptor while it is open; a walk that kept one open
// per level would run out of them in a deep tree, here far below the depth
// that paths allow.
TEST_F(CertificateFileStore, ADeepTreeIsWalkedWithOneListingOpenAtATime) {
  // Well above the 64 descriptors allowed in the child, while 300 times "/d" adds just 600
  // characters to the path.
  constexpr int Depth = 300;
  const TestCertificate deep = Certificate("deep");
  std::string path = Root + "/store";
  for (int level = 0; level < Depth; ++level) {
    path += "/d";
  }
  std::filesystem::create_directories(path);
  WriteTextFile(path + "/deep.pem", deep.CertificatePem());
  const std::string store = Root + "/store/";
  const int outcome = FileTesting::RunInChild([&] {
    // Lowered in the child, before the store is opened, so that opening and listing both run under
    // the limit and the parent keeps its own.
    const rlimit few{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) {
      return 2;
    }
    try {
      const std::vector<Listed> listed = List(*OpenStore(store));
      return listed == std::vector<Listed>{At(path + "/deep.pem", deep)} ? 0 : 3;
    } catch (...) {
      return 4;
    }
  });
  EXPECT_EQ(outcome, 0);
}

// No password is asked for: a read from the terminal or stdin would hang.
TEST_F(CertificateFileStore, CertificateBesideAnEncryptedKeyLoadsWithoutKeyAndNobodyIsAsked) {
  const TestCertificate pkcs8 = Certificate("pkcs8");
  const TestCertificate traditional = Certificate("traditional");
  // Writes the key under a password in one of two PEM forms: PKCS#8, or the traditional one that
  // carries its encryption in header lines.
  const auto encrypted = [](const TestCertificate& certificate, bool asPkcs8) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    char password[] = "secret";
    const int written =
        asPkcs8 ? PEM_write_bio_PKCS8PrivateKey(bio.get(), certificate.Key.get(), EVP_aes_128_cbc(),
                                                password, 6, nullptr, nullptr)
                : PEM_write_bio_PrivateKey_traditional(
                      bio.get(), certificate.Key.get(), EVP_aes_128_cbc(),
                      reinterpret_cast<unsigned char*>(password), 6, nullptr, nullptr);
    EXPECT_EQ(written, 1);
    char* data = nullptr;
    // Gives a pointer into the memory BIO's own buffer, so the string has to be built before bio
    // goes out of scope.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
  };
  WriteTextFile(Root + "/pkcs8.pem", encrypted(pkcs8, true) + pkcs8.CertificatePem());
  WriteTextFile(Root + "/traditional.pem",
                encrypted(traditional, false) + traditional.CertificatePem());
  // Confirms the setup: with a plain key in the file the test would no longer be about encrypted
  // ones.
  ASSERT_NE(ReadTextFile(Root + "/traditional.pem").find("ENCRYPTED"), std::string::npos);

  const std::string root = Root;
  const int outcome = FileTesting::RunInChild([&] {
    alarm(10);
    // No terminal, and a stdin that would block a reader.
    int never[2];
    // A new session has no controlling terminal to prompt on. The write end of the pipe stays open
    // in the child, so a read from stdin would wait until the alarm instead of seeing end of file.
    if (setsid() == -1 || pipe(never) != 0 || dup2(never[0], 0) == -1) {
      return 1;
    }
    try {
      const std::vector<Listed> listed = List(*OpenStore(root + "/"));
      if (listed.size() != 2) {
        return 3;
      }
      // Both certificates must be listed, and neither with a key, since the key could not be read.
      for (const Listed& certificate : listed) {
        if (certificate.HasKey) {
          return 4;
        }
      }
      return 0;
    } catch (...) {
      return 2;
    }
  });
  EXPECT_EQ(outcome, 0);
}

// One way to call InstallCertificate. FileName null asks for the default name; Name is the suffix
// of the test's name.
struct InstallCase {
  const char* Name;
  bool WithKey;
  const char16_t* FileName;
};

class CertificateFileStoreInstall : public CertificateFileStore,
                                    public ::testing::WithParamInterface<InstallCase> {};

TEST_P(CertificateFileStoreInstall, WritesKeyThenCertificateAsPemWithMode0600) {
  const InstallCase& param = GetParam();
  const TestCertificate certificate = Certificate("installed");
  const std::vector<uint8_t> der = certificate.Der();
  // Without a key a null pointer is handed on, and the file then holds the certificate alone.
  const std::unique_ptr<KeyData> key = param.WithKey ? KeyBlob(certificate) : nullptr;
  const std::unique_ptr<CertificateFolder> store = OpenStore(Root + "/");

  const std::unique_ptr<CertificateObject> installed =
      store->InstallCertificate(der.data(), der.size(), key.get(), param.FileName);

  // The default name is the thumbprint in hexadecimal with ".pem" added; a given name is used as
  // it stands.
  const std::string name =
      param.FileName ? Narrow(param.FileName) : certificate.ThumbprintHex() + ".pem";
  const std::string path = Root + "/" + name;
  // Exactly one name: a temporary file left beside the target would show here.
  EXPECT_EQ(FileNames(Root), std::set<std::string>{name});
  EXPECT_EQ(ReadTextFile(path),
            (param.WithKey ? certificate.KeyPem() : std::string()) + certificate.CertificatePem());
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // The mask drops the file type and keeps the special bits, so these must be clear as well.
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  ASSERT_TRUE(installed);
  EXPECT_EQ(Narrow(installed->Path()), "file://" + path + "#" + certificate.ThumbprintHex());
  EXPECT_EQ(installed->HasPrivateKey(), param.WithKey);
  // The store was opened while the directory was empty, so this also shows that a new iterator
  // reads the directory again.
  EXPECT_EQ(List(*store), Sorted({At(path, certificate, param.WithKey)}));
}

// Test names may hold just letters, digits and underscores, so "a#b?.pem" cannot serve as one and
// each case has its own Name. "#" and "?" are tried because they separate parts of a URI.
INSTANTIATE_TEST_SUITE_P(Cases, CertificateFileStoreInstall,
                         ::testing::Values(InstallCase{"KeyAndThumbprintName", true, nullptr},
                                           InstallCase{"NoKey", false, nullptr},
                                           InstallCase{"GivenName", true, u"mine.pem"},
                                           InstallCase{"NameWithHash", false, u"a#b?.pem"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(CertificateFileStore, InstallRefusesANameThatIsNoPlainFileName) {
  const TestCertificate certificate = Certificate("installed");
  const std::vector<uint8_t> der = certificate.Der();
  // With these beside it, "sub/x.pem" would be writable if taken as a path.
  std::filesystem::create_directories(Root + "/store/sub");
  // Would take the file if a name were used as a path with a dot put before it, as in
  // ".sub/x.pem".
  std::filesystem::create_directories(Root + "/store/.sub");
  const std::unique_ptr<CertificateFolder> store = OpenStore(Root + "/store/");
  // Kept in a variable because the list below holds a bare pointer into it.
  const String absolute = Wide(Root + "/x.pem");
  // Empty, bare separators, the two special directory names, relative and absolute paths, and a
  // name without a UTF-8 form are all refused with the same code.
  for (const char16_t* name :
       {u"", u"/", u"sub/x.pem", u".", u"..", u"../x.pem", absolute.c_str(), u"bad\xD800.pem"}) {
    SCOPED_TRACE(Narrow(name));
    EXPECT_EQ(
        CodeThrownBy([&] { store->InstallCertificate(der.data(), der.size(), nullptr, name); }),
        ErrorBadLocation);
  }
  EXPECT_EQ(FileNames(Root), std::set<std::string>{"store"});
  EXPECT_EQ(FileNames(Root + "/store"), (std::set<std::string>{"sub", ".sub"}));
  EXPECT_TRUE(FileNames(Root + "/store/sub").empty());
  EXPECT_TRUE(FileNames(Root + "/store/.sub").empty());
}

TEST_F(CertificateFileStore, InstallOfBytesThatAreNoCertificateThrows) {
  const std::unique_ptr<CertificateFolder> store = OpenStore(Root + "/");
  const uint8_t garbage[] = {0x30, 0x03, 0x01, 0x02, 0x03};
  EXPECT_EQ(
      CodeThrownBy([&] { store->InstallCertificate(garbage, sizeof garbage, nullptr, nullptr); }),
      ErrorCertificateDecode);
  // The certificate is refused before anything remains on disk, not even a temporary file.
  EXPECT_TRUE(FileNames(Root).empty());
}

// A failed install leaves the earlier file as it was and nothing beside it.
TEST_F(CertificateFileStore, FailedInstallLeavesTheEarlierFileByteForByte) {
  const TestCertificate certificate = Certificate("installed");
  const std::vector<uint8_t> der = certificate.Der();
  const std::string earlier = "earlier content\n";
  WriteTextFile(Root + "/x.pem", earlier, 0640);
  const std::unique_ptr<CertificateFolder> store = OpenStore(Root + "/");
  const uint8_t badKeyDer[] = {0x30, 0x01, 0x00};
  // Making the blob does not decode it; the bad bytes come to light during the install, while the
  // certificate itself is good.
  const std::unique_ptr<KeyData> badKey = MakeKeyData(badKeyDer, sizeof badKeyDer, KeyTypeEc);

  EXPECT_EQ(CodeThrownBy(
                [&] { store->InstallCertificate(der.data(), der.size(), badKey.get(), u"x.pem"); }),
            ErrorWritePrivateKey);
  EXPECT_EQ(ReadTextFile(Root + "/x.pem"), earlier);
  EXPECT_EQ(FileNames(Root), std::set<std::string>{"x.pem"});
}

// Each step of writing the file fails in turn: the earlier file stays as it
// was and the temporary file goes.
TEST_F(CertificateFileStore, InstallThatFailsAtAnyStepLeavesTheEarlierFile) {
  struct Case {
    // Names the step in the trace of a failure.
    const char* Step;
    // Makes the step fail from now on in the calling child.
    bool (*Fail)();
    // The code the install has to throw when this step fails.
    uint32_t Code;
  };
  const Case cases[] = {
      {"create",
       [] {
         // From here on the child can open nothing, which is why the store is opened before Fail
         // runs.
         return FileTesting::FailCalls({SYS_openat, SYS_open}, EIO);
       },
       ErrorBadLocation},
      // The file-size limit rather than failing write itself, which the
      // sanitizers' own pipes need.
      {"write",
       [] {
         // Eight bytes are fewer than any key in PEM needs. With SIGXFSZ ignored the write returns
         // an error instead of ending the process; the key is written first, hence the private-key
         // code.
         const rlimit small{8, 8};
         return signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &small) == 0;
       },
       ErrorWritePrivateKey},
      {"fsync", [] { return FileTesting::FailCalls({SYS_fsync}, EIO); }, ErrorWriteCertificate},
      {"rename",
       [] {
         // All three are blocked because the C library may use any of them for a rename.
         return FileTesting::FailCalls({SYS_rename, SYS_renameat, SYS_renameat2}, EIO);
       },
       ErrorBadLocation},
  };
  const TestCertificate certificate = Certificate("installed");
  const std::vector<uint8_t> der = certificate.Der();
  const std::unique_ptr<KeyData> key = KeyBlob(certificate);
  const std::string earlier = "earlier content\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Step);
    // Written anew for each case, so one case cannot spoil the next.
    WriteTextFile(Root + "/x.pem", earlier, 0640);
    const std::unique_ptr<CertificateFolder> store = OpenStore(Root + "/");
    const int failed = FileTesting::RunInChild([&] {
      bool installed = false;
      uint32_t code = 0;
      // If the failure cannot be set up, the case counts as failed rather than passing without a
      // test.
      if (!c.Fail()) {
        return 1;
      }
      try {
        store->InstallCertificate(der.data(), der.size(), key.get(), u"x.pem");
        installed = true;
      } catch (const Common::Error& error) {
        code = error.GetCode();
      } catch (...) {
        return 2;
      }
      // 3 means the install went through although a step failed, 4 that it threw another code.
      return installed ? 3 : code == c.Code ? 0 : 4;
    });
    EXPECT_EQ(failed, 0);
    // Read by the parent, where none of the failures set up in the child apply.
    EXPECT_EQ(ReadTextFile(Root + "/x.pem"), earlier);
    EXPECT_EQ(FileNames(Root), std::set<std::string>{"x.pem"});
  }
}

TEST_F(CertificateFileStore, InstallIntoAnUnwritableDirectoryThrowsAndLeavesNothing) {
  const TestCertificate certificate = Certificate("installed");
  const std::vector<uint8_t> der = certificate.Der();
  const std::string store = Root + "/store";
  std::filesystem::create_directory(store);
  // Lets another account pass through Root, which the child needs once it has given up its
  // privileges.
  ASSERT_EQ(chmod(Root.c_str(), 0755), 0);
  // Leaves reading and searching, so the store opens; only making a file in it is denied.
  ASSERT_EQ(chmod(store.c_str(), 0555), 0);
  const int outcome = FileTesting::RunInChild([&] {
    // Permission bits do not hold root back, so without this step the install would succeed and
    // prove nothing.
    if (geteuid() == 0 && !FileTesting::DropPrivileges()) {
      return 1;
    }
    try {
      const std::unique_ptr<CertificateFolder> folder = OpenStore(store + "/");
      folder->InstallCertificate(der.data(), der.size(), nullptr, nullptr);
      return 2;
    } catch (const Common::Error& error) {
      return error.GetCode() == ErrorBadLocation ? 0 : 3;
    } catch (...) {
      return 4;
    }
  });
  EXPECT_EQ(outcome, 0);
  EXPECT_TRUE(FileNames(store).empty());
  chmod(store.c_str(), 0755);
}

// Installs go into the directory the store was opened on, also when its
// path was relative and the working directory has changed since.
TEST_F(CertificateFileStore, InstallGoesToTheDirectoryTheStoreWasOpenedOn) {
  const TestCertificate certificate = Certificate("installed");
  const std::vector<uint8_t> der = certificate.Der();
  // The relative path climbs from the directory that relative paths start
  // from to the root, then names Root/store; from a working directory as deep
  // below Elsewhere, the same text names a directory below Elsewhere.
  const std::string start = Narrow(posix_dir::OpenCurrentDir()->GetPathText());
  // The text ends in a slash, so the levels are the slashes less one: "/home/u/" has three slashes
  // and gives depth 2, climb "../../" and deep "/d/d".
  const size_t depth = static_cast<size_t>(std::count(start.begin(), start.end(), '/')) - 1;
  std::string climb;
  std::string deep;
  for (size_t level = 0; level < depth; ++level) {
    climb += "../";
    deep += "/d";
  }
  // Dropping the first slash of Root makes it a continuation of the climb, as in "../../" followed
  // by "tmp/x/store/".
  const std::string relative = climb + Root.substr(1) + "/store/";
  std::filesystem::create_directory(Root + "/store");
  Testing::TempDir elsewhere;
  std::filesystem::create_directories(elsewhere.Path() + deep);
  // The wrong target: from elsewhere's "/d/d" the same relative text leads here. It has to exist,
  // or an install that went wrong would merely fail.
  std::filesystem::create_directories(elsewhere.Path() + Root + "/store");

  const std::unique_ptr<CertificateFolder> store =
      OpenCertificateFolder(*CreateUri(Wide(relative).c_str()), false, true);
  // The working directory belongs to the whole process, so it is saved here and put back before
  // the checks.
  const std::string before = std::filesystem::current_path();
  ASSERT_EQ(chdir((elsewhere.Path() + deep).c_str()), 0);
  std::unique_ptr<CertificateObject> installed;
  // A Common::Error is turned into a code, so the working directory is restored before the test
  // can fail on it.
  const uint32_t code = CodeThrownBy(
      [&] { installed = store->InstallCertificate(der.data(), der.size(), nullptr, nullptr); });
  ASSERT_EQ(chdir(before.c_str()), 0);
  EXPECT_EQ(code, 0u);
  const std::string name = certificate.ThumbprintHex() + ".pem";
  EXPECT_EQ(FileNames(Root + "/store"), std::set<std::string>{name});
  EXPECT_TRUE(FileNames(elsewhere.Path() + Root + "/store").empty());
  ASSERT_TRUE(installed);
  // The returned path is absolute and has no "../" left, although the store was opened on a
  // relative one.
  EXPECT_EQ(Narrow(installed->Path()),
            "file://" + Root + "/store/" + name + "#" + certificate.ThumbprintHex());
}

TEST_F(CertificateFileStore, FolderIteratorListsSubDirectoriesOnlyEachAsAStore) {
  const TestCertificate first = Certificate("first");
  const TestCertificate second = Certificate("second");
  std::filesystem::create_directories(Root + "/one/inner");
  std::filesystem::create_directory(Root + "/two");
  WriteTextFile(Root + "/top.pem", first.CertificatePem());
  WriteTextFile(Root + "/one/inner/first.pem", first.CertificatePem());
  WriteTextFile(Root + "/two/second.pem", second.CertificatePem());
  // A link to a directory is not offered as a folder: "link" is missing from the expected
  // locations.
  std::filesystem::create_directory_symlink(Root + "/two", Root + "/link");

  const std::unique_ptr<CertificateFolder> store = OpenStore(Root + "/");
  const std::unique_ptr<CertIterator<CertificateFolder>> folders = store->CreateFolderIterator();
  std::set<std::string> locations;
  for (; folders->Valid(); folders->Next()) {
    CertificateFolder* folder = folders->Current();
    ASSERT_NE(folder, nullptr);
    // Asking twice without Next gives the same object; the iterator does not build a new store for
    // each call.
    EXPECT_EQ(folders->Current(), folder);
    const std::string location = Narrow(folder->GetLocation());
    locations.insert(location);
    if (location == "file://" + Root + "/two/") {
      EXPECT_EQ(List(*folder), Sorted({At(Root + "/two/second.pem", second)}));
    } else {
      // "one" has no certificate of its own; the entry comes from "inner", since a sub-folder's
      // store lists its whole tree.
      EXPECT_EQ(List(*folder), Sorted({At(Root + "/one/inner/first.pem", first)}));
    }
  }
  // Past the end Current gives null instead of the last folder.
  EXPECT_EQ(folders->Current(), nullptr);
  EXPECT_EQ(locations,
            (std::set<std::string>{"file://" + Root + "/one/", "file://" + Root + "/two/"}));
}

TEST_F(CertificateFileStore, CloneIsAStoreOnTheSameLocation) {
  const TestCertificate certificate = Certificate("cloned");
  WriteTextFile(Root + "/cloned.pem", certificate.CertificatePem());
  const std::unique_ptr<Uri> uri = FileUri(Root + "/cloned.pem", certificate.ThumbprintHex());
  const std::unique_ptr<CertificateFolder> store = OpenCertificateFolder(*uri, false, true);
  EXPECT_EQ(store->GetLocation(), uri->ToString());
  // The fragment is kept, which matters for the clone: it must go on naming one certificate of the
  // file.
  EXPECT_EQ(store->GetUri().GetFragment(), uri->GetFragment());

  const std::unique_ptr<CertificateFolder> clone = store->Clone();
  EXPECT_EQ(clone->GetLocation(), uri->ToString());
  EXPECT_EQ(List(*clone), Sorted({At(Root + "/cloned.pem", certificate)}));
}

}  // namespace
}  // namespace Network
