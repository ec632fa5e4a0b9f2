#include "network/ssl/uri.h"

#include "common/assert.h"
#include "common/error.h"
#include "network/ssl/error_codes.h"

namespace Network {
namespace {

class UriImpl : public Uri {
 public:
  explicit UriImpl(const char16_t* text);
  UriImpl(const String& path, const String& fragment);

  const String& GetScheme() const override { return Scheme; }
  const String& GetAuthority() const override { return Authority; }
  const String& GetPath() const override { return PathPart; }
  const String& GetQuery() const override { return Query; }
  const String& GetFragment() const override { return Fragment; }
  String ToString() const override { return Text; }
  void RemoveFragment() override;
  std::unique_ptr<Uri> Clone() const override { return std::make_unique<UriImpl>(*this); }

 private:
  String Scheme;
  String Authority;
  String PathPart;
  String Query;
  String Fragment;
  String Text;
};

UriImpl::UriImpl(const char16_t* text) : Text(text) {
  const size_t colon = Text.find(u':');
  // No scheme, or a drive letter: a plain path.
  if (colon == String::npos || colon == 1) {
    Scheme = u"file";
    PathPart = Text;
    return;
  }
  if (Text.compare(colon + 1, 2, u"//") != 0) {
    throw Common::Error(ErrorBadLocation, Text.c_str(), TALVERN_LOCATION);
  }
  Scheme = Text.substr(0, colon);
  const size_t rest = colon + 3;
  const size_t pathStart = Text.find(u'/', rest);
  if (pathStart == String::npos) {
    Authority = Text.substr(rest);
    return;
  }
  Authority = Text.substr(rest, pathStart - rest);
  // The path keeps the "/" that ends the authority: "file:///etc/x" names
  // "/etc/x", never a path relative to the working directory.
  size_t fragmentMark;
  const size_t queryMark = Text.find(u'?', pathStart);
  if (queryMark != String::npos) {
    PathPart = Text.substr(pathStart, queryMark - pathStart);
    fragmentMark = Text.find(u'#', queryMark + 1);
    Query = Text.substr(queryMark + 1,
                        fragmentMark == String::npos ? String::npos : fragmentMark - queryMark - 1);
  } else {
    fragmentMark = Text.find(u'#', pathStart);
    PathPart = Text.substr(pathStart,
                           fragmentMark == String::npos ? String::npos : fragmentMark - pathStart);
  }
  if (fragmentMark != String::npos) {
    Fragment = Text.substr(fragmentMark + 1);
  }
}

UriImpl::UriImpl(const String& path, const String& fragment)
    : Scheme(u"file"), PathPart(path), Fragment(fragment), Text(u"file://" + path) {
  if (!Fragment.empty()) {
    Text += u'#';
    Text += Fragment;
  }
}

void UriImpl::RemoveFragment() {
  if (Fragment.empty()) {
    return;
  }
  // The fragment is always the tail of the text after its own "#"; cutting
  // there, not at the first "#", keeps a "#" that belongs to the path or the
  // query ("x://h/a#b?c#d" keeps "x://h/a#b?c").
  const size_t pos =
      Text.size() >= Fragment.size() + 1 ? Text.size() - Fragment.size() - 1 : String::npos;
  if (pos == String::npos || Text[pos] != u'#') {
    AssertFailed("pos != Network::String::npos", __FILE__, __LINE__);
    return;
  }
  Fragment.clear();
  Text.resize(pos);
}

}  // namespace

std::unique_ptr<Uri> CreateUri(const char16_t* text) { return std::make_unique<UriImpl>(text); }

std::unique_ptr<Uri> MakeFileUri(const String& path, const String& fragment) {
  return std::make_unique<UriImpl>(path, fragment);
}

}  // namespace Network
