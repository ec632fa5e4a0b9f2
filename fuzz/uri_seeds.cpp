// Seeds of the URI target: the forms of certificate locations, as
// UTF-16LE units, among them the texts of "file" URIs the library makes.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/seed_writer.h"
#include "network/ssl/uri.h"

namespace {

std::vector<uint8_t> Units(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  FuzzSeeds::SeedWriter seeds(argv[1]);
  bool written = true;
  for (const char16_t* text :
       {u"/etc/certs/x.pem", u"dir/x.pem", u"C:/dir/x", u"file:///etc/x?q#f", u"x://host/a/b",
        u"x://host", u"file:////abs/path#frag", u"s://h/a#b?c", u"ab:c", u"", u"\u00e9://h\u4e2d/p?\u00fc"}) {
    written &= seeds.Write(Units(text));
  }
  written &= seeds.Write(Units(Network::MakeFileUri(u"/store/cert.pem", u"0A1B")->ToString()));
  return written ? 0 : 1;
}
