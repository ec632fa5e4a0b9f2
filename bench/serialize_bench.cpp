// Writing and reading XML packets: a typical reply (twenty fields of mixed
// scalar types and a parameter map of three entries) and a reply carrying a
// 4 MiB blob. Each is measured per packet and in bytes of packet per second.
// Baselines in the same run: for the reply, the same text appended by hand
// (the least any writer must do) and a parse of the packet into a tree alone
// (what any reader must do before the first field); for the blob, Base64
// encoding and decoding of its bytes alone.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/utf_conversion.h"
#include "file/memfile.h"
#include "serialize/deserializer.h"
#include "serialize/serializer.h"
#include "serialize/xml_packet_deserializer.h"
#include "serialize/xml_packet_serializer.h"
#include "xml/xml_reader.h"

namespace {

using Serialization::MetaInfo;
using Serialization::NamedMetaInfo;

// Times the XML packet serializer and deserializer on a small reply and on a large blob, next to
// cheaper baselines. WriteReply and ReadReply walk the members of Reply and the descriptors from
// Fields in one shared order, so both, and the hand-written copy in BM_WriteReplyByHand, must
// change together. Read, parse and decode benchmarks make their input once before the timed loop;
// write benchmarks build a fresh packet in each pass. Every benchmark passes its size to Report
// after its loop has ended.
constexpr size_t BlobSize = 4u << 20;

// The descriptors of the reply, made once as generated code keeps them.
struct ReplyFields {
  std::vector<MetaInfo> Scalars;
  MetaInfo Parameters = NamedMetaInfo("ParametersMap");
  MetaInfo Map = NamedMetaInfo("map");
  MetaInfo Item = NamedMetaInfo("item");
  MetaInfo First = NamedMetaInfo("first");
  MetaInfo Second = NamedMetaInfo("second");
  // Names run from Field0 to Field19, one for each scalar of Reply: 5 counts, 5 offsets, 4 flags,
  // 2 ratios and 4 texts. Another scalar in Reply needs a higher bound here, or the walks index
  // past the end of Scalars.
  ReplyFields() {
    for (int i = 0; i < 20; ++i) {
      Scalars.push_back(NamedMetaInfo("Field" + std::to_string(i)));
    }
  }
};

// Built on the first call and shared afterwards, so the descriptors' strings are not made again
// for each packet.
const ReplyFields& Fields() {
  static const ReplyFields fields;
  return fields;
}

// The default member values are the test data, so a plain Reply() is already a filled reply. They
// include edge values such as 0, the largest uint32_t, negative numbers, an empty text and a line
// break.
struct Reply {
  uint32_t Counts[5] = {5, 17, 4096, 0, 4294967295u};
  int64_t Offsets[5] = {-1, 0, 1234567890123, -42, 7};
  bool Flags[4] = {true, false, true, true};
  double Ratios[2] = {0.25, 1234.5};
  // None of these texts holds an XML special character such as < or &. BM_WriteReplyByHand appends
  // them unescaped and relies on that.
  String Texts[4] = {u"C:/backup/set 1", u"done", u"", u"line one\nline two"};
  std::string ParameterKeys[3] = {"Host", "Path", "User"};
  String ParameterValues[3] = {u"backup-01", u"/srv/data", u"operator"};
};

void WriteReply(Serialization::Serializer& serializer, const Reply& reply) {
  const ReplyFields& f = Fields();
  // k runs on across all five loops, so the position in Scalars follows from the member order:
  // counts take 0 to 4, offsets 5 to 9, flags 10 to 13, ratios 14 and 15, texts 16 to 19.
  size_t k = 0;
  for (uint32_t count : reply.Counts) serializer.Write(f.Scalars[k++], count);
  for (int64_t offset : reply.Offsets) serializer.Write(f.Scalars[k++], offset);
  for (bool flag : reply.Flags) serializer.Write(f.Scalars[k++], flag);
  for (double ratio : reply.Ratios) serializer.Write(f.Scalars[k++], ratio);
  for (const String& text : reply.Texts) serializer.Write(f.Scalars[k++], text);
  serializer.StartWriteMetaInfo(f.Parameters);
  serializer.StartWriteMetaInfo(f.Map);
  for (size_t i = 0; i < 3; ++i) {
    serializer.StartWriteMetaInfo(f.Item);
    serializer.Write(f.First, reply.ParameterKeys[i]);
    serializer.Write(f.Second, reply.ParameterValues[i]);
    serializer.FinishWriteMetaInfo(f.Item);
  }
  serializer.FinishWriteMetaInfo(f.Map);
  serializer.FinishWriteMetaInfo(f.Parameters);
}

// Mirrors WriteReply step by step, because k must pick the same descriptor for a member as it did
// in writing. Swapping two loops here alone would look for values under other fields' names.
void ReadReply(Serialization::Deserializer& deserializer, Reply& reply) {
  const ReplyFields& f = Fields();
  size_t k = 0;
  for (uint32_t& count : reply.Counts) deserializer.Read(f.Scalars[k++], count);
  for (int64_t& offset : reply.Offsets) deserializer.Read(f.Scalars[k++], offset);
  for (bool& flag : reply.Flags) deserializer.Read(f.Scalars[k++], flag);
  for (double& ratio : reply.Ratios) deserializer.Read(f.Scalars[k++], ratio);
  for (String& text : reply.Texts) deserializer.Read(f.Scalars[k++], text);
  deserializer.StartReadMetaInfo(f.Parameters);
  deserializer.StartReadMetaInfo(f.Map);
  // The map carries no entry count, so the name of the current element decides whether another
  // entry follows. The bound on i keeps the writes inside the three-element arrays when a packet
  // holds more items.
  for (size_t i = 0; deserializer.CurrentMetaInfo().Name == "item" && i < 3; ++i) {
    deserializer.StartReadMetaInfo(f.Item);
    deserializer.Read(f.First, reply.ParameterKeys[i]);
    deserializer.Read(f.Second, reply.ParameterValues[i]);
    deserializer.FinishReadMetaInfo(f.Item);
  }
  deserializer.FinishReadMetaInfo(f.Map);
  deserializer.FinishReadMetaInfo(f.Parameters);
}

// Uses the same serializer arguments as BM_WriteReply, so the read and parse benchmarks work on
// the kind of packet that one writes.
ByteVector ReplyPacket() {
  auto serializer = Serialization::CreateXMLPacketSerializer(3, 0);
  WriteReply(*serializer, Reply());
  ByteVector packet;
  serializer->DetachTo(packet);
  return packet;
}

const ByteVector& Blob() {
  static const ByteVector blob = [] {
    ByteVector bytes(BlobSize);
    // The cast keeps the low eight bits: i = 0, 1, 2 give 7, 138 and 13 (269 - 256). As 131 is
    // odd, each run of 256 bytes holds every byte value once, and the content is the same in every
    // run.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    return bytes;
  }();
  return blob;
}

ByteVector BlobPacket() {
  auto serializer = Serialization::CreateXMLPacketSerializer(3, 0);
  serializer->Write(NamedMetaInfo("Data"), Blob());
  ByteVector packet;
  serializer->DetachTo(packet);
  return packet;
}

// Call it after the timed loop, when the iteration count is final: 1000 passes over an 800-byte
// packet report 800000 bytes. The packet_bytes counter also helps to compare BM_WriteReply with
// BM_WriteReplyByHand, since differing sizes mean their texts differ.
void Report(benchmark::State& state, size_t packetSize) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
  state.counters["packet_bytes"] = static_cast<double>(packetSize);
}

