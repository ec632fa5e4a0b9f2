// The XML packet deserializer: the packet is loaded into an element tree once,
// then every read walks that tree with one cursor per entered level.

#include "serialize/xml_packet_deserializer.h"

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "buf_ifile.h"
#include "common/assert.h"
#include "common/catalog.h"
#include "common/serialized_error.h"
#include "file/file_utilities.h"
#include "file/memfile.h"
#include "serialize/error_codes.h"
#include "serialize/scope_guards.h"
#include "value_parsing.h"
#include "xml/base64_text.h"
#include "xml/xml_node.h"
#include "xml/xml_reader.h"

namespace Serialization {

namespace {

constexpr char NoDataText[] = "SERIALIZER_ERROR_NO_DATA";

// A decoded value never exceeds what a memory file holds, so its size fits
// the 32-bit size of a serialized error.
static_assert(Common::MemoryFileCap <= UINT32_MAX);

Common::Error MetadataInconsistent(Common::ErrorLocation location) {
  return Common::Error(ErrorMetadataInconsistent,
                       GetMessage(Common::Msg::ObjectMetadataInconsistent), location);
}

Common::Error MetaInfoNotFound(Common::ErrorLocation location) {
  return Common::Error(ErrorMetaInfoNotFound, GetMessage(Common::Msg::ObjectMetaInfoNotFound),
                       location);
}

Common::Error NoData(Common::ErrorLocation location) {
  return Common::Error(ErrorNoData, NoDataText, location);
}

// The element's text before its first child.
const String& FirstPiece(const xml_node& element) { return element.Text.front(); }

// Decodes the element's Base64 text into room for its size bytes that
// allocate gives; false when the decoder refuses the text.
template <typename Allocate>
bool DecodeBase64(const xml_node& element, Allocate allocate) {
  const std::unique_ptr<ri_file> file = xml_decode_base64_text(&element);
  if (!file) {
    return false;
  }
  const uint64_t size = file->GetSize();
  uint8_t* const room = allocate(size);
  if (size != 0) {
    ::Read(*file, room, size);
  }
  return !file->HasError();
}

bool DecodeBase64Bytes(const xml_node& element, ByteVector& bytes) {
  return DecodeBase64(element, [&bytes](uint64_t size) {
    bytes.resize(size);
    return bytes.data();
  });
}

template <typename Unsigned>
bool ReadUnsigned(const xml_node& element, Unsigned& value) {
  value = static_cast<Unsigned>(ParseUnsigned(NarrowText(FirstPiece(element))));
  return true;
}

template <typename Signed>
bool ReadSigned(const xml_node& element, Signed& value) {
  value = static_cast<Signed>(ParseSigned(NarrowText(FirstPiece(element))));
  return true;
}

}  // namespace

// Reads one packet on one thread. The tree is never changed after loading;
// the stacks hold one cursor and one version per entered level, the root's
// first.
class XMLPacketDeserializer final : public Deserializer {
 public:
  XMLPacketDeserializer(const uint8_t* bytes, uint64_t size, uint64_t initialVersion);

  Deserializer& Read(const MetaInfo& meta, bool& value) override;
  Deserializer& Read(const MetaInfo& meta, uint8_t& value) override;
  Deserializer& Read(const MetaInfo& meta,
                     Common::GuidTemplate<Common::LittleEndian>& value) override;
  Deserializer& Read(const MetaInfo& meta, Common::Error& value) override;
  Deserializer& Read(const MetaInfo& meta, String& value) override;
  Deserializer& Read(const MetaInfo& meta, uint32_t& value) override;
  Deserializer& Read(const MetaInfo& meta, double& value) override;
  Deserializer& Read(const MetaInfo& meta, uint64_t& value) override;
  Deserializer& Read(const MetaInfo& meta, int32_t& value) override;
  Deserializer& Read(const MetaInfo& meta, int64_t& value) override;
  Deserializer& Read(const MetaInfo& meta, std::string& value) override;
  Deserializer& Read(const MetaInfo& meta, int16_t& value) override;
  Deserializer& Read(const MetaInfo& meta, uint16_t& value) override;
  Deserializer& Read(const MetaInfo& meta, ByteVector& value) override;
  Deserializer& Read(const MetaInfo& meta, SharedByteBuffer& value) override;

