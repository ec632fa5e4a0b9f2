// Certificate folders as their callers rely on them: what a store on a
// folder, a sub-folder, a file or one certificate of a file lists, the files
// an install writes (bytes and mode), what a failed install leaves, and what
// an uninstall removes.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "common/utf_conversion.h"
#include "core/file/testing/child_process.h"
#include "network/ssl/certificate.h"
#include "network/ssl/certificate_folder.h"
#include "network/ssl/error_codes.h"
#include "network/ssl/uri.h"
#include "testing/assertion_log.h"
#include "testing/contract_support.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace Network {
namespace {

using Testing::CertificateSpec;
using Testing::MakeCertificate;
using Testing::TestCertificate;
using Bytes = std::vector<uint8_t>;

// These two convert between UTF-8 and UTF-16 properly, so text outside ASCII is carried over as
// well.
std::string Narrow(const String& text) { return Utf16ToUtf8(text); }
String Wide(const std::string& text) { return Utf8ToUtf16(text); }

using Testing::Thrown;

// One certificate as a listing shows it.
struct Listed {
  std::string Thumbprint;
  bool HasKey;
  std::string Path;
  // Sorts by path, then thumbprint. The key flag is left out, so entries differing just in that
  // keep no set order, but equality still tells them apart.
  friend bool operator<(const Listed& a, const Listed& b) {
    return std::tie(a.Path, a.Thumbprint) < std::tie(b.Path, b.Thumbprint);
  }
  friend bool operator==(const Listed& a, const Listed& b) {
    return a.Thumbprint == b.Thumbprint && a.HasKey == b.HasKey && a.Path == b.Path;
  }
  // GoogleTest prints entries through this when two listings differ.
  friend std::ostream& operator<<(std::ostream& out, const Listed& l) {
    return out << l.Path << (l.HasKey ? " (key)" : "");
  }
};

// Gives what a new iterator over the folder lists, sorted. Problems are recorded as test failures
// and the loop stops, so a caller still gets a vector to compare.
std::vector<Listed> List(CertificateFolder& folder) {
  std::vector<Listed> listed;
  std::unique_ptr<CertificateIterator> iterator = folder.CreateCertificateIterator();
  EXPECT_TRUE(iterator);
  // The guard ends the loop after 1000 entries should an iterator never become invalid. A null
  // iterator is tested again because EXPECT_TRUE does not leave the function.
  for (int guard = 0; iterator && iterator->Valid() && guard < 1000; ++guard, iterator->Next()) {
    CertificateObject* object = iterator->Current();
    if (!object) {
      ADD_FAILURE() << "a valid position without certificate";
      break;
    }
    listed.push_back({Narrow(ThumbprintText(*object)), object->HasPrivateKey(),
                      Narrow(object->Path())});
  }
  std::sort(listed.begin(), listed.end());
  return listed;
}

std::vector<Listed> Sorted(std::vector<Listed> listed) {
  std::sort(listed.begin(), listed.end());
  return listed;
}

// Resolves links in the path. With a null second argument realpath allocates the result, which is
// freed here; freeing null after a failure does nothing.
std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  EXPECT_NE(real, nullptr) << path;
  std::string text = real ? real : path;
  free(real);
  return text;
}

// The names in a directory, "." and ".." left out.
std::set<std::string> Names(const std::string& directory) {
  // Dot files and links are included, so a left-over temporary file changes the set.
  std::set<std::string> names;
  DIR* stream = opendir(directory.c_str());
  EXPECT_NE(stream, nullptr) << directory;
  // Skipped if the directory could not be opened; the failure is already recorded and the set
  // stays empty.
  while (stream) {
    const dirent* entry = readdir(stream);
    if (!entry) {
      break;
    }
    // Copied because the entry may be overwritten by the next readdir.
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.insert(name);
    }
  }
  if (stream) {
    closedir(stream);
  }
  return names;
}

