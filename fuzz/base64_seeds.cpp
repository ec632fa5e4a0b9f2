// Seeds of the Base64 target: encodings of a few byte strings, with and
// without padding and white space, as UTF-16LE units.
#include <cstdint>
#include <string>
#include <vector>

#include "common/base64.h"
#include "fuzz/seed_writer.h"

namespace {

std::u16string Encoded(const std::string& plain) {
  std::u16string text(Common::Base64EncodedLength(plain.size()), u'\0');
  const auto* begin = reinterpret_cast<const uint8_t*>(plain.data());
  Common::Base64Encode(text.data(), begin, begin + plain.size(),
                       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  return FuzzSeeds::Main(argc, argv, [](FuzzSeeds::SeedWriter& seeds) {
    bool written = true;
    for (const char* plain : {"", "a", "ab", "abc", "any carnal pleasure."}) {
      written &= seeds.Write(FuzzSeeds::Utf16LeUnits(Encoded(plain)));
    }
    written &= seeds.Write(FuzzSeeds::Utf16LeUnits(u"YW Jj\r\nZGVm\tZw=="));
    return written;
  });
}
