// Seeds of the XML text target: the seed trees in each layout the writer
// has, and a few documents by hand with what the writer never writes
// (a DOCTYPE, processing instructions, single quotes, named and
// hexadecimal references).
#include <cstdint>

#include "fuzz/seed_writer.h"
#include "fuzz/xml_seed_trees.h"
#include "testing/exact_tree.h"
#include "xml/xml_writer.h"

int main(int argc, char** argv) {
  return FuzzSeeds::Main(argc, argv, [](FuzzSeeds::SeedWriter& seeds) {
    bool written = true;
    const uint32_t layouts[] = {0, XmlSaveIndented | XmlSaveByteOrderMark, XmlSaveNoDeclaration};
    int index = 0;
    for (const auto& tree : FuzzSeeds::XmlSeedTrees()) {
      // Every tree once, and the first two in every layout.
      for (const uint32_t flags : layouts) {
        if (flags == 0 || index < 2) {
          written &= seeds.Write(XmlTesting::SaveToMemory(tree.get(), flags).Bytes);
        }
      }
      ++index;
    }
    written &= seeds.Write(
        "<!DOCTYPE r SYSTEM 'r.dtd'>\n<?pi data?>\n<r a='&apos;&quot;' b=\"&#x1F600;&#65;\">"
        "&lt;&gt;&amp;<!-- note --><![CDATA[<raw>]]><e/></r>\n<!-- after -->\n");
    written &= seeds.Write("\xEF\xBB\xBF<r\r\n\tx = \"1\"\ty='2'>t<s></s ></r>");
    return written;
  });
}
