/*
 * Implements the serializer interface with operations that drop their arguments and return empty
 * or zero results, so a derived test class overrides just the calls it wants to see or make fail.
 * No state is kept between calls, and no order of calls is checked.
 */
#pragma once

// A serializer that writes nothing anywhere, for tests of code that drives a
// serializer: a test overrides the operations it watches.

#include <cstdint>
#include <string>

#include "serialize/serializer.h"

namespace SerializeTesting {

class InertSerializer : public Serialization::Serializer {
 public:
  using MetaInfo = Serialization::MetaInfo;

  // Every Write returns the serializer itself, so chained writes keep working.
  Serializer& Write(const MetaInfo&, bool) override { return *this; }
  Serializer& Write(const MetaInfo&, uint8_t) override { return *this; }
  Serializer& Write(const MetaInfo&, const Common::GuidTemplate<Common::LittleEndian>&) override {
    return *this;
  }
  Serializer& Write(const MetaInfo&, const Common::Error&) override { return *this; }
  Serializer& Write(const MetaInfo&, const String&) override { return *this; }
  Serializer& Write(const MetaInfo&, uint32_t) override { return *this; }
  Serializer& Write(const MetaInfo&, double) override { return *this; }
  Serializer& Write(const MetaInfo&, uint64_t) override { return *this; }
  Serializer& Write(const MetaInfo&, int32_t) override { return *this; }
  Serializer& Write(const MetaInfo&, int64_t) override { return *this; }
  Serializer& Write(const MetaInfo&, const std::string&) override { return *this; }
  Serializer& Write(const MetaInfo&, int16_t) override { return *this; }
  Serializer& Write(const MetaInfo&, uint16_t) override { return *this; }
  Serializer& Write(const MetaInfo&, const ByteVector&) override { return *this; }
  Serializer& Write(const MetaInfo&, const SharedByteBuffer&) override { return *this; }
  // Leaves the caller's vector as it was; it is not cleared.
  void DetachTo(ByteVector&) override {}
  SharedByteBuffer DetachBuffer() override { return {}; }
  MetaInfo CurrentMetaInfo() override { return {}; }
  void StartWriteMetaInfo(const MetaInfo&) override {}
  void FinishWriteMetaInfo(const MetaInfo&) override {}
  void SetSideField(uint64_t) override {}
  // Gives 0 whatever was set before, so a test of saving and restoring the number must override
  // both side field operations, as they share no storage here.
  uint64_t GetSideField() override { return 0; }
};

}  // namespace SerializeTesting
