#include "serialize/xml_packet_serializer.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "common/assert.h"
#include "common/base64.h"
#include "common/serialized_error.h"
#include "serialize/scope_guards.h"
#include "xml/xml_writer.h"

namespace Serialization {

namespace {

constexpr std::string_view PacketStart = "\xEF\xBB\xBF<XML_SERIALIZER>";
constexpr std::string_view PacketEnd = "</XML_SERIALIZER>";

// The largest byte count of one Base64 value: peers hold it in 32 bits.
constexpr uint64_t MaxValueBytes = std::numeric_limits<uint32_t>::max();

// Element text by the same rules as UTF-16 text, each byte standing for the
// character of its code, so that the reader gives every byte back.
void AppendNarrowText(std::string& output, std::string_view text) {
  if (text.empty()) {
    return;
  }
  String units(text.size(), u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    units[i] = static_cast<unsigned char>(text[i]);
  }
  xml_write_text(output, units, false);
}

// Base64 straight into the packet, into room made for all of it at once.
void AppendBase64(std::string& output, const uint8_t* bytes, uint64_t size) {
  if (size == 0) {
    return;
  }
  const size_t start = output.size();
  const size_t end = start + Common::Base64EncodedLength(size);
  // With an eighth more room, the end tags and the rest of the packet that
  // follow a large value do not move all of it once more.
  if (output.capacity() < end) {
    output.reserve(end + end / 8);
  }
  output.resize(end);
  char* const last =
      Common::Base64Encode(output.data() + start, bytes, bytes + size, Common::Base64Alphabet);
  TALVERN_ASSERT(last == output.data() + output.size());
}

}  // namespace

XMLPacketSerializer::XMLPacketSerializer(uint32_t kind, uint32_t selector)
    : Text(PacketStart), Kind(kind), Selector(selector) {}

bool XMLPacketSerializer::Excludes(const MetaInfo& meta) const {
  return Selector != 0 && meta.Selector != 0 && meta.Selector != Selector;
}

template <typename Integer>
void XMLPacketSerializer::AppendDecimal(Integer value) {
  // Wide enough for every 64-bit value with its sign.
  char digits[24];
  const std::to_chars_result result = std::to_chars(std::begin(digits), std::end(digits), value);
  TALVERN_ASSERT(result.ec == std::errc());
  Text.append(digits, result.ptr);
}

template <typename AppendContent>
Serializer& XMLPacketSerializer::WriteElement(const MetaInfo& meta, AppendContent&& appendContent) {
  if (Excludes(meta)) {
    return *this;
  }
  // Copied before the element is opened and moved into the scope, so that
  // nothing can fail between opening and guarding it.
  MetaInfo copy(meta);
  StartWriteMetaInfo(copy);
  // Closes the element also when the content cannot be appended. On success
  // the close is made here, so that a packet that cannot grow for its end
  // tag fails the write instead of being left unbalanced (this serializer
  // raises no error of its own there).
  WriteScope scope(*this, std::move(copy));
  appendContent();
  scope.Finish();
  return *this;
}

Serializer& XMLPacketSerializer::WriteBytes(const MetaInfo& meta, const uint8_t* bytes,
                                            uint64_t size) {
  if (Excludes(meta)) {
    return *this;
  }
  if (size > MaxValueBytes) {
    throw std::length_error("byte array too long for an XML packet value");
  }
  return WriteElement(meta, [&] { AppendBase64(Text, bytes, size); });
}

Serializer& XMLPacketSerializer::Write(const MetaInfo& meta, bool value) {
  return WriteElement(meta, [&] { Text += value ? '1' : '0'; });
}

Serializer& XMLPacketSerializer::Write(const MetaInfo& meta, uint8_t value) {
  return WriteElement(meta, [&] { AppendDecimal(unsigned{value}); });
}

Serializer& XMLPacketSerializer::Write(const MetaInfo& meta,
                                       const Common::GuidTemplate<Common::LittleEndian>& value) {
  return WriteElement(meta, [&] {
    char text[Common::GuidTemplate<Common::LittleEndian>::TextLength + 1];
    Common::GuidTemplate<Common::LittleEndian>::Format(text, value);
    Text.append(text, Common::GuidTemplate<Common::LittleEndian>::TextLength);
  });
}

Serializer& XMLPacketSerializer::Write(const MetaInfo& meta, const Common::Error& value) {
  if (Excludes(meta)) {
    return *this;
  }
  // Serialized first: a form too long for the packet is refused before any
  // of the field is written.
  uint32_t size = 0;
  const std::unique_ptr<uint8_t[]> bytes = Common::SerializeError(value, size);
  return WriteBytes(meta, bytes.get(), size);
}

Serializer& XMLPacketSerializer::Write(const MetaInfo& meta, const String& value) {
  return WriteElement(meta, [&] {
    if (!value.empty()) {
      xml_write_text(Text, value, false);
    }
  });
}

Serializer& XMLPacketSerializer::Write(const MetaInfo& meta, uint32_t value) {
  return WriteElement(meta, [&] { AppendDecimal(value); });
}

Serializer& XMLPacketSerializer::Write(const MetaInfo& meta, double value) {
  return WriteElement(meta, [&] {
    // The "%g" form of the C locale whatever the process locale is: six
    // significant digits, trailing zeros dropped, "nan", "inf".
    char digits[32];
    const std::to_chars_result result =
        std::to_chars(std::begin(digits), std::end(digits), value, std::chars_format::general, 6);
    TALVERN_ASSERT(result.ec == std::errc());
    Text.append(digits, result.ptr);
  });
}

Serializer& XMLPacketSerializer::Write(const MetaInfo& meta, uint64_t value) {
  return WriteElement(meta, [&] { AppendDecimal(value); });
}

Serializer& XMLPacketSerializer::Write(const MetaInfo& meta, int32_t value) {
  return WriteElement(meta, [&] { AppendDecimal(value); });
}

Serializer& XMLPacketSerializer::Write(const MetaInfo& meta, int64_t value) {
  return WriteElement(meta, [&] { AppendDecimal(value); });
}

Serializer& XMLPacketSerializer::Write(const MetaInfo& meta, const std::string& value) {
  return WriteElement(meta, [&] { AppendNarrowText(Text, value); });
}

Serializer& XMLPacketSerializer::Write(const MetaInfo& meta, int16_t value) {
  return WriteElement(meta, [&] { AppendDecimal(value); });
}

Serializer& XMLPacketSerializer::Write(const MetaInfo& meta, uint16_t value) {
  return WriteElement(meta, [&] { AppendDecimal(value); });
}

Serializer& XMLPacketSerializer::Write(const MetaInfo& meta, const ByteVector& value) {
  return WriteBytes(meta, value.data(), value.size());
}

Serializer& XMLPacketSerializer::Write(const MetaInfo& meta, const SharedByteBuffer& value) {
  return WriteBytes(meta, value.Data.get(), value.Size);
}

// The root end tag goes straight into the caller's bytes, so that finishing
// copies the text once and never grows it.
void XMLPacketSerializer::DetachTo(ByteVector& out) {
  out.clear();
  out.reserve(Text.size() + PacketEnd.size());
  out.insert(out.end(), Text.begin(), Text.end());
  out.insert(out.end(), PacketEnd.begin(), PacketEnd.end());
  std::string().swap(Text);
}

SharedByteBuffer XMLPacketSerializer::DetachBuffer() {
  SharedByteBuffer buffer;
  buffer.Size = Text.size() + PacketEnd.size();
  buffer.Data = std::make_shared_for_overwrite<uint8_t[]>(buffer.Size);
  std::memcpy(buffer.Data.get(), Text.data(), Text.size());
  std::memcpy(buffer.Data.get() + Text.size(), PacketEnd.data(), PacketEnd.size());
  std::string().swap(Text);
  return buffer;
}

MetaInfo XMLPacketSerializer::CurrentMetaInfo() {
  return Elements.empty() ? MetaInfo{} : NamedMetaInfo(Elements.back());
}

void XMLPacketSerializer::StartWriteMetaInfo(const MetaInfo& meta) {
  if (meta.Name.empty()) {
    return;
  }
  if (Excludes(meta)) {
    SkipNextFinish = true;
    return;
  }
  const uint64_t version =
      Selector != 0 && meta.Selector != 0 ? meta.SelectorVersion : meta.Version;
  Elements.push_back(meta.Name);
  Text += '<';
  Text += meta.Name;
  // Whether the attribute stands depends on the field's own version alone,
  // whichever number it carries.
  if (meta.Version != 0) {
    Text += " version=\"";
    AppendDecimal(version);
    Text += '"';
  }
  Text += '>';
}

void XMLPacketSerializer::FinishWriteMetaInfo(const MetaInfo& meta) {
  if (meta.Name.empty()) {
    return;
  }
  if (SkipNextFinish) {
    SkipNextFinish = false;
    return;
  }
  if (meta.Traits || meta.ExtraTraits) {
    const MetaInfo traits = NamedMetaInfo("traits");
    StartWriteMetaInfo(traits);
    WriteScope scope(*this, traits);
    for (const auto* list : {meta.Traits.get(), meta.ExtraTraits.get()}) {
      if (list == nullptr) {
        continue;
      }
      for (const MetaInfoTrait& trait : *list) {
        // Two blanks after "<trait": each attribute brings its own.
        Text += "<trait  name=\"";
        Text += trait.Name;
        Text += "\" type=\"";
        Text += trait.Type;
        Text += "\">";
        AppendNarrowText(Text, trait.Value);
        Text += "</trait>";
      }
    }
    // Closed here for the same reason as in a typed write.
    scope.Finish();
  }
  Text += "</";
  Text += meta.Name;
  Text += '>';
  TALVERN_ASSERT(!Elements.empty());
  if (!Elements.empty()) {
    Elements.pop_back();
  }
}

void XMLPacketSerializer::SetSideField(uint64_t value) { SideField = value; }

uint64_t XMLPacketSerializer::GetSideField() { return SideField; }

void XMLPacketSerializer::AppendRaw(const uint8_t* bytes, uint64_t count) {
  if (bytes == nullptr) {
    return;
  }
  Text.append(reinterpret_cast<const char*>(bytes), count);
}

std::unique_ptr<Serializer> CreateXMLPacketSerializer(uint32_t kind, uint32_t selector) {
  return std::make_unique<XMLPacketSerializer>(kind, selector);
}

}  // namespace Serialization
