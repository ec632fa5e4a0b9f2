/*
 * Checks how a URI text is split into scheme, authority, path, query and fragment, and what
 * happens to the text when the fragment is dropped. A table drives the splitting test, where
 * CreateUri parses each text and the getters are compared with the expected parts. Separate tests
 * cover rejected texts, RemoveFragment, Clone and MakeFileUri. Several of them read ToString back
 * through CreateUri, so the stored text and the stored parts must stay in step.
 */
#include "network/ssl/uri.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "network/ssl/error_codes.h"

namespace Network {
namespace {

// One row of the table: the input and the five parts expected from it. Text also serves as the
// expected ToString result, so a row cannot describe a text that gets normalized.
struct UriCase {
  const char16_t* Text;
  const char16_t* Scheme;
  const char16_t* Authority;
  const char16_t* Path;
  const char16_t* Query;
  const char16_t* Fragment;
};

class UriParsing : public ::testing::TestWithParam<UriCase> {};

TEST_P(UriParsing, SplitsIntoParts) {
  const UriCase& c = GetParam();
  const std::unique_ptr<Uri> uri = CreateUri(c.Text);
  EXPECT_EQ(uri->GetScheme(), c.Scheme);
  EXPECT_EQ(uri->GetAuthority(), c.Authority);
  EXPECT_EQ(uri->GetPath(), c.Path);
  EXPECT_EQ(uri->GetQuery(), c.Query);
  EXPECT_EQ(uri->GetFragment(), c.Fragment);
  EXPECT_EQ(uri->ToString(), c.Text);
}

INSTANTIATE_TEST_SUITE_P(Texts, UriParsing,
                         ::testing::Values(
                             // No scheme: the whole text is a file path, whatever it holds.
                             UriCase{u"dir/file.pem", u"file", u"", u"dir/file.pem", u"", u""},
                             UriCase{u"/etc/x", u"file", u"", u"/etc/x", u"", u""},
                             UriCase{u"/a?b#c", u"file", u"", u"/a?b#c", u"", u""},
                             UriCase{u"", u"file", u"", u"", u"", u""},
                             // A drive letter is not a scheme.
                             UriCase{u"C:/dir/file", u"file", u"", u"C:/dir/file", u"", u""},
                             // Three slashes: an absolute path.
                             UriCase{u"file:///etc/x", u"file", u"", u"/etc/x", u"", u""},
                             UriCase{u"file:///etc/x?q#f", u"file", u"", u"/etc/x", u"q", u"f"},
                             UriCase{u"file:////etc/x", u"file", u"", u"//etc/x", u"", u""},
                             UriCase{u"file:///", u"file", u"", u"/", u"", u""},
                             UriCase{u"xy://host", u"xy", u"host", u"", u"", u""},
                             UriCase{u"xy://host/a/b", u"xy", u"host", u"/a/b", u"", u""},
                             UriCase{u"xy://", u"xy", u"", u"", u"", u""},
                             UriCase{u"://h/p", u"", u"h", u"/p", u"", u""},
                             // A "#" before the "?" stays in the path.
                             UriCase{u"xy://h/a#b?c", u"xy", u"h", u"/a#b", u"c", u""},
                             UriCase{u"xy://h/a#b?c#d", u"xy", u"h", u"/a#b", u"c", u"d"},
                             UriCase{u"xy://h/a?#", u"xy", u"h", u"/a", u"", u""},
                             UriCase{u"xy://h/a#f#g", u"xy", u"h", u"/a", u"", u"f#g"},
                             // No decoding, no case change.
                             // A one-letter scheme is a drive letter.
                             UriCase{u"x://host", u"file", u"", u"x://host", u"", u""},
                             UriCase{u"FILE:///A%20B", u"FILE", u"", u"/A%20B", u"", u""},
                             UriCase{u"file:///d\u00e9j\u00e0/\u4e2d", u"file", u"",
                                     u"/d\u00e9j\u00e0/\u4e2d", u"", u""}));

TEST(Uri, SchemeNotFollowedByTwoSlashesThrowsWithTheTextAsMessage) {
  // Each ":" here stands beyond the second character, so the drive letter rule does not apply and
  // "//" must follow. One slash, no slash, the end of the text and backslashes all fail.
  for (const char16_t* text : {u"ab:c", u"ab:/c", u"http:", u"ab:\\\\c"}) {
    try {
      CreateUri(text);
      // Reached only when CreateUri returns; the loop then goes on with the next text.
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), ErrorBadLocation);
      EXPECT_EQ(error.GetText(), text);
    }
  }
}

TEST(Uri, RemoveFragmentCutsTheTextBeforeTheFragment) {
  std::unique_ptr<Uri> uri = CreateUri(u"file:///etc/x?q#f");
  uri->RemoveFragment();
  EXPECT_EQ(uri->GetFragment(), u"");
  EXPECT_EQ(uri->ToString(), u"file:///etc/x?q");
  EXPECT_EQ(uri->GetPath(), u"/etc/x");
  EXPECT_EQ(uri->GetQuery(), u"q");

  // The "#" of the path stays: the text still names the same path and query.
  uri = CreateUri(u"xy://h/a#b?c#d");
  uri->RemoveFragment();
  EXPECT_EQ(uri->ToString(), u"xy://h/a#b?c");
  EXPECT_EQ(CreateUri(uri->ToString().c_str())->GetPath(), u"/a#b");

  // Without a fragment the call must leave the text alone.
  uri = CreateUri(u"xy://h/a");
  uri->RemoveFragment();
  EXPECT_EQ(uri->ToString(), u"xy://h/a");
}

TEST(Uri, CloneIsIndependent) {
  const std::unique_ptr<Uri> original = CreateUri(u"file:///d/c.pem#ABC");
  const std::unique_ptr<Uri> copy = original->Clone();
  // Changing the copy must not reach the original, so the two may not share text or parts that
  // RemoveFragment alters.
  copy->RemoveFragment();
  EXPECT_EQ(copy->ToString(), u"file:///d/c.pem");
  EXPECT_EQ(original->GetFragment(), u"ABC");
  EXPECT_EQ(original->ToString(), u"file:///d/c.pem#ABC");
}

TEST(Uri, MadeFileUriKeepsMarksOfTheFileName) {
  // The path is handed over whole rather than parsed. CreateUri would split the resulting text
  // differently, into path "/d/a#b", query ".pem" and fragment "F00", so this URI is not read back
  // from its text.
  const std::unique_ptr<Uri> uri = MakeFileUri(u"/d/a#b?.pem", u"F00");
  EXPECT_EQ(uri->GetScheme(), u"file");
  EXPECT_EQ(uri->GetPath(), u"/d/a#b?.pem");
  EXPECT_EQ(uri->GetQuery(), u"");
  EXPECT_EQ(uri->GetFragment(), u"F00");
  EXPECT_EQ(uri->ToString(), u"file:///d/a#b?.pem#F00");
  uri->RemoveFragment();
  EXPECT_EQ(uri->ToString(), u"file:///d/a#b?.pem");
  EXPECT_EQ(uri->GetPath(), u"/d/a#b?.pem");

  // With the fragment argument left out, no "#" is appended. This path holds no marks either, so
  // its text can be parsed back to the same path.
  const std::unique_ptr<Uri> plain = MakeFileUri(u"/d/c.pem");
  EXPECT_EQ(plain->ToString(), u"file:///d/c.pem");
  const std::unique_ptr<Uri> reread = CreateUri(plain->ToString().c_str());
  EXPECT_EQ(reread->GetPath(), u"/d/c.pem");
}

}  // namespace
}  // namespace Network
