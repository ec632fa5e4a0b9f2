// The errors of failed system calls: the errno table, the paths they name,
// and the errno as reason.
#include "file/posix_file_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "common/error.h"
#include "file/error_codes.h"

namespace {

// Checks how MakePosixFileError chooses between the errno and the caller's code, which parameters
// the error carries, and where the errno ends up. errno is a hidden input of that call, so the
// tests set it beforehand and then look into the returned error's node through the small helpers.
// A table covers mapped errnos, lock failures and unmapped errnos; the other tests cover paths,
// the location and a code of 0.
constexpr char16_t CallersText[] = u"the caller's text";

// Null when the error has no parameter of that name, which the tests use to show that a name is
// absent.
const char* Ansi(const Common::Error& error, const char* name) {
  return error.GetNode()->Kind->GetAnsi(error.GetNode(), name);
}

std::string ParamNames(const Common::Error& error) {
  return error.GetNode()->Kind->GetParamNames(error.GetNode());
}

// The errno must sit one level down, in a reason of its own with nothing beneath it. A failed
// ASSERT leaves only this helper; the calling test goes on.
void ExpectErrnoReason(const Common::Error& error, int errnoValue) {
  const Common::Error reason = error.GetReason();
  ASSERT_EQ(reason.GetCode(), Common::ErrnoErrorCode);
  EXPECT_EQ(reason.GetNode()->Kind->GetNumber(reason.GetNode(), "code"),
            static_cast<uint64_t>(errnoValue));
  EXPECT_TRUE(reason.GetReason().IsEmpty());
}

TEST(MakePosixFileError, TheErrnoPicksTheCodeAndText) {
  struct Case {
    int Errno;
    uint32_t CallersCode;
    // The expected codes are spelled as numbers in the rows, so a changed constant fails the test
    // instead of changing both sides together.
    uint32_t Code;
    const char16_t* Text;
  };
  const Case cases[] = {
      {EPERM, FileErrorOpen, 0x40014, u"Access to the file is denied."},
      {EACCES, FileErrorOpen, 0x40014, u"Access to the file is denied."},
      {ETXTBSY, FileErrorWrite, 0x40014, u"Access to the file is denied."},
      {ENOENT, FileErrorOpen, 0x40011, u"The specified file does not exist."},
      {ENOMEM, FileErrorRead, 0x40006, u"Not enough memory to complete the operation."},
      {EBUSY, FileErrorOpen, 0x4000B, u"The drive is not ready."},
      {ENODEV, FileErrorOpen, 0x4000B, u"The drive is not ready."},
      {ENOMEDIUM, FileErrorOpen, 0x4000B, u"The drive is not ready."},
      {EEXIST, FileErrorCreate, 0x40013, u"The file (folder) already exists."},
      {ENOSPC, FileErrorWrite, 0x40004, u"The disk is full."},
      {EROFS, FileErrorWrite, 0x4000C, u"The file is read-only."},
      {EOPNOTSUPP, FileErrorWrite, 0x4000E, u"The operation is not supported."},
      // A mapped errno wins over a caller's code of 0 too.
      {ENOENT, 0, 0x40011, u"The specified file does not exist."},
      // A lock conflict says so: the lock's code stays for the access errors.
      {EACCES, FileErrorLockFailed, 0x40017, CallersText},
      {EPERM, FileErrorLockFailed, 0x40017, CallersText},
      {ETXTBSY, FileErrorLockFailed, 0x40017, CallersText},
      {ENOENT, FileErrorLockFailed, 0x40011, u"The specified file does not exist."},
      // Unmapped: the caller's code and text.
      {EAGAIN, FileErrorLockFailed, 0x40017, CallersText},
      {EINVAL, FileErrorWrite, 0x40003, CallersText},
      {EIO, FileErrorRead, 0x40001, CallersText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "errno " << c.Errno << ", caller's code " << std::hex << c.CallersCode);
    // Set after the trace message is built, because building it could change errno.
    errno = c.Errno;
    const Common::Error error =
        MakePosixFileError(c.CallersCode, CallersText, nullptr, nullptr, TALVERN_LOCATION);
    ASSERT_EQ(error.GetCode(), c.Code);
    EXPECT_EQ(error.GetText(), std::u16string(c.Text));
    EXPECT_EQ(ParamNames(error), "$module");
    ExpectErrnoReason(error, c.Errno);
    // Compares addresses, not characters: it picks the rows where the errno replaced the caller's
    // text.
    if (c.Text != CallersText) {
      // The catalog's own text, referenced.
      EXPECT_EQ(error.GetNode()->Resolve(error.GetNode()->Text),
                static_cast<const void*>(FileErrorText(c.Code)));
    }
  }
}

TEST(MakePosixFileError, NamesTheFilesItIsGiven) {
  std::string first = "/some/dir/first";
  std::string second = "user.attribute";
  errno = ENOENT;
  const Common::Error one =
      MakePosixFileError(FileErrorOpen, nullptr, first.c_str(), nullptr, TALVERN_LOCATION);
  // Set again for the second call, as the first may have changed errno. EIO is not in the table,
  // so FileErrorRead stays.
  errno = EIO;
  const Common::Error two = MakePosixFileError(FileErrorRead, FileErrorText(FileErrorRead),
                                               first.c_str(), second.c_str(), TALVERN_LOCATION);
  // The paths are copied into the nodes.
  first.assign(first.size(), 'x');
  // Overwriting at the same length reuses each string's buffer, so a node that merely pointed into
  // it would now show x's.
  second.assign(second.size(), 'x');

  EXPECT_EQ(one.GetCode(), FileErrorDoesNotExist);
  // One path is named "path", two are named "path1" and "path2"; the names are not mixed.
  EXPECT_EQ(ParamNames(one), "path,$module");
  EXPECT_STREQ(Ansi(one, "path"), "/some/dir/first");
  EXPECT_EQ(Ansi(one, "path1"), nullptr);
  EXPECT_STREQ(Ansi(one, "$module"), Common::StockKind::ModuleIdentity());
  ExpectErrnoReason(one, ENOENT);

  EXPECT_EQ(two.GetCode(), FileErrorRead);
  EXPECT_EQ(two.GetText(), u"Error occurred while reading the file.");
  EXPECT_EQ(ParamNames(two), "path1,path2,$module");
  EXPECT_STREQ(Ansi(two, "path1"), "/some/dir/first");
  EXPECT_STREQ(Ansi(two, "path2"), "user.attribute");
  EXPECT_EQ(Ansi(two, "path"), nullptr);
  ExpectErrnoReason(two, EIO);

  // A copy of a node with paths is a copy of its block.
  const Common::Error copy = two;
  Common::Error changed = two;
  // Changing one handle must not reach the others: the copy still has its EIO reason below, while
  // the changed error keeps its paths.
  changed.SetReason(Common::NoError);
  EXPECT_STREQ(Ansi(changed, "path2"), "user.attribute");
  ExpectErrnoReason(copy, EIO);
}

TEST(MakePosixFileError, KeepsTheCallersLocation) {
  errno = EACCES;
  const Common::ErrorLocation here = TALVERN_LOCATION;
  const Common::Error error = MakePosixFileError(FileErrorOpen, nullptr, "/p", nullptr, here);
  EXPECT_EQ(error.GetNode()->LocationId, here.Id);
  EXPECT_EQ(error.GetNode()->Line, here.Line);
  EXPECT_STREQ(error.GetNode()->Function, here.Function);
}

// EINVAL has no table entry and the caller gives no code, so there is no file error to hold the
// errno as a reason: the errno error itself is on top.
TEST(MakePosixFileError, AnUnmappedErrnoWithCodeZeroIsTheErrnoErrorAlone) {
  errno = EINVAL;
  const Common::Error error =
      MakePosixFileError(0, CallersText, "/a/path", nullptr, TALVERN_LOCATION);
  ASSERT_EQ(error.GetCode(), Common::ErrnoErrorCode);
  EXPECT_EQ(error.GetNode()->Kind->GetNumber(error.GetNode(), "code"),
            static_cast<uint64_t>(EINVAL));
  EXPECT_TRUE(error.GetReason().IsEmpty());
}

}  // namespace
