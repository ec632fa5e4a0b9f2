// Seeds of the XML packet target: packets written by the packet serializer
// (every value type, nested elements with versions, an error chain, byte
// arrays, escaped texts), one of them saved again as binary XML and as
// indented text with a declaration, as the XML writer writes documents.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "file/memfile.h"
#include "fuzz/seed_writer.h"
#include "serialize/byte_buffers.h"
#include "serialize/meta_info.h"
#include "serialize/serializer.h"
#include "serialize/xml_packet_serializer.h"
#include "xml/xml_node.h"
#include "xml/xml_reader.h"
#include "xml/xml_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Serialization::MetaInfo;
using Serialization::NamedMetaInfo;
using Serialization::Serializer;

// DetachTo takes the finished packet out of the serializer, so each builder below calls this last,
// once every element it started has been finished.
Bytes Detach(Serializer& serializer) {
  ByteVector bytes;
  serializer.DetachTo(bytes);
  return Bytes(bytes.begin(), bytes.end());
}

// A version of 0 stands for no "version" attribute at all, so callers pass at least 1.
MetaInfo Versioned(std::string name, uint64_t version) {
  MetaInfo meta = NamedMetaInfo(std::move(name));
  meta.Version = version;
  return meta;
}

// Every value type once, under the root.
Bytes Scalars() {
  auto out = Serialization::CreateXMLPacketSerializer(3, 0);
  out->Write(NamedMetaInfo("flag"), true);
  // 200 does not fit a signed byte, just as the u32 value below is above 2147483647: a reader that
  // took either as signed would get a negative number.
  out->Write(NamedMetaInfo("byte"), static_cast<uint8_t>(200));
  Common::GuidTemplate<Common::LittleEndian> guid{};
  guid.FromString("{01234567-89AB-CDEF-0123-456789ABCDEF}");
  out->Write(NamedMetaInfo("guid"), guid);
  out->Write(NamedMetaInfo("u32"), static_cast<uint32_t>(4000000000u));
  // Far below the range of float, so the value survives only where the text is handled as a
  // double.
  out->Write(NamedMetaInfo("real"), -1.5e-300);
  out->Write(NamedMetaInfo("u64"), static_cast<uint64_t>(18446744073709551615ull));
  // Written as a subtraction because 2147483648 does not fit int, so the minimum has no plain int
  // literal.
  out->Write(NamedMetaInfo("i32"), static_cast<int32_t>(-2147483647 - 1));
  out->Write(NamedMetaInfo("i64"), static_cast<int64_t>(-9000000000000000000ll));
  out->Write(NamedMetaInfo("i16"), static_cast<int16_t>(-32768));
  out->Write(NamedMetaInfo("u16"), static_cast<uint16_t>(65535));
  // Ends in a lone byte above ASCII, after the characters that XML has to escape.
  out->Write(NamedMetaInfo("narrow"), std::string("a<b & \"c\"\xE9"));
  // Spaces at both ends, a character that takes two UTF-16 units, a tab and a CR LF: what
  // whitespace or line-end handling could alter.
  out->Write(NamedMetaInfo("wide"), String(u" lead <&> \u00e9\U0001F600\ttab\r\n "));
  return Detach(*out);
}

