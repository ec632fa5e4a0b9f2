// Uri as its callers rely on it: how a text splits, what a fragment removal
// leaves, and file URIs made from paths that hold "#" and "?".

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/error.h"
#include "common/utf_conversion.h"
#include "network/ssl/error_codes.h"
#include "network/ssl/uri.h"

namespace Network {
namespace {

std::string Narrow(const String& text) { return Utf16ToUtf8(text); }

struct SplitCase {
  const char16_t* Text;
  const char16_t* Scheme;
  const char16_t* Authority;
  const char16_t* Path;
  const char16_t* Query;
  const char16_t* Fragment;
};

TEST(UriContract, TextsSplitIntoTheirParts) {
  const SplitCase cases[] = {
      // Without ":" the whole text is a file path, "?" and "#" included.
      {u"dir/file.pem", u"file", u"", u"dir/file.pem", u"", u""},
      {u"/srv/certs/a.pem", u"file", u"", u"/srv/certs/a.pem", u"", u""},
      {u"/a?b#c", u"file", u"", u"/a?b#c", u"", u""},
      {u"#only", u"file", u"", u"#only", u"", u""},
      {u"", u"file", u"", u"", u"", u""},
      // A ":" as second character is a drive letter, so is a one-letter scheme.
      {u"C:/dir/file", u"file", u"", u"C:/dir/file", u"", u""},
      {u"a:b", u"file", u"", u"a:b", u"", u""},
      {u"x://h", u"file", u"", u"x://h", u"", u""},
      {u"x://h/p#f", u"file", u"", u"x://h/p#f", u"", u""},
      // The path keeps the "/" that ends the authority.
      {u"file:///etc/x", u"file", u"", u"/etc/x", u"", u""},
      {u"file:////etc/x", u"file", u"", u"//etc/x", u"", u""},
      {u"file:///", u"file", u"", u"/", u"", u""},
      {u"file://", u"file", u"", u"", u"", u""},
      {u"xy://host/a", u"xy", u"host", u"/a", u"", u""},
      {u"xy://host/a/b/", u"xy", u"host", u"/a/b/", u"", u""},
      // No "/" after the authority: everything is authority, "?" and "#" too.
      {u"xy://host", u"xy", u"host", u"", u"", u""},
      {u"xy://h?q", u"xy", u"h?q", u"", u"", u""},
      {u"xy://h#f", u"xy", u"h#f", u"", u"", u""},
      // Query and fragment.
      {u"file:///etc/x?q#f", u"file", u"", u"/etc/x", u"q", u"f"},
      {u"file:///etc/x?q", u"file", u"", u"/etc/x", u"q", u""},
      {u"file:///etc/x#f", u"file", u"", u"/etc/x", u"", u"f"},
      {u"file:///etc/x?", u"file", u"", u"/etc/x", u"", u""},
      {u"file:///etc/x#", u"file", u"", u"/etc/x", u"", u""},
      {u"file:///etc/x?a?b#c?d", u"file", u"", u"/etc/x", u"a?b", u"c?d"},
      // A "#" before the first "?" stays in the path.
      {u"xy://h/a#b?c", u"xy", u"h", u"/a#b", u"c", u""},
      {u"xy://h/a#b?c#d", u"xy", u"h", u"/a#b", u"c", u"d"},
      // The fragment runs to the end, later "#" included.
      {u"xy://h/a#f#g", u"xy", u"h", u"/a", u"", u"f#g"},
      // Empty scheme and empty authority are accepted.
      {u"://h/p", u"", u"h", u"/p", u"", u""},
      {u"xy:///", u"xy", u"", u"/", u"", u""},
      // Nothing is decoded, no case changes, units are compared one by one.
      {u"FILE:///A%20B", u"FILE", u"", u"/A%20B", u"", u""},
      {u"file:///d\u00e9j\u00e0/\U0001F600?\u4e2d#\u00df", u"file", u"",
       u"/d\u00e9j\u00e0/\U0001F600", u"\u4e2d", u"\u00df"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(Narrow(c.Text));
    std::unique_ptr<Uri> uri;
    ASSERT_NO_THROW(uri = CreateUri(c.Text));
    ASSERT_TRUE(uri);
    EXPECT_EQ(Narrow(uri->GetScheme()), Narrow(c.Scheme));
    EXPECT_EQ(Narrow(uri->GetAuthority()), Narrow(c.Authority));
    EXPECT_EQ(Narrow(uri->GetPath()), Narrow(c.Path));
    EXPECT_EQ(Narrow(uri->GetQuery()), Narrow(c.Query));
    EXPECT_EQ(Narrow(uri->GetFragment()), Narrow(c.Fragment));
    EXPECT_EQ(Narrow(uri->ToString()), Narrow(c.Text));
  }
}

TEST(UriContract, SchemeWithoutTwoSlashesThrowsTheInputAsText) {
  // A ":" beyond the second character starts a scheme, also inside a path.
  const char16_t* const texts[] = {u"ab:c",  u"ab:/c",     u"ab:",     u"http:",
                                   u"ab:\\\\c", u"/dir/a:b", u"ab: //c", u"file:/etc/x"};
  for (const char16_t* text : texts) {
    SCOPED_TRACE(Narrow(text));
    try {
      CreateUri(text);
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), ErrorBadLocation);
      EXPECT_EQ(Narrow(error.GetText()), Narrow(text));
      EXPECT_TRUE(error.GetReason().IsEmpty());
      ASSERT_NE(error.GetNode()->File, nullptr);
      EXPECT_NE(error.GetNode()->Line, 0u);
    }
  }
}

struct RemovalCase {
  const char16_t* Text;
  const char16_t* After;
};

TEST(UriContract, RemoveFragmentCutsBeforeTheFragmentsOwnHash) {
  const RemovalCase cases[] = {
      {u"file:///etc/x?q#f", u"file:///etc/x?q"},
      {u"file:///etc/x#f", u"file:///etc/x"},
      // The "#" in the path stays; only the fragment's own goes.
      {u"xy://h/a#b?c#d", u"xy://h/a#b?c"},
      {u"xy://h/a#f#g", u"xy://h/a"},
      // No fragment: nothing changes, an empty one behind "#" included.
      {u"file:///etc/x", u"file:///etc/x"},
      {u"file:///etc/x#", u"file:///etc/x#"},
      {u"xy://h/a?#", u"xy://h/a?#"},
      {u"/a?b#c", u"/a?b#c"},
      {u"xy://h#f", u"xy://h#f"},
  };
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(Narrow(c.Text));
    std::unique_ptr<Uri> uri = CreateUri(c.Text);
    const String scheme = uri->GetScheme();
    const String authority = uri->GetAuthority();
    const String path = uri->GetPath();
    const String query = uri->GetQuery();
    uri->RemoveFragment();
    EXPECT_EQ(Narrow(uri->ToString()), Narrow(c.After));
    EXPECT_EQ(uri->GetFragment(), u"");
    EXPECT_EQ(uri->GetScheme(), scheme);
    EXPECT_EQ(uri->GetAuthority(), authority);
    EXPECT_EQ(uri->GetPath(), path);
    EXPECT_EQ(uri->GetQuery(), query);
    // A second removal finds nothing to remove.
    uri->RemoveFragment();
    EXPECT_EQ(Narrow(uri->ToString()), Narrow(c.After));
  }
}

