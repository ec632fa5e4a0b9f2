// The operand record of "BKUP" and "RSTR" as the engine lays it out.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "file/backup_stream.h"
#include "testing/backup_engine.h"

namespace {

// The record is copied into raw bytes and compared at fixed offsets: code at 0, writer at 8,
// callback at 16, flags at 24, name at 32. A field moved or resized in the struct fails here.
TEST(BackupRecordTest, FieldsSitAtTheEngineOffsets) {
  FileTesting::RecordingChunkWriter writer;
  FileTesting::RecordingCallback callback;
  const char16_t name[] = u"entry";
  backup_record record{};
  record.Control.Code = ControlCodeRestore;
  record.Stream = FileTesting::BackupStream(writer, &callback, 0x0C);
  record.Name = name;

  uint8_t bytes[sizeof record];
  std::memcpy(bytes, &record, sizeof record);
  const uint8_t code[8] = {'R', 'S', 'T', 'R', 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes, code, 8), 0);
  auto pointerAt = [&](size_t offset) {
    uintptr_t value = 0;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
  };
  // The cast to the base class matters: the record holds a base pointer, which can differ from the
  // address of the derived object.
  EXPECT_EQ(pointerAt(8), reinterpret_cast<uintptr_t>(static_cast<BackupChunkWriter*>(&writer)));
  EXPECT_EQ(pointerAt(16), reinterpret_cast<uintptr_t>(static_cast<BackupCallback*>(&callback)));
  // 0x0C as four little-endian bytes.
  const uint8_t flags[4] = {0x0C, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes + 24, flags, 4), 0);
  EXPECT_EQ(pointerAt(32), reinterpret_cast<uintptr_t>(name));
}

}  // namespace