void BM_WriteReply(benchmark::State& state) {
  const Reply reply;
  size_t size = 0;
  for (auto _ : state) {
    auto serializer = Serialization::CreateXMLPacketSerializer(3, 0);
    WriteReply(*serializer, reply);
    ByteVector packet;
    serializer->DetachTo(packet);
    size = packet.size();
    benchmark::DoNotOptimize(packet.data());
  }
  Report(state, size);
}
BENCHMARK(BM_WriteReply);

// The reply's text appended by hand with the same number conversions: the
// floor under any writer of this format.
void BM_WriteReplyByHand(benchmark::State& state) {
  const Reply reply;
  const ReplyFields& f = Fields();
  size_t size = 0;
  for (auto _ : state) {
    // The first three bytes are the UTF-8 byte order mark. The string starts anew in each pass, so
    // its growth is part of the measured time.
    std::string text = "\xEF\xBB\xBF<XML_SERIALIZER>";
    size_t k = 0;
    // Shared by all number conversions. 32 characters are enough for the longest int64_t, which
    // takes 20 with its sign.
    char number[32];
    auto element = [&](const std::string& name, std::string_view content) {
      text += '<';
      text += name;
      text += '>';
      text += content;
      text += "</";
      text += name;
      text += '>';
    };
    auto numeric = [&](const std::string& name, auto value) {
      // The view points into number, which the next conversion overwrites; element copies the
      // characters into text before that happens.
      element(name,
              std::string_view(number, std::to_chars(number, number + 32, value).ptr - number));
    };
    for (uint32_t count : reply.Counts) numeric(f.Scalars[k++].Name, count);
    for (int64_t offset : reply.Offsets) numeric(f.Scalars[k++].Name, offset);
    for (bool flag : reply.Flags) element(f.Scalars[k++].Name, flag ? "1" : "0");
    for (double ratio : reply.Ratios) {
      // General format with six significant digits drops trailing zeros, so the ratios come out as
      // 0.25 and 1234.5.
      const auto end = std::to_chars(number, number + 32, ratio, std::chars_format::general, 6);
      element(f.Scalars[k++].Name, std::string_view(number, end.ptr - number));
    }
    for (const String& value : reply.Texts) element(f.Scalars[k++].Name, Utf16ToUtf8(value));
    text += "<ParametersMap><map>";
    for (size_t i = 0; i < 3; ++i) {
      text += "<item>";
      element("first", reply.ParameterKeys[i]);
      element("second", Utf16ToUtf8(reply.ParameterValues[i]));
      text += "</item>";
    }
    text += "</map></ParametersMap></XML_SERIALIZER>";
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  Report(state, size);
}
BENCHMARK(BM_WriteReplyByHand);

void BM_ReadReply(benchmark::State& state) {
  const ByteVector packet = ReplyPacket();
  for (auto _ : state) {
    // A fresh Reply in each pass keeps passes independent; constructing its default strings is
    // therefore timed too.
    Reply reply;
    auto deserializer = Serialization::CreateXMLPacketDeserializer(packet.data(), packet.size(), 1);
    ReadReply(*deserializer, reply);
    benchmark::DoNotOptimize(&reply);
  }
  Report(state, packet.size());
}
BENCHMARK(BM_ReadReply);

// Parsing the packet into a tree, without reading a field: what every reader
// of the format pays first.
void BM_ParseReplyOnly(benchmark::State& state) {
  const ByteVector packet = ReplyPacket();
  auto file = Common::CreateMemoryFile();
  uint64_t written = 0;
  file->Write(packet.data(), packet.size(), written);
  for (auto _ : state) {
    // Writing left the position at the end of the file and each parse moves it on, so every pass
    // must rewind first.
    file->SeekSet(0);
    // Declared inside the loop, so freeing the tree counts towards each pass as well.
    std::unique_ptr<xml_node> document;
    uint32_t line = 0, column = 0;
    benchmark::DoNotOptimize(xml_load_document(document, *file, line, column));
  }
  Report(state, packet.size());
}
BENCHMARK(BM_ParseReplyOnly);

void BM_WriteBlob(benchmark::State& state) {
  size_t size = 0;
  for (auto _ : state) {
    auto serializer = Serialization::CreateXMLPacketSerializer(3, 0);
    serializer->Write(NamedMetaInfo("Data"), Blob());
    SharedByteBuffer packet = serializer->DetachBuffer();
    size = packet.Size;
    benchmark::DoNotOptimize(packet.Data.get());
  }
  Report(state, size);
}
BENCHMARK(BM_WriteBlob)->Unit(benchmark::kMillisecond);

void BM_Base64EncodeBlobOnly(benchmark::State& state) {
  // Allocated once outside the loop, which leaves the encoding alone to be timed.
  std::u16string text(Common::Base64EncodedLength(BlobSize), u'\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(Common::Base64Encode(
        text.data(), Blob().data(), Blob().data() + BlobSize, Common::Base64Alphabet));
  }
  // The size counts UTF-16 units, not bytes. One Base64 character counts as one, as it would in
  // UTF-8 packet text, which keeps the rate comparable with BM_WriteBlob.
  Report(state, text.size());
}
BENCHMARK(BM_Base64EncodeBlobOnly)->Unit(benchmark::kMillisecond);

void BM_ReadBlob(benchmark::State& state) {
  const ByteVector packet = BlobPacket();
  for (auto _ : state) {
    // Starts empty in each pass, so obtaining the memory for the decoded bytes is part of the
    // time.
    ByteVector blob;
    auto deserializer = Serialization::CreateXMLPacketDeserializer(packet.data(), packet.size(), 1);
    deserializer->Read(NamedMetaInfo("Data"), blob);
    benchmark::DoNotOptimize(blob.data());
  }
  Report(state, packet.size());
}
BENCHMARK(BM_ReadBlob)->Unit(benchmark::kMillisecond);

void BM_Base64DecodeBlobOnly(benchmark::State& state) {
  std::u16string text(Common::Base64EncodedLength(BlobSize), u'\0');
  Common::Base64Encode(text.data(), Blob().data(), Blob().data() + BlobSize,
                       Common::Base64Alphabet);
  // Lives across passes, unlike the blob in BM_ReadBlob, so memory it already holds can be used
  // again.
  ByteVector bytes;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Common::Base64Decode(text, bytes));
  }
  Report(state, text.size());
}
BENCHMARK(BM_Base64DecodeBlobOnly)->Unit(benchmark::kMillisecond);

}  // namespace