unsigned ModeOf(const std::string& path) {
  struct stat status {};
  // lstat looks at the name itself, so for a link it would give the link's own mode and not that
  // of its target.
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// False for a link even if it leads to a regular file, and false for a missing name. The test on
// links at the target depends on this.
bool IsRegular(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Opens by a file URI with path and fragment kept apart, so "#" in a path needs no escaping.
std::unique_ptr<CertificateFolder> Open(const std::string& path, bool create = false,
                                        const std::string& fragment = {}) {
  return OpenCertificateFolder(*MakeFileUri(Wide(path), Wide(fragment)), create, true);
}

// Fixture with an empty directory, its resolved path and a fixed umask, so that names, locations
// and modes can be compared exactly.
class FolderContract : public ::testing::Test {
 protected:
  // Root is resolved, so expected locations match even if the temporary directory lies behind a
  // link. The umask is set to 022 so that the modes tests ask for, such as 0755 and 0644, come out
  // as given.
  FolderContract() : Root(RealPath(Temp.Path())) { PreviousMask = umask(022); }
  // The umask belongs to the process, so the earlier value is put back for the tests that follow.
  ~FolderContract() override { umask(PreviousMask); }

  std::string At(const std::string& name) const { return Root + "/" + name; }
  std::string Location(const std::string& name, const TestCertificate& certificate) const {
    return "file://" + At(name) + "#" + certificate.ThumbprintHex();
  }
  static TestCertificate Make(const std::string& name) {
    CertificateSpec spec;
    spec.CommonName = name;
    return MakeCertificate(spec);
  }

  // Has to stay declared before Root, which is initialized from its path.
  Testing::TempDir Temp;
  const std::string Root;
  mode_t PreviousMask;
};

TEST_F(FolderContract, OnlyTheFileSchemeOpensAFolder) {
  // Two other spellings of "file", an unknown scheme and an empty one.
  for (const char16_t* text : {u"File:///tmp/", u"FILE:///tmp/", u"xy://host/tmp/", u"://h/"}) {
    const std::unique_ptr<Uri> uri = CreateUri(text);
    // The create flag is on, so a missing directory cannot be what is refused.
    const auto error = Thrown([&] { OpenCertificateFolder(*uri, true, true); });
    // error is dereferenced below, so the test has to stop here if nothing was thrown.
    ASSERT_TRUE(error) << Narrow(text);
    EXPECT_EQ(error->GetCode(), ErrorCertificateFolderScheme);
    EXPECT_EQ(error->GetText(), u"");
  }
  const std::unique_ptr<Uri> uri = CreateUri(Wide("file://" + Root + "/").c_str());
  const std::unique_ptr<CertificateFolder> folder = OpenCertificateFolder(*uri, false, true);
  ASSERT_TRUE(folder);
  // Location and path come back with the final slash they were opened with.
  EXPECT_EQ(Narrow(folder->GetLocation()), "file://" + Root + "/");
  EXPECT_EQ(Narrow(folder->GetUri().GetPath()), Root + "/");
  EXPECT_TRUE(List(*folder).empty());
}

TEST_F(FolderContract, AMissingDirectoryIsMadeOnlyWithTheCreateFlag) {
  const auto missing = Thrown([&] { Open(At("missing/deeper/")); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->GetCode(), ErrorCertificateFolderMissing);
  EXPECT_EQ(missing->GetText(), u"");
  EXPECT_TRUE(Names(Root).empty()) << "nothing is made without the flag";

  // Makes both levels, "missing" and "deeper", which the first call refused to do.
  const std::unique_ptr<CertificateFolder> made = Open(At("missing/deeper/"), true);
  ASSERT_TRUE(made);
  struct stat status {};
  ASSERT_EQ(stat(At("missing/deeper").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_TRUE(List(*made).empty());

  // Only the directory part must exist: a missing final name lists nothing.
  EXPECT_TRUE(List(*Open(At("absent.pem"))).empty());
  EXPECT_TRUE(List(*Open(At("absent_dir"))).empty());

  // Under a regular file no directory can be made.
  Testing::WriteTextFile(At("plain"), "text");
  // The two codes tell whether making the directory was tried: with the flag it fails as a create
  // error, without it the directory simply counts as missing.
  const auto blocked = Thrown([&] { Open(At("plain/sub/"), true); });
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->GetCode(), ErrorCertificateFolderCreate);
  const auto blockedWithoutFlag = Thrown([&] { Open(At("plain/sub/"), false); });
  ASSERT_TRUE(blockedWithoutFlag);
  EXPECT_EQ(blockedWithoutFlag->GetCode(), ErrorCertificateFolderMissing);
}

// A tree of files: certificates with and without keys, files that are not
// certificates, a link to a directory outside it.
class ListingContract : public FolderContract {
 protected:
  // Lays out the tree that the listing and uninstall tests share. A, F, B, C and D lie in it, E
  // only in Outside behind a link. The certificates are made first, since the files are written
  // from them.
  ListingContract()
      : A(Make("a")), B(Make("b")), C(Make("c")), D(Make("d")), E(Make("e")), F(Make("f")) {
    Testing::WriteTextFile(At("a.pem"), A.CertificatePem());
    Testing::WriteTextFile(At("notes.txt"), "not a certificate\n");
    Testing::WriteTextFile(At("empty.pem"), "");
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end: three bytes and the ten of "-----BEGIN" make 13.
    Testing::WriteTextFile(At("garbage.bin"), std::string("\x00\x01\x02-----BEGIN", 13));
    mkdir(At("sub").c_str(), 0755);
    // The only file in the tree with a key, so B is the one entry whose key flag is set.
    Testing::WriteTextFile(At("sub/b.pem"), B.KeyPem() + B.CertificatePem());
    mkdir(At("sub/deeper").c_str(), 0755);
    // Two certificates in one file, which lets tests tell filtering by fragment and removal by
    // file apart.
    Testing::WriteTextFile(At("sub/deeper/cd.pem"), C.CertificatePem() + D.CertificatePem());
    Testing::WriteTextFile(At("a#b.pem"), F.CertificatePem());
    Testing::WriteTextFile(Outside / "e.pem", E.CertificatePem());
    EXPECT_EQ(symlink(Outside.Path().c_str(), At("linked").c_str()), 0);
  }

  Testing::TempDir Outside;
  TestCertificate A, B, C, D, E, F;
};

TEST_F(ListingContract, AFolderListsItsWholeTreeButNoLinkedDirectory) {
  // E is missing because it lies behind the link; the notes, the empty file and the garbage are
  // passed over without an error.
  const std::vector<Listed> expected = Sorted({
      {A.ThumbprintHex(), false, Location("a.pem", A)},
      {F.ThumbprintHex(), false, Location("a#b.pem", F)},
      {B.ThumbprintHex(), true, Location("sub/b.pem", B)},
      {C.ThumbprintHex(), false, Location("sub/deeper/cd.pem", C)},
      {D.ThumbprintHex(), false, Location("sub/deeper/cd.pem", D)},
  });
  EXPECT_EQ(List(*Open(Root + "/")), expected);
  // Sub-folder flag off: sub-directories are still descended.
  EXPECT_EQ(List(*OpenCertificateFolder(*MakeFileUri(Wide(Root + "/")), false, false)), expected);
}

TEST_F(ListingContract, ASubFolderFileOrFragmentNarrowsTheListing) {
  // What a store on Path with Fragment has to list.
  struct Case {
    std::string Path;
    std::string Fragment;
    std::vector<Listed> Expected;
  };
  // "sub" without a final slash still lists the whole tree below it, as the last name is a
  // directory. A fragment that is not in the named file gives nothing, even if another file holds
  // that certificate. "linked" gives nothing either: a link to a directory is not entered even
  // when named directly.
  const Case cases[] = {
      {At("sub"),
       "",
       {{B.ThumbprintHex(), true, Location("sub/b.pem", B)},
        {C.ThumbprintHex(), false, Location("sub/deeper/cd.pem", C)},
        {D.ThumbprintHex(), false, Location("sub/deeper/cd.pem", D)}}},
      {At("sub/deeper/"),
       "",
       {{C.ThumbprintHex(), false, Location("sub/deeper/cd.pem", C)},
        {D.ThumbprintHex(), false, Location("sub/deeper/cd.pem", D)}}},
      {At("sub/deeper/cd.pem"),
       "",
       {{C.ThumbprintHex(), false, Location("sub/deeper/cd.pem", C)},
        {D.ThumbprintHex(), false, Location("sub/deeper/cd.pem", D)}}},
      {At("sub/deeper/cd.pem"),
       D.ThumbprintHex(),
       {{D.ThumbprintHex(), false, Location("sub/deeper/cd.pem", D)}}},
      {At("sub/deeper/cd.pem"), A.ThumbprintHex(), {}},
      {At("a#b.pem"), "", {{F.ThumbprintHex(), false, Location("a#b.pem", F)}}},
      {At("a#b.pem"), F.ThumbprintHex(), {{F.ThumbprintHex(), false, Location("a#b.pem", F)}}},
      {At("sub/b.pem"), "", {{B.ThumbprintHex(), true, Location("sub/b.pem", B)}}},
      {At("notes.txt"), "", {}},
      {At("empty.pem"), "", {}},
      {At("linked"), "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path + "#" + c.Fragment);
    std::unique_ptr<CertificateFolder> folder;
    const auto error = Thrown([&] { folder = Open(c.Path, false, c.Fragment); });
    // Opening must not throw for any of these, including the paths that list nothing.
    ASSERT_FALSE(error) << std::hex << error->GetCode();
    EXPECT_EQ(List(*folder), Sorted(c.Expected));
  }
  // The fragment is compared in upper-case hexadecimal only.
  std::string lower = D.ThumbprintHex();
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  // A thumbprint made of digits alone has no lower-case form that differs, and the check would
  // then be wrong.
  if (lower != D.ThumbprintHex()) {
    EXPECT_TRUE(List(*Open(At("sub/deeper/cd.pem"), false, lower)).empty());
  }
}

TEST_F(ListingContract, CertificatesAreReadAsTheyAreNowAndClonesListTheSame) {
  // Opened before late.pem is written, so finding it later shows that the listing reads the
  // directory again.
  const std::unique_ptr<CertificateFolder> folder = Open(Root + "/");
  const TestCertificate late = Make("late");
  Testing::WriteTextFile(At("late.pem"), late.CertificatePem());
  const std::vector<Listed> now = List(*folder);
  EXPECT_TRUE(std::count(now.begin(), now.end(),
                         Listed{late.ThumbprintHex(), false, Location("late.pem", late)}));
  const std::unique_ptr<CertificateFolder> clone = folder->Clone();
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->GetLocation(), folder->GetLocation());
  // The clone must list late.pem too, so it gives the present state and not that of the time the
  // first store was opened.
  EXPECT_EQ(List(*clone), now);
}

TEST_F(ListingContract, ARelativeFolderGivesAbsoluteLocations) {
  // Relative paths start at the working directory the process began in
  // (read once by the file layer), so the path climbs from there.
  char start[PATH_MAX];
  // Stands for the directory the process began in, so this holds as long as the working directory
  // has not been changed for good by then.
  ASSERT_NE(getcwd(start, sizeof start), nullptr);
  std::string relative;
  for (const char* c = start; *c; ++c) {
    // Counts the levels by slashes that have a name after them: "/home/u" gives "../../", and "/"
    // alone gives nothing.
    if (*c == '/' && c[1] != '\0') {
      relative += "../";
    }
  }
  // Without its first slash Root continues the climb, so the whole text stays relative.
  relative += Root.substr(1) + "/sub/deeper/";
  std::vector<Listed> listed;
  const auto error = Thrown([&] {
    listed = List(*OpenCertificateFolder(*CreateUri(Wide(relative).c_str()), false, true));
  });
  ASSERT_FALSE(error) << std::hex << error->GetCode();
  ASSERT_EQ(listed.size(), 2u);
  for (const Listed& l : listed) {
    SCOPED_TRACE(l.Path);
    ASSERT_EQ(l.Path.rfind("file:///", 0), 0u) << "absolute";
    const std::string file = l.Path.substr(7, l.Path.rfind('#') - 7);
    // Resolved before comparing, so the location must lead to the file but need not be free of
    // "../".
    EXPECT_EQ(RealPath(file), At("sub/deeper/cd.pem"));
  }
}

TEST_F(ListingContract, SubFoldersAreStoresOnEachSubDirectory) {
  // A second sub-directory beside "sub", so the iterator has to move on after the first.
  mkdir(At("second").c_str(), 0755);
  const TestCertificate g = Make("g");
  Testing::WriteTextFile(At("second/g.pem"), g.CertificatePem());
  std::set<std::string> seen;
  // An ASSERT inside the lambda leaves just the lambda; seen then lacks entries and the checks
  // after it fail.
  const auto error = Thrown([&] {
    const std::unique_ptr<CertificateFolder> folder = Open(Root + "/");
    std::unique_ptr<CertIterator<CertificateFolder>> subFolders = folder->CreateFolderIterator();
    ASSERT_TRUE(subFolders);
    // The guard of 50 keeps an iterator that never ends from hanging the test.
    for (int guard = 0; subFolders->Valid() && guard < 50; ++guard, subFolders->Next()) {
      CertificateFolder* sub = subFolders->Current();
      // A null folder is passed over here; the checks on seen show whether a needed one was lost.
      if (!sub) {
        continue;
      }
      for (const Listed& listed : List(*sub)) {
        seen.insert(listed.Path);
      }
    }
  });
  ASSERT_FALSE(error) << std::hex << error->GetCode();
  EXPECT_TRUE(seen.count(Location("second/g.pem", g))) << "second/";
  EXPECT_TRUE(seen.count(Location("sub/b.pem", B))) << "sub/";
  // Reached through the store on "sub", whose listing goes down the tree.
  EXPECT_TRUE(seen.count(Location("sub/deeper/cd.pem", C))) << "sub/deeper/";
  // A link to a directory is not offered as a sub-folder, or E would have been found.
  EXPECT_FALSE(seen.count(Location("linked/e.pem", E)));
}

TEST_F(FolderContract, LongLinesBeforeACertificateAreRead) {
  // Lines around the length of OpenSSL's line buffer.
  std::vector<TestCertificate> certificates;
  // Lengths on both sides of 256 and 512, and one of many times that. A long line may be read in
  // several pieces, and a piece must not hide the marker line that follows.
  for (const size_t length : {0, 1, 254, 255, 256, 257, 511, 512, 513, 5000}) {
    certificates.push_back(Make("line" + std::to_string(length)));
    const std::string name = "line" + std::to_string(length) + ".pem";
    // The text after the certificate has no line feed, so the file also ends in the middle of a
    // line.
    Testing::WriteTextFile(At(name), std::string(length, 'x') + "\n" +
                                         certificates.back().CertificatePem() + "trailing");
  }
  // No line feed at the very end, and CR LF line ends.
  const TestCertificate last = Make("last");
  std::string pem = last.CertificatePem();
  // Drops the line feed after the END line, so that line is ended by the end of the file.
  pem.pop_back();
  Testing::WriteTextFile(At("nofeed.pem"), pem);
  const TestCertificate crlf = Make("crlf");
  std::string crlfPem;
  // Puts a carriage return before each line feed, leaving the rest of the PEM as it is.
  for (const char c : crlf.CertificatePem()) {
    if (c == '\n') {
      crlfPem += '\r';
    }
    crlfPem += c;
  }
  Testing::WriteTextFile(At("crlf.pem"), crlfPem);
  std::set<std::string> listed;
  // Thumbprints are enough here, because the question is which certificates were read and not from
  // where.
  for (const Listed& l : List(*Open(Root + "/"))) {
    listed.insert(l.Thumbprint);
  }
  for (const TestCertificate& certificate : certificates) {
    EXPECT_TRUE(listed.count(certificate.ThumbprintHex()));
  }
  EXPECT_TRUE(listed.count(last.ThumbprintHex())) << "no final line feed";
  EXPECT_TRUE(listed.count(crlf.ThumbprintHex())) << "CR LF";
}

TEST_F(FolderContract, KeysPairAsOpenSslsInfoReaderPairsThem) {
  const TestCertificate a = Make("a");
  const TestCertificate b = Make("b");
  // Key after certificate, key before, one key for two certificates.
  Testing::WriteTextFile(At("after.pem"), a.CertificatePem() + a.KeyPem());
  Testing::WriteTextFile(At("before.pem"), b.KeyPem() + b.CertificatePem());
  const std::vector<Listed> listed = List(*Open(Root + "/"));
  ASSERT_EQ(listed.size(), 2u);
  for (const Listed& l : listed) {
    // What OpenSSL's reader itself makes of the file.
    const std::string file = l.Path.substr(7, l.Path.find('#') - 7);
    // The file is read a second time, directly with OpenSSL, so the expected key flag comes from
    // its reader and not from a value written in the test.
    BIO* bio = BIO_new_file(file.c_str(), "r");
    ASSERT_NE(bio, nullptr);
    // With no stack passed in, the call makes a new one that the caller has to free. The keys here
    // are not encrypted, so no password is needed.
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(infos, nullptr);
    // A single entry: key and certificate were joined whichever came first.
    ASSERT_EQ(sk_X509_INFO_num(infos), 1);
    // x_pkey alone is not enough; dec_pkey is set when the key was really decoded.
    const bool hasKey = sk_X509_INFO_value(infos, 0)->x_pkey != nullptr &&
                        sk_X509_INFO_value(infos, 0)->x_pkey->dec_pkey != nullptr;
    // Frees the entries along with the stack, so hasKey has to be taken before.
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    EXPECT_EQ(l.HasKey, hasKey) << file;
  }
  // The key that comes with a certificate is the file's key.
  std::unique_ptr<CertificateIterator> iterator = Open(At("before.pem"))->CreateCertificateIterator();
  // The store was a temporary and is already gone, so the iterator has to work without it.
  ASSERT_TRUE(iterator->Valid());
  ASSERT_TRUE(iterator->Current()->HasPrivateKey());
  Bytes der;
  ASSERT_TRUE(iterator->Current()->GetPrivateKey()->CopyData(der));
  // Compares the key bytes themselves, as a key flag could also be set for the wrong key.
  EXPECT_EQ(der, Testing::PrivateKeyDer(b.Key.get()));
}

TEST_F(FolderContract, EncryptedKeysAreNotDecryptedAndTheirCertificatesLoad) {
  const TestCertificate pkcs8 = Make("pkcs8");
  const TestCertificate traditional = Make("traditional");
  // Writes the key encrypted in PKCS#8 or in the traditional form; the two differ in PEM label and
  // headers, so a reader meets them in different ways.
  const auto encrypted = [](EVP_PKEY* key, bool pkcs8Form) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    static const char password[] = "secret";
    const int written =
        pkcs8Form ? PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_128_cbc(), password, 6,
                                                  nullptr, nullptr)
                  : PEM_write_bio_PrivateKey_traditional(
                        bio.get(), key, EVP_aes_128_cbc(),
                        reinterpret_cast<const unsigned char*>(password), 6, nullptr, nullptr);
    EXPECT_EQ(written, 1);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // Copied out while bio still owns the buffer that data points into.
    return std::string(data, static_cast<size_t>(size));
  };
  Testing::WriteTextFile(At("pkcs8.pem"),
                         encrypted(pkcs8.Key.get(), true) + pkcs8.CertificatePem());
  Testing::WriteTextFile(At("traditional.pem"),
                         encrypted(traditional.Key.get(), false) + traditional.CertificatePem());
  // In a child: a reader that asked for a password would wait for it.
  const int result = FileTesting::RunInChild([&] {
    const std::vector<Listed> listed = List(*Open(Root + "/"));
    const std::vector<Listed> expected =
        Sorted({{pkcs8.ThumbprintHex(), false, Location("pkcs8.pem", pkcs8)},
                {traditional.ThumbprintHex(), false, Location("traditional.pem", traditional)}});
    // The child can report just a number, so the full comparison, key flags included, is made
    // inside it.
    return listed == expected ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
  // OpenSSL keeps errors in a queue per thread; it is emptied so that no later test finds entries
  // from here.
  ERR_clear_error();
}

TEST_F(FolderContract, FifosAndOtherSpecialFilesNeverBlockTheListing) {
  const TestCertificate a = Make("a");
  Testing::WriteTextFile(At("a.pem"), a.CertificatePem());
  ASSERT_EQ(mkfifo(At("fifo.pem").c_str(), 0644), 0);
  mkdir(At("sub").c_str(), 0755);
  // A FIFO below a sub-directory and without an extension, so neither the depth nor the name can
  // be what keeps it from being opened.
  ASSERT_EQ(mkfifo(At("sub/fifo").c_str(), 0644), 0);
  const int result = FileTesting::RunInChild([&] {
    const std::vector<Listed> listed = List(*Open(Root + "/"));
    // The whole listing is compared: the regular file must still be found beside the FIFOs.
    if (listed != std::vector<Listed>{{a.ThumbprintHex(), false, Location("a.pem", a)}}) {
      return 1;
    }
    // Naming the FIFO as the path skips the directory walk, so this way has to pass it over as
    // well.
    return List(*Open(At("fifo.pem"))).empty() ? 0 : 2;
  });
  EXPECT_EQ(result, 0) << "200 + 14 is the alarm: a FIFO was opened and blocked";
}

class InstallContract : public FolderContract {
 protected:
  std::string Text(const std::string& name) const { return Testing::ReadTextFile(At(name)); }
};

TEST_F(InstallContract, AnInstallWritesKeyThenCertificateAsTheThumbprintWithMode0600) {
  // An RSA key goes along with the EC key of the default spec, so both key types are written and
  // read back.
  CertificateSpec rsaSpec;
  rsaSpec.Key = Testing::TestKeyKind::Rsa;
  rsaSpec.CommonName = "rsa";
  const TestCertificate certificates[] = {Make("ec"), MakeCertificate(rsaSpec)};
  const std::unique_ptr<CertificateFolder> folder = Open(Root + "/");
  for (const TestCertificate& certificate : certificates) {
    SCOPED_TRACE(certificate.ThumbprintHex());
    const Bytes der = certificate.Der();
    Bytes blob;
    // The blob is taken from an object made of the same certificate and key, and serves below as
    // the expected value too.
    Testing::MakeObject(certificate, true)->GetPrivateKey()->CopyDataTo(blob);
    // The blob starts with four bytes, the first being the key type, and the key follows.
    // MakeKeyData takes key and type apart, so the bytes from offset 4 go in with blob[0] as the
    // type.
    const std::unique_ptr<KeyData> key = MakeKeyData(blob.data() + 4, blob.size() - 4,
                                                     blob[0]);
    const std::unique_ptr<CertificateObject> installed =
        folder->InstallCertificate(der.data(), der.size(), key.get(), nullptr);
    ASSERT_TRUE(installed);
    const std::string name = certificate.ThumbprintHex() + ".pem";
    // Checked against what OpenSSL writes with the key first, then against the certificate's own
    // PEM texts, so order and line breaks are fixed byte for byte.
    EXPECT_EQ(Text(name), Testing::OpenSslPem(certificate.Certificate.get(),
                                              certificate.Key.get(), /*keyFirst=*/true));
    EXPECT_EQ(Text(name), certificate.KeyPem() + certificate.CertificatePem());
    EXPECT_EQ(ModeOf(At(name)), 0600u);
    EXPECT_EQ(Narrow(installed->Path()), Location(name, certificate));
    EXPECT_TRUE(installed->HasPrivateKey());
    Bytes installedDer;
    // The returned object must give back the DER that was passed in, not an encoding that merely
    // means the same.
    installed->GetCertificate(installedDer, CertificateFormatDer);
    EXPECT_EQ(installedDer, der);
    Bytes installedBlob;
    installed->GetPrivateKey()->CopyDataTo(installedBlob);
    // Type bytes and key come back unchanged, so the object could be installed again.
    EXPECT_EQ(installedBlob, blob);
  }
  // The folder was opened empty; both installs must show up in a listing made now.
  const std::vector<Listed> listed = List(*folder);
  EXPECT_EQ(listed.size(), 2u);
  for (const Listed& l : listed) {
    EXPECT_TRUE(l.HasKey);
  }
}

TEST_F(InstallContract, WithoutKeyOnlyTheCertificateAndAGivenNameReplacesTheDefault) {
  const TestCertificate a = Make("a");
  const TestCertificate b = Make("b");
  const std::unique_ptr<CertificateFolder> folder = Open(Root + "/");
  const Bytes derA = a.Der();
  const Bytes derB = b.Der();
  auto installed = folder->InstallCertificate(derA.data(), derA.size(), nullptr, nullptr);
  EXPECT_FALSE(installed->HasPrivateKey());
  EXPECT_EQ(Text(a.ThumbprintHex() + ".pem"), a.CertificatePem());
  EXPECT_EQ(ModeOf(At(a.ThumbprintHex() + ".pem")), 0600u);

  // "#" and "?" have a meaning in URIs but not in file names, and "no_extension" shows that no
  // ".pem" is added to a given name.
  for (const char* name : {"given.pem", "a#b.pem", "q?x.pem", "no_extension"}) {
    SCOPED_TRACE(name);
    // The converted name is a temporary that lasts until the call has returned.
    installed = folder->InstallCertificate(derB.data(), derB.size(), nullptr, Wide(name).c_str());
    EXPECT_EQ(Text(name), b.CertificatePem());
    EXPECT_EQ(ModeOf(At(name)), 0600u);
    EXPECT_EQ(Narrow(installed->Path()), Location(name, b));
  }
  // Five files for five installs: b was installed under given names alone, so no file named after
  // its thumbprint may exist.
  EXPECT_EQ(Names(Root), (std::set<std::string>{a.ThumbprintHex() + ".pem", "given.pem",
                                                "a#b.pem", "q?x.pem", "no_extension"}));
  // The same name again: the new certificate replaces the old one.
  folder->InstallCertificate(derA.data(), derA.size(), nullptr, u"given.pem");
  EXPECT_EQ(Text("given.pem"), a.CertificatePem());
}

TEST_F(InstallContract, AStoreOnAFileInstallsBesideIt) {
  const TestCertificate a = Make("a");
  const TestCertificate b = Make("b");
  mkdir(At("sub").c_str(), 0755);
  Testing::WriteTextFile(At("sub/a.pem"), a.CertificatePem());
  const Bytes der = b.Der();
  // The store names a file that exists; the new file goes into the directory holding it, under the
  // default name.
  Open(At("sub/a.pem"))->InstallCertificate(der.data(), der.size(), nullptr, nullptr);
  EXPECT_EQ(Text("sub/" + b.ThumbprintHex() + ".pem"), b.CertificatePem());
  // Nothing was written one level higher, beside "sub".
  EXPECT_EQ(Names(Root), (std::set<std::string>{"sub"}));
}

TEST_F(InstallContract, FileNamesMustBePlainNames) {
  const TestCertificate a = Make("a");
  // Exists so that "sub/x.pem" would be a writable place if the name were taken as a path.
  mkdir(At("sub").c_str(), 0755);
  const std::unique_ptr<CertificateFolder> folder = Open(Root + "/");
  const Bytes der = a.Der();
  for (const char16_t* name : {u"", u".", u"..", u"sub/x.pem", u"/x.pem", u"sub/", u"../x.pem"}) {
    SCOPED_TRACE(Narrow(name));
    const auto error = Thrown([&] { folder->InstallCertificate(der.data(), der.size(), nullptr, name); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetCode(), ErrorBadLocation);
    // Checked after each name, so a stray file is blamed on the name that made it.
    EXPECT_EQ(Names(Root), (std::set<std::string>{"sub"}));
    EXPECT_TRUE(Names(At("sub")).empty());
  }
}

TEST_F(InstallContract, AFailedInstallLeavesTheEarlierFileByteForByte) {
  const TestCertificate a = Make("a");
  const std::string earlier = "earlier contents, not even PEM\n";
  Testing::WriteTextFile(At("same.pem"), earlier, 0640);
  // The default name is taken as well, because one case installs without a name and must not harm
  // this file either.
  Testing::WriteTextFile(At(a.ThumbprintHex() + ".pem"), earlier, 0640);
  const std::unique_ptr<CertificateFolder> folder = Open(Root + "/");
  const Bytes der = a.Der();
  const Bytes garbageKey = {0x30, 0x03, 0x02, 0x01, 0x00};
  // Labelled as EC, so the type is accepted and the failure comes from decoding the bytes.
  const std::unique_ptr<KeyData> undecodable = MakeKeyData(garbageKey.data(), garbageKey.size(),
                                                           KeyTypeEc);
  // Type 7 is used as an unknown one, so here the refusal has to come from the type.
  const std::unique_ptr<KeyData> unknownType = MakeKeyData(garbageKey.data(), garbageKey.size(), 7);
  const Bytes garbageCertificate = {0x30, 0x03, 0x02, 0x01, 0x00};
  struct Case {
    const char* What;
    const Bytes* Certificate;
    const KeyData* Key;
    const char16_t* Name;
    // Empty where just the throw matters and the code is left open.
    std::optional<uint32_t> Code;
  };
  const Case cases[] = {
      {"key that does not decode", &der, undecodable.get(), u"same.pem", ErrorWritePrivateKey},
      {"key that does not decode, default name", &der, undecodable.get(), nullptr,
       ErrorWritePrivateKey},
      {"key of an unknown type", &der, unknownType.get(), u"same.pem", std::nullopt},
      {"certificate that does not decode", &garbageCertificate, nullptr, u"same.pem",
       ErrorCertificateDecode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const auto error = Thrown([&] {
      folder->InstallCertificate(c.Certificate->data(), c.Certificate->size(), c.Key, c.Name);
    });
    ASSERT_TRUE(error);
    if (c.Code) {
      EXPECT_EQ(error->GetCode(), *c.Code);
    }
    // An empty Code compares unequal to any value, so the unknown type skips this check too.
    if (c.Code == ErrorWritePrivateKey) {
      EXPECT_EQ(error->GetText(), u"Failed to write private key.");
    }
    EXPECT_EQ(Text("same.pem"), earlier);
    EXPECT_EQ(Text(a.ThumbprintHex() + ".pem"), earlier);
    // 0640 differs from the 0600 of an install, so this would show an old file that had been
    // written again with the same text.
    EXPECT_EQ(ModeOf(At("same.pem")), 0640u);
    EXPECT_EQ(Names(Root), (std::set<std::string>{"same.pem", a.ThumbprintHex() + ".pem"}))
        << "no file is left behind";
    // Clears OpenSSL's queue, so each case starts without the errors of the one before.
    ERR_clear_error();
  }
}

TEST_F(InstallContract, ALinkAtTheTargetIsReplacedNotFollowed) {
  const TestCertificate a = Make("a");
  Testing::TempDir elsewhere;
  const std::string victim = elsewhere / "victim";
  Testing::WriteTextFile(victim, "victim\n");
  const std::string name = a.ThumbprintHex() + ".pem";
  // A link to an existing file: writing through it would overwrite victim.
  ASSERT_EQ(symlink(victim.c_str(), At(name).c_str()), 0);
  // A link to a name that does not exist: following it would make "absent" outside the folder.
  ASSERT_EQ(symlink((elsewhere / "absent").c_str(), At("dangling.pem").c_str()), 0);
  const std::unique_ptr<CertificateFolder> folder = Open(Root + "/");
  const Bytes der = a.Der();
  folder->InstallCertificate(der.data(), der.size(), nullptr, nullptr);
  folder->InstallCertificate(der.data(), der.size(), nullptr, u"dangling.pem");
  EXPECT_EQ(Testing::ReadTextFile(victim), "victim\n");
  // No new file beside victim, so the dangling link was not followed.
  EXPECT_TRUE(Names(elsewhere.Path()) == std::set<std::string>{"victim"});
  // IsRegular uses lstat, so a link that was still in place would fail here even if its target
  // were a regular file.
  EXPECT_TRUE(IsRegular(At(name)));
  EXPECT_TRUE(IsRegular(At("dangling.pem")));
  EXPECT_EQ(Text(name), a.CertificatePem());
  EXPECT_EQ(ModeOf(At(name)), 0600u);
}

TEST_F(InstallContract, AnUnwritableFolderRefusesTheInstallAndSkipsUnreadableFiles) {
  const TestCertificate a = Make("a");
  const TestCertificate b = Make("b");
  Testing::WriteTextFile(At("a.pem"), a.CertificatePem(), 0644);
  // Readable by its owner alone, so it becomes unreadable once the child has dropped to another
  // account.
  Testing::WriteTextFile(At("secret.pem"), b.CertificatePem(), 0600);
  const bool root = geteuid() == 0;
  // The owner loses the right to write. As root the mode stays 0755, because the account the child
  // changes to is not the owner and cannot write in any case.
  ASSERT_EQ(chmod(Root.c_str(), root ? 0755 : 0555), 0);
  if (root) {
    // The dropped account must be able to pass the parents.
    for (std::string parent = Root; parent.rfind('/') > 0;) {
      // Goes up one level at a time: "/tmp/x" gives "/tmp", whose only slash is at 0, and the loop
      // ends.
      parent = parent.substr(0, parent.rfind('/'));
      struct stat parentStatus {};
      ASSERT_EQ(stat(parent.c_str(), &parentStatus), 0);
      // Tests the search bit for others. Without it on a parent, the dropped account could not
      // reach Root at all, and the test would fail for a reason of its own.
      if ((parentStatus.st_mode & 0001) == 0) {
        GTEST_SKIP() << parent << " cannot be passed by another account";
      }
    }
  }
  const int result = FileTesting::RunInChild([&] {
    if (root && !FileTesting::DropPrivileges()) {
      return 1;
    }
    std::unique_ptr<CertificateFolder> folder;
    try {
      folder = Open(Root + "/");
    } catch (const Common::Error&) {
      return 2;
    }
    // The file this account cannot read is skipped (only when it cannot).
    const std::vector<Listed> listed = List(*folder);
    // When the test runs as the owner, secret.pem can be read and two entries are right; after
    // dropping privileges it is one.
    const bool readable = access(At("secret.pem").c_str(), R_OK) == 0;
    if (listed.size() != (readable ? 2u : 1u)) {
      return 3;
    }
    // Installing a certificate that is already in the folder is fine here, as the name new.pem is
    // free; only the missing right to write stands in the way.
    const Bytes der = a.Der();
    try {
      folder->InstallCertificate(der.data(), der.size(), nullptr, u"new.pem");
      return 4;
    } catch (const Common::Error& error) {
      // Another code gives 5, while the expected one falls through to the 0 at the end.
      if (error.GetCode() != ErrorBadLocation) {
        return 5;
      }
    }
    return 0;
  });
  // Put back before the result is checked, so it also happens when the child failed.
  ASSERT_EQ(chmod(Root.c_str(), 0755), 0);
  EXPECT_EQ(result, 0);
  // Neither new.pem nor a temporary file may have been made.
  EXPECT_EQ(Names(Root), (std::set<std::string>{"a.pem", "secret.pem"}));
}

// Adds nothing of its own; each test starts from a newly written tree, so removals in one do not
// reach another.
class UninstallContract : public ListingContract {};

TEST_F(UninstallContract, RemovesEveryFileThatHoldsTheCertificate) {
  // A decoy whose name is the part of "a#b.pem" before its "#".
  const TestCertificate decoy = Make("decoy");
  Testing::WriteTextFile(At("a"), decoy.CertificatePem());
  const std::unique_ptr<CertificateFolder> folder = Open(Root + "/");

  const std::vector<uint8_t> thumbD = D.Thumbprint();
  // One store serves all the removals below, so each call has to work on the tree as it is by
  // then.
  folder->UninstallCertificate(thumbD.data(), thumbD.size());
  EXPECT_FALSE(Names(At("sub/deeper")).count("cd.pem")) << "C goes with D";
  EXPECT_TRUE(Names(At("sub")).count("b.pem"));

  const std::vector<uint8_t> thumbF = F.Thumbprint();
  folder->UninstallCertificate(thumbF.data(), thumbF.size());
  // The certificate's path holds two "#"; the file name runs up to the last one, so "a#b.pem" goes
  // and not "a".
  EXPECT_FALSE(Names(Root).count("a#b.pem"));
  EXPECT_TRUE(Names(Root).count("a")) << "the decoy stays";

  const std::vector<uint8_t> thumbB = B.Thumbprint();
  folder->UninstallCertificate(thumbB.data(), thumbB.size());
  EXPECT_FALSE(Names(At("sub")).count("b.pem"));

  // Outside the tree nothing is touched, linked or not.
  const std::vector<uint8_t> thumbE = E.Thumbprint();
  // E can be reached just by way of "linked". Its thumbprint is valid but not found in the tree,
  // so the call does nothing.
  folder->UninstallCertificate(thumbE.data(), thumbE.size());
  EXPECT_TRUE(Names(Outside.Path()).count("e.pem"));
  // A's file and the ones without certificates remain, as does the link itself; "sub" stays though
  // it lost its files.
  EXPECT_EQ(Names(Root),
            (std::set<std::string>{"a", "a.pem", "notes.txt", "empty.pem", "garbage.bin", "sub",
                                   "linked"}));
}

TEST_F(UninstallContract, EmptyUnknownOrMisSizedThumbprintsRemoveNothing) {
  const std::set<std::string> before = Names(Root);
  const std::unique_ptr<CertificateFolder> folder = Open(Root + "/");
  Testing::AssertionLog assertions;
  folder->UninstallCertificate(nullptr, 0);
  EXPECT_TRUE(assertions.Take().empty());
  // A thumbprint of full length that no certificate here has. It raises no assertion, so not being
  // found is an ordinary outcome.
  const std::vector<uint8_t> unknown(20, 0xAB);
  folder->UninstallCertificate(unknown.data(), unknown.size());
  EXPECT_TRUE(assertions.Take().empty());

  const std::vector<uint8_t> thumbA = A.Thumbprint();
  // One byte short. This must be reported and must not match A by the bytes that are there.
  const std::vector<uint8_t> cut(thumbA.begin(), thumbA.end() - 1);
  folder->UninstallCertificate(cut.data(), cut.size());
  const std::vector<std::string> reported = assertions.Take();
  EXPECT_FALSE(reported.empty());
  // The assertion may be raised more than once, but each report has to be this one.
  for (const std::string& expression : reported) {
    EXPECT_EQ(expression, "certHash.size() == hashSize");
  }
  EXPECT_EQ(Names(Root), before);
  EXPECT_EQ(Names(At("sub")), (std::set<std::string>{"b.pem", "deeper"}));
  EXPECT_EQ(Names(At("sub/deeper")), (std::set<std::string>{"cd.pem"}));
}

TEST_F(UninstallContract, AStoreOnOneFileRemovesOnlyWhatItNames) {
  const std::vector<uint8_t> thumbA = A.Thumbprint();
  // A lies in a.pem, outside what this store names, so its file must stay even though the
  // directory above holds it.
  Open(At("sub/b.pem"))->UninstallCertificate(thumbA.data(), thumbA.size());
  EXPECT_TRUE(Names(Root).count("a.pem"));
  const std::vector<uint8_t> thumbB = B.Thumbprint();
  // The same kind of store does remove the file it names, so the call before did nothing because
  // of the thumbprint and not because of the store.
  Open(At("sub/b.pem"))->UninstallCertificate(thumbB.data(), thumbB.size());
  EXPECT_FALSE(Names(At("sub")).count("b.pem"));
}

}  // namespace
}  // namespace Network