  MetaInfo CurrentMetaInfo() override;
  void StartReadMetaInfo(const MetaInfo& meta) override;
  void FinishReadMetaInfo(const MetaInfo& meta) override;
  uint64_t GetSubjectVersion() override;

 private:
  // The children of an entered element and the next one in document order.
  struct Cursor {
    const xml_node* Element;
    size_t Position;
  };

  // The typed read around a conversion of the element's text into value;
  // convert gives false for a text it refuses.
  template <typename Target, typename Convert>
  Deserializer& Read(const MetaInfo& meta, Target& value, Convert convert);

  // The element of the descriptor among the current element's children.
  // Every lookup uses up one position of the cursor, found or not.
  xml_node* Child(const MetaInfo& meta);
  // Pushes the version of the element just entered.
  void UpdateMetainfoVersion();
  void ReleaseMetainfoVersion();

  // Reports the first assertion of this deserializer only. They come from
  // the peer's bytes, and every field of a broken packet would report again.
  void AssertOnce(const char* expression, int line);

  // The root of the loaded tree; after a failed load, whatever part of it
  // the loader left, which is never read.
  std::unique_ptr<xml_node> Document;
  // In Document; null when the packet did not load or its root was left.
  xml_node* Current = nullptr;
  std::deque<uint64_t> Versions;
  std::vector<Cursor> Cursors;
  bool Asserted = false;
};

XMLPacketDeserializer::XMLPacketDeserializer(const uint8_t* bytes, uint64_t size,
                                             uint64_t initialVersion) {
  bool loaded = false;
  {
    buf_ifile<char> file(reinterpret_cast<const char*>(bytes), size);
    uint32_t line = 0;
    uint32_t column = 0;
    loaded = xml_load_document(Document, file, line, column);
  }
  if (!loaded) {
    AssertOnce("result && \"Cannot read xml document from string.\"", __LINE__);
    return;
  }
  if (!Document) {
    AssertOnce("RootTag", __LINE__);
    return;
  }
  Current = Document.get();
  Cursors.push_back({Current, 0});
  Versions.push_back(initialVersion);
}

void XMLPacketDeserializer::AssertOnce(const char* expression, int line) {
  if (!Asserted) {
    Asserted = true;
    AssertFailed(expression, __FILE__, line);
  }
}

xml_node* XMLPacketDeserializer::Child(const MetaInfo& meta) {
  if (Cursors.empty()) {
    AssertOnce("!\"XMLPacketDeserializer: No meta.\"", __LINE__);
    throw MetaInfoNotFound(TALVERN_LOCATION);
  }
  Cursor& cursor = Cursors.back();
  const auto& children = cursor.Element->Children;
  if (cursor.Position >= children.size()) {
    throw MetadataInconsistent(TALVERN_LOCATION);
  }
  xml_node* const next = children[cursor.Position++].get();
  if (next->Name == meta.Name) {
    return next;
  }
  if (meta.Positional) {
    throw MetadataInconsistent(TALVERN_LOCATION);
  }
  for (const auto& child : children) {
    if (child->Name == meta.Name) {
      return child.get();
    }
  }
  throw MetadataInconsistent(TALVERN_LOCATION);
}

void XMLPacketDeserializer::UpdateMetainfoVersion() {
  if (Versions.empty()) {
    throw MetadataInconsistent(TALVERN_LOCATION);
  }
  uint64_t version = 0;
  const auto attribute = xml_node_find_attribute(Current, "version");
  if (attribute != Current->Attributes.end()) {
    version = ParseUnsigned(NarrowText(attribute->second));
  }
  // 0, or a text without digits, is no version of its own.
  Versions.push_back(version != 0 ? version : Versions.back());
}

void XMLPacketDeserializer::ReleaseMetainfoVersion() {
  if (Versions.empty()) {
    throw MetadataInconsistent(TALVERN_LOCATION);
  }
  Versions.pop_back();
}

MetaInfo XMLPacketDeserializer::CurrentMetaInfo() {
  MetaInfo meta;
  if (!Cursors.empty()) {
    const Cursor& cursor = Cursors.back();
    if (cursor.Position < cursor.Element->Children.size()) {
      meta.Name = cursor.Element->Children[cursor.Position]->Name;
    }
  }
  return meta;
}

void XMLPacketDeserializer::StartReadMetaInfo(const MetaInfo& meta) {
  if (meta.Name.empty()) {
    return;
  }
  // Room first, so that running out of memory leaves the three stacks in
  // step with the current element.
  Cursors.reserve(Cursors.size() + 1);
  xml_node* const parent = Current;
  Current = Child(meta);
  try {
    UpdateMetainfoVersion();
  } catch (...) {
    Current = parent;
    throw;
  }
  Cursors.push_back({Current, 0});
}

void XMLPacketDeserializer::FinishReadMetaInfo(const MetaInfo& meta) {
  if (meta.Name.empty()) {
    return;
  }
  if (!Current) {
    AssertOnce("!\"XMLPacketDeserializer: No tags.\"", __LINE__);
    throw MetaInfoNotFound(TALVERN_LOCATION);
  }
  // Descriptors used for reading carry no trait lists; one that does is not
  // the descriptor this element was entered with.
  if (meta.Name != Current->Name || meta.Traits || meta.ExtraTraits) {
    AssertOnce("!\"XMLPacketDeserializer: Inconsistent meta.\"", __LINE__);
    throw MetadataInconsistent(TALVERN_LOCATION);
  }
  Current = Current->Parent;
  if (Cursors.empty()) {
    AssertOnce("!\"XMLPacketDeserializer: Stack is empty somehow.\"", __LINE__);
    throw MetadataInconsistent(TALVERN_LOCATION);
  }
  Cursors.pop_back();
  if (!Current) {
    // The root was left: nothing more can be entered.
    AssertOnce("CurrentTag", __LINE__);
    throw MetadataInconsistent(TALVERN_LOCATION);
  }
  ReleaseMetainfoVersion();
}

uint64_t XMLPacketDeserializer::GetSubjectVersion() {
  if (Versions.empty()) {
    throw MetadataInconsistent(TALVERN_LOCATION);
  }
  return Versions.back();
}

template <typename Target, typename Convert>
Deserializer& XMLPacketDeserializer::Read(const MetaInfo& meta, Target& value, Convert convert) {
  if (!Current) {
    throw NoData(TALVERN_LOCATION);
  }
  // The caller's descriptor may live in the target itself.
  MetaInfo copy = meta;
  StartReadMetaInfo(copy);
  // A conversion that throws leaves the element through the scope, whose
  // error then is only traced; a read that converted reports the error of
  // leaving, so it never succeeds while still inside the element.
  ReadScope scope(*this, std::move(copy));
  if (!convert(*Current, value)) {
    throw NoData(TALVERN_LOCATION);
  }
  scope.Finish();
  return *this;
}

Deserializer& XMLPacketDeserializer::Read(const MetaInfo& meta, bool& value) {
  return Read(meta, value, [](const xml_node& element, bool& target) {
    target = ParseUnsigned(NarrowText(FirstPiece(element))) != 0;
    return true;
  });
}

Deserializer& XMLPacketDeserializer::Read(const MetaInfo& meta, uint8_t& value) {
  return Read(meta, value, ReadUnsigned<uint8_t>);
}

Deserializer& XMLPacketDeserializer::Read(const MetaInfo& meta,
                                          Common::GuidTemplate<Common::LittleEndian>& value) {
  return Read(meta, value,
              [](const xml_node& element, Common::GuidTemplate<Common::LittleEndian>& target) {
                // A text that does not parse leaves the GUID as it was.
                target.FromString(NarrowText(FirstPiece(element)).c_str());
                return true;
              });
}

Deserializer& XMLPacketDeserializer::Read(const MetaInfo& meta, Common::Error& value) {
  return Read(meta, value, [](const xml_node& element, Common::Error& target) {
    ByteVector bytes;
    if (!DecodeBase64Bytes(element, bytes)) {
      return false;
    }
    target = Common::DeserializeError(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return true;
  });
}

Deserializer& XMLPacketDeserializer::Read(const MetaInfo& meta, String& value) {
  return Read(meta, value, [](const xml_node& element, String& target) {
    target = FirstPiece(element);
    return true;
  });
}

Deserializer& XMLPacketDeserializer::Read(const MetaInfo& meta, uint32_t& value) {
  return Read(meta, value, ReadUnsigned<uint32_t>);
}

Deserializer& XMLPacketDeserializer::Read(const MetaInfo& meta, double& value) {
  return Read(meta, value, [](const xml_node& element, double& target) {
    // A text that does not convert leaves the target as it was.
    ParseDouble(NarrowText(FirstPiece(element)), target);
    return true;
  });
}

Deserializer& XMLPacketDeserializer::Read(const MetaInfo& meta, uint64_t& value) {
  return Read(meta, value, ReadUnsigned<uint64_t>);
}

Deserializer& XMLPacketDeserializer::Read(const MetaInfo& meta, int32_t& value) {
  return Read(meta, value, ReadSigned<int32_t>);
}

Deserializer& XMLPacketDeserializer::Read(const MetaInfo& meta, int64_t& value) {
  return Read(meta, value, ReadSigned<int64_t>);
}

Deserializer& XMLPacketDeserializer::Read(const MetaInfo& meta, std::string& value) {
  return Read(meta, value, [](const xml_node& element, std::string& target) {
    target = NarrowText(FirstPiece(element));
    return true;
  });
}

Deserializer& XMLPacketDeserializer::Read(const MetaInfo& meta, int16_t& value) {
  return Read(meta, value, ReadSigned<int16_t>);
}

Deserializer& XMLPacketDeserializer::Read(const MetaInfo& meta, uint16_t& value) {
  return Read(meta, value, ReadUnsigned<uint16_t>);
}

Deserializer& XMLPacketDeserializer::Read(const MetaInfo& meta, ByteVector& value) {
  return Read(meta, value, [](const xml_node& element, ByteVector& target) {
    ByteVector bytes;
    if (!DecodeBase64Bytes(element, bytes)) {
      return false;
    }
    target = std::move(bytes);
    return true;
  });
}

Deserializer& XMLPacketDeserializer::Read(const MetaInfo& meta, SharedByteBuffer& value) {
  return Read(meta, value, [](const xml_node& element, SharedByteBuffer& target) {
    SharedByteBuffer buffer;
    if (!DecodeBase64(element, [&buffer](uint64_t size) {
          // No bytes: a null array, as an empty buffer always has.
          if (size != 0) {
            buffer.Data = std::make_shared_for_overwrite<uint8_t[]>(size);
            buffer.Size = size;
          }
          return buffer.Data.get();
        })) {
      return false;
    }
    target = std::move(buffer);
    return true;
  });
}

std::unique_ptr<Deserializer> CreateXMLPacketDeserializer(const uint8_t* bytes, uint64_t size,
                                                          uint64_t initialVersion) {
  return std::make_unique<XMLPacketDeserializer>(bytes, size, initialVersion);
}

}  // namespace Serialization
