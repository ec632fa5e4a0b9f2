// Base64 text from a packet or a setting: any UTF-16 text is decoded or
// refused, and what decodes encodes back to as many units as the text holds
// without its white space, which decode to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base64.h"
#include "common/text.h"
#include "fuzz/assertion_finding.h"
#include "fuzz/utf16_input.h"

namespace {

bool IsWhiteSpace(char16_t unit) {
  return unit == u'\t' || unit == u'\n' || unit == u'\r' || unit == u' ';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSeeds::AbortOnAssertions();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const String text = FuzzSeeds::Utf16LeText(data, size);
  std::vector<uint8_t> bytes;
  if (!Common::Base64Decode(text, bytes)) {
    return 0;
  }
  String encoded(Common::Base64EncodedLength(bytes.size()), u'\0');
  Common::Base64Encode(encoded.data(), bytes.data(), bytes.data() + bytes.size(),
                       Common::Base64Alphabet);
  size_t significant = 0;
  for (const char16_t unit : text) {
    significant += IsWhiteSpace(unit) ? 0 : 1;
  }
  std::vector<uint8_t> again;
  if (encoded.size() != significant || !Common::Base64Decode(encoded, again) || again != bytes) {
    std::abort();  // a text decoded to other bytes than it holds
  }
  return 0;
}
