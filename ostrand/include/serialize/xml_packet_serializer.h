#pragma once

// The serializer that writes XML packets: EF BB BF, "<XML_SERIALIZER>", the
// value elements without any white space between tags, "</XML_SERIALIZER>".
// Peers compare packets byte for byte, so every byte here is fixed: numbers
// do not depend on the process locale, texts follow one escaping rule that
// the reader gives back exactly, and byte arrays are plain Base64.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "serialize/serializer.h"

namespace Serialization {

class XMLPacketSerializer final : public Serializer {
 public:
  // kind is kept and never read (2 for requests sent, 3 for results and
  // parameter maps); selector 0 writes every field.
  XMLPacketSerializer(uint32_t kind, uint32_t selector);

  Serializer& Write(const MetaInfo& meta, bool value) override;
  Serializer& Write(const MetaInfo& meta, uint8_t value) override;
  Serializer& Write(const MetaInfo& meta,
                    const Common::GuidTemplate<Common::LittleEndian>& value) override;
  Serializer& Write(const MetaInfo& meta, const Common::Error& value) override;
  Serializer& Write(const MetaInfo& meta, const String& value) override;
  Serializer& Write(const MetaInfo& meta, uint32_t value) override;
  Serializer& Write(const MetaInfo& meta, double value) override;
  Serializer& Write(const MetaInfo& meta, uint64_t value) override;
  Serializer& Write(const MetaInfo& meta, int32_t value) override;
  Serializer& Write(const MetaInfo& meta, int64_t value) override;
  Serializer& Write(const MetaInfo& meta, const std::string& value) override;
  Serializer& Write(const MetaInfo& meta, int16_t value) override;
  Serializer& Write(const MetaInfo& meta, uint16_t value) override;
  Serializer& Write(const MetaInfo& meta, const ByteVector& value) override;
  Serializer& Write(const MetaInfo& meta, const SharedByteBuffer& value) override;
  using Serializer::Write;

  void DetachTo(ByteVector& out) override;
  SharedByteBuffer DetachBuffer() override;
  MetaInfo CurrentMetaInfo() override;
  void StartWriteMetaInfo(const MetaInfo& meta) override;
  void FinishWriteMetaInfo(const MetaInfo& meta) override;
  void SetSideField(uint64_t value) override;
  uint64_t GetSideField() override;

  // Appends count bytes unchanged, wherever the packet stands: how the inner
  // text of a packet stored earlier is spliced into this one. A null pointer
  // appends nothing. Reached by a checked downcast from Serializer.
  void AppendRaw(const uint8_t* bytes, uint64_t count);

 private:
  // Whether the serializer's selector leaves out the descriptor's field.
  bool Excludes(const MetaInfo& meta) const;
  // The typed write: opens the element, appends its content, closes it.
  template <typename AppendContent>
  Serializer& WriteElement(const MetaInfo& meta, AppendContent&& appendContent);
  // Base64 of size bytes, refused with std::length_error when size does not
  // fit the 32-bit count a packet can carry, before anything is written.
  Serializer& WriteBytes(const MetaInfo& meta, const uint8_t* bytes, uint64_t size);
  template <typename Integer>
  void AppendDecimal(Integer value);

  std::string Text;                  // the packet so far
  std::deque<std::string> Elements;  // names of the open elements, innermost last
  [[maybe_unused]] uint32_t Kind;
  uint32_t Selector;
  uint64_t SideField = 0;
  // Set by a start that the selector left out; taken by the next finish.
  bool SkipNextFinish = false;
};

// A new XML packet serializer holding the byte-order mark and the root start
// tag.
std::unique_ptr<Serializer> CreateXMLPacketSerializer(uint32_t kind, uint32_t selector);

}  // namespace Serialization
