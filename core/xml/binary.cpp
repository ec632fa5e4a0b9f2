#include <cstdint>
#include <map>
#include <string>

#include "common/assert.h"
#include "common/utf_conversion.h"
#include "element_pieces.h"
#include "file/file_utilities.h"
#include "refused_write.h"
#include "xml/binary_xml.h"
#include "xml/binary_xml_testing.h"

namespace {

constexpr uint8_t Header[] = {'B', 'X', 'M', 'L', 0x01, 0x01};
// Format 1 counts an element's attributes in one byte.
constexpr size_t MaxAttributes = 0xFF;

void WriteByte(o_file& file, uint8_t byte) { Write(file, &byte, 1); }

// Seven bits a byte, least significant first; each byte is its own write.
void WriteVarint(o_file& file, uint32_t value) {
  while (value >= 0x80) {
    WriteByte(file, static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  WriteByte(file, static_cast<uint8_t>(value));
}

// Writes one document in format 1. Names are numbered in the order of their
// first use, element and attribute names in one table.
class BinaryXmlWriter {
 public:
  BinaryXmlWriter(const xml_node& root, o_file& file) : Root(root), File(file) {}

  bool Write() {
    ::Write(File, Header, sizeof Header);
    WriteElement(&Root, 1);
    return !File.HasError();
  }

 private:
  // depth: the element's nesting level, the root's being 1.
  void WriteElement(const xml_node* tag, size_t depth) {
    TALVERN_ASSERT(tag->Text.size() == (tag->Children.size() + 1));
    // A wrapped count would read back as another element; a deeper element
    // the reader refuses, and each level is a level of recursion here.
    if (tag->Attributes.size() > MaxAttributes || depth > XmlMaxDepth) {
      RecordWriteRefused(File);
      return;
    }
    WriteNameReference(tag->Name);
    WriteByte(File, static_cast<uint8_t>(tag->Attributes.size()));
    for (const auto& [name, value] : tag->Attributes) {
      WriteNameReference(name);
      WriteString(value);
    }
    // Counted from the children, not from Text, so that a broken element
    // still gives a record that reads back.
    const size_t children = tag->Children.size();
    WriteVarint(File, static_cast<uint32_t>(children + 1));
    WriteString(ElementPiece(*tag, 0));
    for (size_t i = 0; i < children; ++i) {
      WriteElement(tag->Children[i].get(), depth + 1);
      WriteString(ElementPiece(*tag, i + 1));
    }
  }

  void WriteNameReference(const std::string& name) {
    const auto [entry, isNew] = nameTable.try_emplace(name, nextId);
    WriteVarint(File, entry->second);
    if (isNew) {
      ++nextId;
      WriteBytes(name);
    }
  }

  // The UTF-8 form up to the first NUL unit, after its length.
  void WriteString(const String& text) {
    Utf16ToUtf8(utf8, text.data(), text.size());
    WriteBytes(utf8);
  }

  void WriteBytes(const std::string& bytes) {
    WriteVarint(File, static_cast<uint32_t>(bytes.size()));
    if (!bytes.empty()) {
      ::Write(File, bytes.data(), bytes.size());
    }
  }

  const xml_node& Root;
  o_file& File;
  std::map<std::string, uint32_t> nameTable;
  uint32_t nextId = 0;
  std::string utf8;  // reused by every string
};

}  // namespace

void XmlTesting::WriteBinaryXmlVarint(o_file& file, uint32_t value) { WriteVarint(file, value); }

bool WriteBinaryXml(const xml_node& root, o_file& file) {
  return BinaryXmlWriter(root, file).Write();
}
