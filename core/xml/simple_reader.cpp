// The format readers of binary XML: they turn the byte stream after the
// magic into events for an xml_reader_interface.
//
// The stream comes from files and peers, so nothing it announces is
// trusted: a length is read in bounded pieces, never allocated whole; a
// malformed record records 0x4000D "The file is corrupted." in the file
// instead of asserting; and every loop ends at the first error the file
// holds. Every start tag delivered is matched by an end tag, also when
// reading stops early, so a handler always sees balanced events.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "common/utf_conversion.h"
#include "file/file_utilities.h"
#include "xml/binary_xml.h"
#include "xml/xml_node.h"

namespace {

// A length is read at most this much at a time, so a length that the file
// cannot deliver costs one such piece, whatever it announces.
constexpr uint64_t LengthPiece = 64 * 1024;

class xml_reader_core {
 public:
  xml_reader_core(i_file& file, xml_reader_interface& handler) : File(file), Handler(handler) {}
  virtual ~xml_reader_core() = default;

  // The whole document: true when it was read and the file holds no error.
  bool Run() {
    Handler.OnBeginDocument();
    if (!ReadTag(1) && !File.HasError()) {
      // A stream that holds no root element is no document.
      Corrupted();
    }
    Handler.OnEndDocument();
    return !File.HasError();
  }

 protected:
  // Reads one element record at nesting level depth (the root is 1); false
  // when none was read or reading failed.
  virtual bool ReadTag(size_t depth) = 0;

  void Corrupted() {
    if (!File.HasError()) {
      File.SetLastError(MakeFileError(FileErrorCorrupted, TALVERN_LOCATION));
    }
  }

  bool Failed() const { return File.HasError(); }

  uint8_t ReadByte() {
    uint8_t byte = 0;
    Read(File, &byte, 1);
    return byte;
  }

  // An unsigned 32-bit varint; what was gathered when the file fails. A
  // sixth byte, or a fifth with bits beyond 32, is corruption: the writer
  // never makes one.
  uint32_t ReadVarint() {
    uint32_t value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      const uint8_t byte = ReadByte();
      if (Failed()) {
        break;
      }
      if (shift == 28 && (byte & 0xF0) != 0) {
        Corrupted();
        break;
      }
      value |= static_cast<uint32_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) {
        break;
      }
    }
    return value;
  }

  // length bytes, grown piece by piece while the file delivers them.
  std::string ReadBytes(uint64_t length) {
    std::string bytes;
    while (length > 0 && !Failed()) {
      const uint64_t piece = std::min(length, LengthPiece);
      const size_t start = bytes.size();
      bytes.resize(start + piece);
      Read(File, bytes.data() + start, piece);
      length -= piece;
    }
    return bytes;
  }

  String ReadUtf8(uint64_t length) {
    const std::string bytes = ReadBytes(length);
    String text;
    // Invalid UTF-8 becomes replacement characters; it does not fail.
    Utf8ToUtf16(text, bytes.data(), bytes.size());
    return text;
  }

  // A varint length, then that many bytes of UTF-8.
  String ReadString() {
    const uint32_t length = ReadVarint();
    return Failed() ? String() : ReadUtf8(length);
  }

  // A name reference: an id, followed by the name when the id is new. An
  // id met first defines it, whatever the ids before it were. Fills name
  // and gives the id; the name is unset when reading failed.
  uint32_t ReadName(std::string& name, bool idZeroEnds) {
    const uint32_t id = ReadVarint();
    if (Failed() || (idZeroEnds && id == 0)) {
      return id;
    }
    const auto known = Names.find(id);
    if (known != Names.end()) {
      name = known->second;
      return id;
    }
    const uint32_t length = ReadVarint();
    if (!Failed()) {
      name = ReadBytes(length);
      if (!Failed()) {
        Names.emplace(id, name);
      }
    }
    return id;
  }

  i_file& File;
  xml_reader_interface& Handler;

 private:
  // Element and attribute names share one table per document.
  std::map<uint32_t, std::string> Names;
};

// Format 1: counted lists, the form the writer makes.
class xml_reader_binary_old : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;

 protected:
  bool ReadTag(size_t depth) override {
    std::string name;
    ReadName(name, false);
    if (Failed()) {
      return false;
    }
    if (depth > XmlMaxDepth) {
      Corrupted();
      return false;
    }
    Handler.OnStartTag(name);
    const uint8_t attributeCount = ReadByte();
    for (unsigned i = 0; i < attributeCount && !Failed(); ++i) {
      std::string attribute;
      ReadName(attribute, false);
      const String value = Failed() ? String() : ReadString();
      if (!Failed()) {
        Handler.OnAttribute(attribute, value);
      }
    }
    // One piece more than there are children, so at least one.
    const uint32_t textCount = Failed() ? 0 : ReadVarint();
    if (!Failed() && textCount == 0) {
      Corrupted();
    }
    if (!Failed()) {
      const String piece = ReadString();
      if (!Failed()) {
        Handler.OnText(piece);
      }
    }
    for (uint32_t i = 1; i < textCount && !Failed(); ++i) {
      if (!ReadTag(depth + 1)) {
        break;
      }
      const String piece = ReadString();
      if (!Failed()) {
        Handler.OnText(piece);
      }
    }
    Handler.OnEndTag();
    return !Failed();
  }
};

// Format 2: lists ended by id 0, content that may be narrow data.
class xml_reader_binary_new : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;

 protected:
  bool ReadTag(size_t depth) override {
    std::string name;
    if (ReadName(name, true) == 0 || Failed()) {
      return false;  // the end marker: no element stands here
    }
    if (depth > XmlMaxDepth) {
      Corrupted();
      return false;
    }
    Handler.OnStartTag(name);
    while (!Failed()) {
      std::string attribute;
      if (ReadName(attribute, true) == 0 || Failed()) {
        break;
      }
      const uint32_t length = ReadVarint();
      if (Failed()) {
        break;
      }
      // Values are always text, marked by an even length.
      if ((length & 1) != 0) {
        Corrupted();
        break;
      }
      const String value = ReadUtf8(length >> 1);
      if (!Failed()) {
        Handler.OnAttribute(attribute, value);
      }
    }
    if (!Failed()) {
      ReadContent();
    }
    while (!Failed() && ReadTag(depth + 1)) {
      ReadContent();
    }
    Handler.OnEndTag();
    return !Failed();
  }

 private:
  void ReadContent() {
    const uint32_t marked = ReadVarint();
    if (Failed()) {
      return;
    }
    if ((marked & 1) != 0) {
      const std::string data = ReadBytes(marked >> 1);
      if (!Failed()) {
        Handler.OnData(data);
      }
    } else {
      const String text = ReadUtf8(marked >> 1);
      if (!Failed()) {
        Handler.OnText(text);
      }
    }
  }
};

}  // namespace

bool ReadBinaryXml(xml_reader_interface& handler, i_file& file) {
  uint8_t header[2] = {};
  Read(file, header, sizeof header);
  if (file.HasError()) {
    return false;
  }
  // The second header byte is written as 1 and means nothing to a reader.
  switch (header[0]) {
    case 1:
      return xml_reader_binary_old(file, handler).Run();
    case 2:
      return xml_reader_binary_new(file, handler).Run();
    default:
      return false;
  }
}
