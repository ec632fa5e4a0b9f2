#include "network/ssl/ssl_error.h"

#include <openssl/err.h>

#include <array>
#include <string>
#include <vector>

#include "common/error_node_builder.h"
#include "common/trace.h"
#include "network/ssl/error_codes.h"

namespace Network {
namespace {

constexpr Common::ErrorParam ServerNameParams[] = {
    {"ServerName", Common::ErrorParamType::Narrow},
};
using ServerNameErrorKind = Common::NamedParamKind<ServerNameParams>;

constexpr Common::ErrorParam SslErrorParams[] = {
    {"SSLErrorCode", Common::ErrorParamType::Number},
    {"ErrorString", Common::ErrorParamType::Narrow},
    {"File", Common::ErrorParamType::Narrow},
    {"Line", Common::ErrorParamType::Number},
    {"Data", Common::ErrorParamType::Narrow},
};
using SslErrorParamKind = Common::NamedParamKind<SslErrorParams>;

// OpenSSL's reason strings are narrow; each byte becomes one unit.
void GetNarrowText(const Common::ErrorNode* node, String& text) {
  text.clear();
  const auto* narrow = static_cast<const char*>(node->Resolve(node->Text));
  for (; narrow && *narrow; ++narrow) {
    text += static_cast<char16_t>(static_cast<unsigned char>(*narrow));
  }
}

// The parameters of the named-parameter kind over a narrow text.
constexpr Common::ErrorNodeKind SslErrorKind = {
    Common::StockKind::Destroy,
    Common::StockKind::Clone,
    GetNarrowText,
    SslErrorParamKind::Kind.GetNumber,
    SslErrorParamKind::Kind.GetAnsi,
    SslErrorParamKind::Kind.GetWide,
    SslErrorParamKind::Kind.GetParamNames,
};

// ERR_error_string_n's buffers: one entry of RaiseSslError, one line of
// GetSslErrors.
constexpr size_t EntryStringSize = 256;
constexpr size_t LineStringSize = 120;

Common::Error TakeQueueEntry(unsigned long code, const char* file, int line, const char* data,
                             int flags, const Common::ErrorLocation& location) {
  std::array<char, EntryStringSize> errorString;
  ERR_error_string_n(code, errorString.data(), errorString.size());
  const char* textData = (flags & ERR_TXT_STRING) && data ? data : "";
  const std::array<Common::NodeField, std::size(SslErrorParams)> fields = {
      Common::NodeField::Number(code),     Common::NodeField::Narrow(errorString.data()),
      Common::NodeField::Narrow(file),     Common::NodeField::Number(static_cast<uint64_t>(line)),
      Common::NodeField::Narrow(textData),
  };
  return Common::Error::Adopt(
      Common::BuildNode(ErrorSsl, &SslErrorKind, location,
                        Common::NodeField::Narrow(ERR_reason_error_string(code)), fields));
}

}  // namespace

Common::Error MakeServerNameError(const char16_t* text, const char* serverName,
                                  Common::ErrorLocation location) {
  return ServerNameErrorKind::Build(ErrorSslServerName, location, text, serverName);
}

Common::Error RaiseSslError(Common::Error error) {
  const Common::ErrorLocation location = TALVERN_LOCATION;
  // The queue holds a handful of entries per thread; building each node as
  // it is taken keeps its strings valid (the next take may free them).
  std::vector<Common::Error> entries;
  const char* file = nullptr;
  int line = 0;
  const char* data = nullptr;
  int flags = 0;
  for (unsigned long code; (code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) != 0;) {
    try {
      entries.push_back(TakeQueueEntry(code, file, line, data, flags, location));
    } catch (const std::bad_alloc&) {
      // The entries already taken still travel; the rest of the queue goes.
      ERR_clear_error();
      break;
    }
  }
  // Earliest first: the given error, then each entry as the reason of the one
  // before it.
  Common::Error reasons;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    entry->SetReason(reasons);
    reasons = *entry;
  }
  // An empty error simply becomes the chain.
  error.SetReason(reasons);
  TraceError(1, error);
  return error;
}

Common::Error GetSslErrors(const char* prefix) {
  unsigned long code = ERR_get_error();
  if (code == 0) {
    return Common::NoError;
  }
  std::string text;
  try {
    text = prefix ? prefix : "";
    text += ": \n";
    std::array<char, LineStringSize> line;
    for (; code != 0; code = ERR_get_error()) {
      ERR_error_string_n(code, line.data(), line.size());
      text += line.data();
      text += '\n';
    }
  } catch (const std::bad_alloc&) {
    ERR_clear_error();
    return Common::Error(ErrorSsl, TALVERN_LOCATION);
  }
  return Common::Error(ErrorSsl, text.c_str(), TALVERN_LOCATION);
}

}  // namespace Network