TEST(UriContract, CloneIsIndependentInBothDirections) {
  std::unique_ptr<Uri> original = CreateUri(u"xy://h/a#b?c#d");
  std::unique_ptr<Uri> copy = original->Clone();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->GetScheme(), u"xy");
  EXPECT_EQ(copy->GetAuthority(), u"h");
  EXPECT_EQ(copy->GetPath(), u"/a#b");
  EXPECT_EQ(copy->GetQuery(), u"c");
  EXPECT_EQ(copy->GetFragment(), u"d");
  EXPECT_EQ(copy->ToString(), u"xy://h/a#b?c#d");

  copy->RemoveFragment();
  EXPECT_EQ(original->GetFragment(), u"d");
  EXPECT_EQ(original->ToString(), u"xy://h/a#b?c#d");

  std::unique_ptr<Uri> second = original->Clone();
  original->RemoveFragment();
  EXPECT_EQ(second->GetFragment(), u"d");
  EXPECT_EQ(second->ToString(), u"xy://h/a#b?c#d");
  // The copy outlives the original.
  original.reset();
  EXPECT_EQ(second->GetPath(), u"/a#b");
}

struct FileUriCase {
  const char16_t* Path;
  const char16_t* Fragment;
  const char16_t* Text;
};

TEST(UriContract, MakeFileUriKeepsThePathAsItStands) {
  const FileUriCase cases[] = {
      {u"/srv/a.pem", u"", u"file:///srv/a.pem"},
      {u"/srv/a.pem", u"0A1B", u"file:///srv/a.pem#0A1B"},
      {u"/srv/a#b.pem", u"", u"file:///srv/a#b.pem"},
      {u"/srv/a#b.pem", u"FF", u"file:///srv/a#b.pem#FF"},
      {u"/srv/q?x#y.pem", u"", u"file:///srv/q?x#y.pem"},
      {u"/srv/dir/", u"", u"file:///srv/dir/"},
  };
  for (const FileUriCase& c : cases) {
    SCOPED_TRACE(Narrow(c.Path) + " " + Narrow(c.Fragment));
    std::unique_ptr<Uri> uri = MakeFileUri(c.Path, c.Fragment);
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->GetScheme(), u"file");
    EXPECT_EQ(uri->GetAuthority(), u"");
    EXPECT_EQ(Narrow(uri->GetPath()), Narrow(c.Path));
    EXPECT_EQ(uri->GetQuery(), u"");
    EXPECT_EQ(Narrow(uri->GetFragment()), Narrow(c.Fragment));
    EXPECT_EQ(Narrow(uri->ToString()), Narrow(c.Text));

    // Dropping the fragment keeps every "#" of the path.
    std::unique_ptr<Uri> copy = uri->Clone();
    EXPECT_EQ(Narrow(copy->GetPath()), Narrow(c.Path));
    copy->RemoveFragment();
    EXPECT_EQ(Narrow(copy->GetPath()), Narrow(c.Path));
    EXPECT_EQ(copy->GetFragment(), u"");
    EXPECT_EQ(Narrow(copy->ToString()), "file://" + Narrow(c.Path));
    EXPECT_EQ(Narrow(uri->GetFragment()), Narrow(c.Fragment));
  }
  // A path without "#" or "?" reads back as the same URI.
  std::unique_ptr<Uri> made = MakeFileUri(u"/srv/a.pem", u"0A1B");
  std::unique_ptr<Uri> parsed = CreateUri(made->ToString().c_str());
  EXPECT_EQ(parsed->GetPath(), made->GetPath());
  EXPECT_EQ(parsed->GetFragment(), made->GetFragment());
}

}  // namespace
}  // namespace Network
