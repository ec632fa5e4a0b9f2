// Seeds of the URI target: the forms of certificate locations, as
// UTF-16LE units, among them the text of a "file" URI the library makes.
#include "fuzz/seed_writer.h"
#include "network/ssl/uri.h"

int main(int argc, char** argv) {
  return FuzzSeeds::Main(argc, argv, [](FuzzSeeds::SeedWriter& seeds) {
    bool written = true;
    for (const char16_t* text :
         {u"/etc/certs/x.pem", u"dir/x.pem", u"C:/dir/x", u"file:///etc/x?q#f", u"x://host/a/b",
          u"x://host", u"file:////abs/path#frag", u"s://h/a#b?c", u"ab:c", u"",
          u"\u00e9://h\u4e2d/p?\u00fc"}) {
      written &= seeds.Write(FuzzSeeds::Utf16LeUnits(text));
    }
    written &= seeds.Write(
        FuzzSeeds::Utf16LeUnits(Network::MakeFileUri(u"/store/cert.pem", u"0A1B")->ToString()));
    return written;
  });
}