// Nested elements with versions, a container of items and byte arrays.
Bytes Nested() {
  auto out = Serialization::CreateXMLPacketSerializer(2, 0);
  out->StartWriteMetaInfo(Versioned("request", 3));
  out->Write(NamedMetaInfo("id"), static_cast<uint32_t>(7));
  out->StartWriteMetaInfo(NamedMetaInfo("items"));
  for (uint32_t i = 0; i < 3; ++i) {
    // Counts from 1, as version 0 would drop the attribute: the items carry 1, 2 and 3, while
    // "items" has none of its own and a reader gives it the 3 of "request".
    out->StartWriteMetaInfo(Versioned("item", i + 1));
    out->Write(NamedMetaInfo("n"), i);
    out->Write(NamedMetaInfo("text"), String(u"item"));
    out->FinishWriteMetaInfo(NamedMetaInfo("item"));
  }
  out->FinishWriteMetaInfo(NamedMetaInfo("items"));
  // Five bytes are no multiple of three, so the Base64 ends in one "="; the four of "shared" end
  // in two.
  out->Write(NamedMetaInfo("bytes"), ByteVector{0x00, 0xFF, 0x10, 0x80, 0x7F});
  SharedByteBuffer shared;
  shared.Size = 4;
  // The array starts uninitialised and does not know its length: Size must match the allocation,
  // and the loop must fill all four bytes before the write reads them.
  shared.Data = std::make_shared_for_overwrite<uint8_t[]>(4);
  for (uint8_t i = 0; i < 4; ++i) {
    shared.Data[i] = static_cast<uint8_t>(0xA0 + i);
  }
  out->Write(NamedMetaInfo("shared"), shared);
  out->Write(NamedMetaInfo("empty"), ByteVector{});
  out->FinishWriteMetaInfo(NamedMetaInfo("request"));
  return Detach(*out);
}

// A reply that carries an error chain.
Bytes WithError() {
  Common::Error error(0x9C0002, u"the call failed\nsecond line", TALVERN_LOCATION);
  Common::Error reason(0x40003, "cannot write", TALVERN_LOCATION);
  // Added before SetReason, so that the reason is complete when it joins the chain. 28 is ENOSPC
  // on Linux.
  Common::AddPosixError(reason, 28);
  error.SetReason(reason);
  auto out = Serialization::CreateXMLPacketSerializer(3, 0);
  out->Write(NamedMetaInfo("result"), error);
  out->Write(NamedMetaInfo("none"), Common::Error());
  return Detach(*out);
}

// The packet saved again by the XML writer with flags.
Bytes Resaved(const Bytes& packet, uint32_t flags) {
  const std::unique_ptr<Common::MemoryFile> in = Common::CreateMemoryFile();
  uint64_t done = 0;
  in->Write(packet.data(), packet.size(), done);
  // Writing left the position at the end, where the load would find nothing to read.
  in->SeekSet(0);
  std::unique_ptr<xml_node> document;
  uint32_t line = 0;
  uint32_t column = 0;
  // A packet that does not load gives an empty result, which main counts as a failure.
  if (!xml_load_document(document, *in, line, column)) {
    return {};
  }
  const std::unique_ptr<Common::MemoryFile> out = Common::CreateMemoryFile();
  xml_save_document(document.get(), *out, flags);
  const uint8_t* data = out->GetData();
  // The data belongs to the memory file, which ends with this function, so the bytes are copied
  // out.
  return data ? Bytes(data, data + out->GetSize()) : Bytes();
}

}  // namespace

int main(int argc, char** argv) {
  return FuzzSeeds::Main(argc, argv, [](FuzzSeeds::SeedWriter& seeds) {
    const Bytes scalars = Scalars();
    const Bytes nested = Nested();
    const Bytes withError = WithError();
    // The first failed write skips the other two, but the seeds below are still tried, since &=
    // evaluates its right side whatever written holds.
    bool written = seeds.Write(scalars) && seeds.Write(nested) && seeds.Write(withError);
    // Nothing is written to this one, which gives the smallest packet the serializer makes.
    auto empty = Serialization::CreateXMLPacketSerializer(3, 0);
    written &= seeds.Write(Detach(*empty));
    for (const Bytes* packet : {&nested, &withError}) {
      const Bytes binary = Resaved(*packet, XmlSaveBinary);
      const Bytes indented = Resaved(*packet, XmlSaveIndented);
      // Both forms must exist before either is written, so an empty result fails the run instead
      // of becoming an empty seed.
      written &=
          !binary.empty() && !indented.empty() && seeds.Write(binary) && seeds.Write(indented);
    }
    return written;
  });
}
