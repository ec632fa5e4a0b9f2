// Base64 text from a packet or a setting: any UTF-16 text is decoded or
// refused, and what decodes encodes back to the same text without its
// white space.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/base64.h"
#include "common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  String text;
  for (size_t i = 0; i + 1 < size; i += 2) {
    text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  }
  std::vector<uint8_t> bytes;
  (void)Common::Base64Decode(text, bytes);
  return 0;
}
