// XML packets from a peer: any bytes load into a deserializer or leave one
// whose every read fails. What generated code does with a packet is done
// twice: once entering every element and converting its own text into every
// type, once reading the children of each level by name into a type chosen
// by their position, positional and searching, with a name that is missing
// and a wrong name when leaving. A read may fail only with a Common::Error;
// anything else escaping is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/error_text.h"
#include "common/guid.h"
#include "fuzz/assertion_finding.h"
#include "serialize/byte_buffers.h"
#include "serialize/deserializer.h"
#include "serialize/meta_info.h"
#include "serialize/xml_packet_deserializer.h"

namespace {

using Serialization::Deserializer;
using Serialization::MetaInfo;

// Reads the element of meta into a value of type T; a read the packet
// refuses throws a Common::Error, which ends this read only.
template <typename T>
void ReadInto(Deserializer& reader, const MetaInfo& meta) {
  T v{};
  reader.Read(meta, v);
}

// An error is also rendered, as a caller that shows it would.
void ReadError(Deserializer& reader, const MetaInfo& meta) {
  Common::Error v;
  reader.Read(meta, v);
  (void)Common::GetErrorText(v);
}

using ReadFunction = void (*)(Deserializer&, const MetaInfo&);

// One reader for every type a value may be read as.
constexpr ReadFunction Readers[] = {
    ReadInto<bool>,     ReadInto<uint8_t>,     ReadInto<Common::GuidTemplate<Common::LittleEndian>>,
    ReadError,          ReadInto<String>,      ReadInto<uint32_t>,
    ReadInto<double>,   ReadInto<uint64_t>,    ReadInto<int32_t>,
    ReadInto<int64_t>,  ReadInto<std::string>, ReadInto<int16_t>,
    ReadInto<uint16_t>, ReadInto<ByteVector>,  ReadInto<SharedByteBuffer>,
};

constexpr int TypeCount = static_cast<int>(std::size(Readers));

void ReadAs(Deserializer& reader, const MetaInfo& meta, ReadFunction read) {
  try {
    read(reader, meta);
  } catch (const Common::Error&) {
  }
}

// Enters every element in document order and converts its own text into
// every type (an empty name reads the current element).
void EnterEveryElement(Deserializer& reader) {
  std::vector<std::string> entered;
  const MetaInfo own;
  for (;;) {
    const MetaInfo next = reader.CurrentMetaInfo();
    if (!next.Name.empty()) {
      reader.StartReadMetaInfo(next);
      (void)reader.GetSubjectVersion();
      for (int type = 0; type < TypeCount; ++type) {
        ReadAs(reader, own, Readers[type]);
      }
      entered.push_back(next.Name);
      continue;
    }
    if (entered.empty()) {
      return;
    }
    reader.FinishReadMetaInfo(Serialization::NamedMetaInfo(std::move(entered.back())));
    entered.pop_back();
  }
}

// Reads each level's children by name, one read per child: a typed read, an
// element entered and read the same way, or a name no child has.
void ReadByName(Deserializer& reader) {
  struct Level {
    std::string Name;  // empty for the root
    size_t Index = 0;
  };
  std::vector<Level> levels(1);
  for (;;) {
    Level& level = levels.back();
    MetaInfo next = reader.CurrentMetaInfo();
    if (next.Name.empty()) {
      if (levels.size() == 1) {
        // Past the last child, and in a packet that did not load.
        ReadAs(reader, Serialization::NamedMetaInfo("missing"), ReadInto<String>);
        return;
      }
      try {
        reader.FinishReadMetaInfo(Serialization::NamedMetaInfo(level.Name + "!"));
        std::abort();  // leaving by a wrong name must fail
      } catch (const Common::Error&) {
      }
      reader.FinishReadMetaInfo(Serialization::NamedMetaInfo(level.Name));
      levels.pop_back();
      continue;
    }
    const size_t index = level.Index++;
    const int choice = static_cast<int>((index + levels.size()) % (TypeCount + 2));
    next.Positional = index % 2 == 1;
    if (choice < TypeCount) {
      ReadAs(reader, next, Readers[choice]);
    } else if (choice == TypeCount) {
      reader.StartReadMetaInfo(next);
      levels.push_back({next.Name, 0});
    } else {
      ReadAs(reader, Serialization::NamedMetaInfo(next.Name + "\x01"), ReadInto<String>);
    }
  }
}

}  // namespace

// A refused packet, and a read that leaves an element by a wrong name,
// report one of the deserializer's own assertions; any other assertion is a
// finding.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSeeds::AbortOnAssertions({
      "result && \"Cannot read xml document from string.\"",
      "!\"XMLPacketDeserializer: Inconsistent meta.\"",
      "!\"XMLPacketDeserializer: No meta.\"",
      "!\"XMLPacketDeserializer: No tags.\"",
      "!\"XMLPacketDeserializer: Stack is empty somehow.\"",
      "CurrentTag",
      "RootTag",
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    const std::unique_ptr<Deserializer> reader =
        Serialization::CreateXMLPacketDeserializer(data, size, 1);
    EnterEveryElement(*reader);
  }
  {
    const std::unique_ptr<Deserializer> reader =
        Serialization::CreateXMLPacketDeserializer(data, size, 1);
    ReadByName(*reader);
  }
  return 0;
}
