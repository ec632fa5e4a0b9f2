// Seeds of the registry value target: a type byte (the index of the type
// name) and the element's text as UTF-16LE units. Values of every type
// written by the registry's own writer, and texts as people write them by
// hand: unquoted, with leading white space, with one quotation mark, and a
// type tag in lower case between spaces.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/registry/registry_value.h"
#include "fuzz/seed_writer.h"
#include "value_text.h"

namespace {

// The index of each type name is the alternative's index; the target puts
// the same names in the same order.
std::vector<uint8_t> Seed(size_t typeIndex, const String& text) {
  std::vector<uint8_t> seed{static_cast<uint8_t>(typeIndex)};
  const std::vector<uint8_t> units = FuzzSeeds::Utf16LeUnits(text);
  seed.insert(seed.end(), units.begin(), units.end());
  return seed;
}

bool WriteSeeds(FuzzSeeds::SeedWriter& seeds) {
  const RegistryValue values[] = {
      String(u"plain \"quoted\" text"),
      std::vector<String>{u"a", u"b", u"\u00E9t\u00E9"},
      uint32_t{8765},
      uint64_t{18446744073709551615u},
      std::vector<uint8_t>{0, 1, 2, 0xFE, 0xFF},
      Common::TypedBinaryValue{0x1F, {}},
      Common::TypedBinaryValue{0xDEADBEEF, {1, 2, 3, 4}},
  };
  bool written = true;
  for (const RegistryValue& value : values) {
    String typeName;
    String text;
    Common::Registry::FormatRegistryValue(value, typeName, text);
    written &= seeds.Write(Seed(value.index(), text));
  }
  const std::pair<size_t, String> byHand[] = {
      {2, u" 12"},
      {3, u"\t4294967296"},
      {0, u"one \" mark"},
      {1, u"first\nsecond\n"},
      {5, u"\" 00001f ;AAEC\""},
      {4, u"AA\r\nEC"},
  };
  for (const auto& [typeIndex, text] : byHand) {
    written &= seeds.Write(Seed(typeIndex, text));
  }
  return written;
}

}  // namespace

int main(int argc, char** argv) { return FuzzSeeds::Main(argc, argv, WriteSeeds); }
