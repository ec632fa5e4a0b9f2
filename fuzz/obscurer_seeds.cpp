// Seeds of the obscurer target: texts obscured by the process's obscurer
// (empty, ASCII, beyond Latin-1, U+0000 and a lone surrogate, one long),
// each as the UTF-16LE units of its Base64 characters; one with white
// space between them and one with units above 0xFF standing for them.
#include <string>
#include <vector>

#include "fuzz/seed_writer.h"
#include "serialize/obscurer.h"

namespace {

bool WriteSeeds(FuzzSeeds::SeedWriter& seeds) {
  const std::u16string texts[] = {
      u"",
      u"a",
      u"password",
      u"\u00E9t\u00E9 \u4E2D\u6587 \U0001F600",
      std::u16string(u"nul\0inside", 10) + u'\xD800',
      std::u16string(300, u'x'),
  };
  bool written = true;
  for (const std::u16string& text : texts) {
    written &=
        seeds.Write(FuzzSeeds::Utf16LeUnits(Serialization::ObscureWithCurrentObscurer(text)));
  }
  std::u16string spaced = Serialization::ObscureWithCurrentObscurer(u"spaced");
  spaced.insert(8, u"\r\n");
  spaced.insert(4, u" \t");
  written &= seeds.Write(FuzzSeeds::Utf16LeUnits(spaced));
  std::u16string widened = Serialization::ObscureWithCurrentObscurer(u"widened");
  for (char16_t& unit : widened) {
    unit = static_cast<char16_t>(unit | 0x4100);
  }
  written &= seeds.Write(FuzzSeeds::Utf16LeUnits(widened));
  return written;
}

}  // namespace

int main(int argc, char** argv) { return FuzzSeeds::Main(argc, argv, WriteSeeds); }
