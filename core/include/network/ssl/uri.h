#pragma once

// Names of certificate locations: a trusted folder, the folder of a
// certificate store, the file (and the certificate in it) a certificate was
// loaded from.
//
// A text is split into scheme, authority, path, query and fragment by a few
// rules of its own; nothing is decoded and no case is changed. A text
// without a scheme is a file path, so a plain path and a "file" URI serve
// alike:
//
//   "/etc/x", "dir/x.pem", "C:/dir/x"   scheme "file", the whole text as path
//   "file:///etc/x?q#f"                 path "/etc/x", query "q", fragment "f"
//   "x://host/a/b"                      authority "host", path "/a/b"
//   "x://host"                          authority "host", empty path
//
// The path keeps the "/" that ends the authority, so the path of a "file"
// URI with an empty authority is absolute, as it is everywhere else.
//
// A Uri is a value used by one thread at a time. The order of the virtual
// operations is part of the contract.

#include <memory>

#include "common/text.h"

namespace Network {

class Uri {
 public:
  virtual const String& GetScheme() const = 0;
  virtual const String& GetAuthority() const = 0;
  virtual const String& GetPath() const = 0;
  virtual const String& GetQuery() const = 0;
  virtual const String& GetFragment() const = 0;
  // The text the URI was made from (without the fragment once it is removed).
  virtual String ToString() const = 0;
  // Drops the fragment and cuts the full text before its first "#".
  virtual void RemoveFragment() = 0;
  virtual std::unique_ptr<Uri> Clone() const = 0;
  virtual ~Uri() = default;
};

// Parses the zero-terminated text, which must not be null. Throws
// Common::Error 0x30406, whose text is the input, when a scheme is not
// followed by "//". Nothing else is refused: empty parts are accepted.
std::unique_ptr<Uri> CreateUri(const char16_t* text);

// A "file" URI over path and fragment as they stand, made without parsing,
// so a "#" or "?" in a file name stays in the path. Its text is "file://"
// and the path (then "#" and the fragment when there is one); it reads back
// as the same URI only when the path holds neither "#" nor "?".
std::unique_ptr<Uri> MakeFileUri(const String& path, const String& fragment = {});

}  // namespace Network
