#pragma once

// The typed tree reader through which every request, reply and parameter
// body is read.
//
// A deserializer reads one packet and belongs to the thread that reads it.
// Each typed Read finds the element of its descriptor among the children of
// the current element, converts the element's text into the target and
// leaves the element again (an empty name converts the current element's own
// text). Failures are thrown as Common::Error of facility 0x9C
// (serialize/error_codes.h); a failed read leaves its target unchanged
// unless the conversion had begun. Running out of memory throws
// std::bad_alloc.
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

class Deserializer : public Common::DynamicCasterImpl {
 public:
  ~Deserializer() override = default;

  virtual Deserializer& Read(const MetaInfo& meta, bool& value) = 0;
  virtual Deserializer& Read(const MetaInfo& meta, uint8_t& value) = 0;
  virtual Deserializer& Read(const MetaInfo& meta,
                             Common::GuidTemplate<Common::LittleEndian>& value) = 0;
  virtual Deserializer& Read(const MetaInfo& meta, Common::Error& value) = 0;
  virtual Deserializer& Read(const MetaInfo& meta, String& value) = 0;
  virtual Deserializer& Read(const MetaInfo& meta, uint32_t& value) = 0;
  virtual Deserializer& Read(const MetaInfo& meta, double& value) = 0;
  virtual Deserializer& Read(const MetaInfo& meta, uint64_t& value) = 0;
  virtual Deserializer& Read(const MetaInfo& meta, int32_t& value) = 0;
  virtual Deserializer& Read(const MetaInfo& meta, int64_t& value) = 0;
  // Narrow text: the low byte of each unit, up to the first zero low byte.
  virtual Deserializer& Read(const MetaInfo& meta, std::string& value) = 0;
  virtual Deserializer& Read(const MetaInfo& meta, int16_t& value) = 0;
  virtual Deserializer& Read(const MetaInfo& meta, uint16_t& value) = 0;
  virtual Deserializer& Read(const MetaInfo& meta, ByteVector& value) = 0;
  virtual Deserializer& Read(const MetaInfo& meta, SharedByteBuffer& value) = 0;

  // A descriptor naming the next unread child of the current element (empty
  // name when there is none); every other field is 0, null or false.
  // Readers of containers ask it whether another "item" follows.
  virtual MetaInfo CurrentMetaInfo() = 0;
  // Enters the element of the descriptor; nothing for an empty name.
  virtual void StartReadMetaInfo(const MetaInfo& meta) = 0;
  // Leaves the current element, which the descriptor must name (and carry no
  // trait lists); nothing for an empty name.
  virtual void FinishReadMetaInfo(const MetaInfo& meta) = 0;
  // The version of the element being read: its "version" attribute, else its
  // parent's, else the initial version of the deserializer.
  virtual uint64_t GetSubjectVersion() = 0;
};

}  // namespace Serialization
