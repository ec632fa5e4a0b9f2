#pragma once

// The typed tree writer through which every request, reply and parameter
// body is written.
//
// A serializer writes one packet and belongs to the thread that writes it.
// Calling order: any number of properly nested StartWriteMetaInfo / Write /
// FinishWriteMetaInfo calls, then one DetachTo or DetachBuffer, then
// destruction. Each typed Write writes one whole element named by its
// descriptor (nothing but the content for an empty name), or nothing when the
// descriptor's selector excludes the field. Operations throw only what the
// standard library throws: std::bad_alloc when memory runs out and
// std::length_error for a value or packet too long to carry.
//
// The order of the virtual operations is fixed: generated interface code of
// other modules calls them through this table.

#include <cstdint>
#include <string>

#include "common/dynamic_caster.h"
#include "common/error.h"
#include "common/guid.h"
#include "common/text.h"
#include "serialize/byte_buffers.h"
#include "serialize/meta_info.h"

namespace Serialization {

class Serializer : public Common::DynamicCasterImpl {
 public:
  ~Serializer() override = default;

  virtual Serializer& Write(const MetaInfo& meta, bool value) = 0;
  virtual Serializer& Write(const MetaInfo& meta, uint8_t value) = 0;
  virtual Serializer& Write(const MetaInfo& meta,
                            const Common::GuidTemplate<Common::LittleEndian>& value) = 0;
  virtual Serializer& Write(const MetaInfo& meta, const Common::Error& value) = 0;
  virtual Serializer& Write(const MetaInfo& meta, const String& value) = 0;
  virtual Serializer& Write(const MetaInfo& meta, uint32_t value) = 0;
  virtual Serializer& Write(const MetaInfo& meta, double value) = 0;
  virtual Serializer& Write(const MetaInfo& meta, uint64_t value) = 0;
  virtual Serializer& Write(const MetaInfo& meta, int32_t value) = 0;
  virtual Serializer& Write(const MetaInfo& meta, int64_t value) = 0;
  // Narrow text: each byte is the character of that code (0 to 255).
  virtual Serializer& Write(const MetaInfo& meta, const std::string& value) = 0;
  virtual Serializer& Write(const MetaInfo& meta, int16_t value) = 0;
  virtual Serializer& Write(const MetaInfo& meta, uint16_t value) = 0;
  // Byte arrays of at most 4294967295 bytes; a longer one throws
  // std::length_error and writes nothing.
  virtual Serializer& Write(const MetaInfo& meta, const ByteVector& value) = 0;
  virtual Serializer& Write(const MetaInfo& meta, const SharedByteBuffer& value) = 0;

  // A text pointer would otherwise convert to bool and be written as "1".
  Serializer& Write(const MetaInfo& meta, const char* value) = delete;
  Serializer& Write(const MetaInfo& meta, const char16_t* value) = delete;

  // Ends the packet and replaces the content of out with its bytes. Elements
  // still open are not closed. The serializer is not written to afterwards.
  virtual void DetachTo(ByteVector& out) = 0;
  // Ends the packet as DetachTo does, into a new shared array.
  virtual SharedByteBuffer DetachBuffer() = 0;

  // A descriptor naming the innermost open element (empty name when none is
  // open); every other field is 0, null or false.
  virtual MetaInfo CurrentMetaInfo() = 0;
  // Opens the element of the descriptor, or marks it skipped when its
  // selector excludes it; nothing for an empty name.
  virtual void StartWriteMetaInfo(const MetaInfo& meta) = 0;
  // Writes the descriptor's traits block and closes the element; after a
  // skipped start it only clears the skip; nothing for an empty name.
  virtual void FinishWriteMetaInfo(const MetaInfo& meta) = 0;

  // A number kept for the caller and never interpreted; 0 at creation.
  virtual void SetSideField(uint64_t value) = 0;
  virtual uint64_t GetSideField() = 0;
};

}  // namespace Serialization
