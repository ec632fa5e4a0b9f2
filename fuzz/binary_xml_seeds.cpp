// Seeds of the binary XML target: the seed trees as the binary writer
// writes them (format 1), and two format-2 streams, which no writer of
// ours makes, put together from the format's pieces.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/seed_writer.h"
#include "fuzz/xml_seed_trees.h"
#include "testing/exact_tree.h"
#include "xml/xml_writer.h"

namespace {

// A varint of the binary form: 7 bits a byte, least significant first.
std::string Varint(uint32_t value) {
  std::string bytes;
  for (; value >= 0x80; value >>= 7) {
    bytes += static_cast<char>(value | 0x80);
  }
  return bytes + static_cast<char>(value);
}

// A new name of format 2 (ids start at 1; 0 ends a list).
std::string NewName(uint32_t id, const std::string& name) {
  return Varint(id) + Varint(static_cast<uint32_t>(name.size())) + name;
}

// A format-2 text (even length mark) or narrow data (odd).
std::string Text(const std::string& utf8) { return Varint(2 * utf8.size()) + utf8; }
std::string Data(const std::string& bytes) { return Varint(2 * bytes.size() + 1) + bytes; }

const std::string Format2 = std::string("BXML\x02\x01", 6);
const std::string End(1, '\0');

}  // namespace

int main(int argc, char** argv) {
  return FuzzSeeds::Main(argc, argv, [](FuzzSeeds::SeedWriter& seeds) {
    bool written = true;
    for (const auto& tree : FuzzSeeds::XmlSeedTrees()) {
      written &= seeds.Write(XmlTesting::SaveToMemory(tree.get(), XmlSaveBinary).Bytes);
    }
    // r a="v"('t0' c('x') 't1'), then the name c used again by its id.
    written &= seeds.Write(Format2 + NewName(5, "r") + NewName(7, "a") + Text("v") + End +
                           Text("t0") + NewName(2, "c") + End + Text("x") + End + Text("t1") +
                           Varint(2) + End + Data("\x01\x02") + End + End + End);
    // Narrow data as the only content, and a repeated attribute.
    written &= seeds.Write(Format2 + NewName(1, "d") + NewName(3, "k") + Text("1") + Varint(3) +
                           Text("2") + End + Data("raw") + End);
    return written;
  });
}
