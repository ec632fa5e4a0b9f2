#pragma once

// What the backup tests check of the recording engine (backup_engine.h)
// and of the errors a backup gives.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "testing/backup_engine.h"

namespace FileTesting {

// size bytes that differ from their neighbours, so that a piece out of
// place shows.
inline Bytes CountingBytes(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  return bytes;
}

// Every chunk of the writer has been ended and every buffer freed.
inline void ExpectAllReleased(const RecordingChunkWriter& writer) {
  EXPECT_EQ(writer.OpenChunks, 0);
  EXPECT_EQ(writer.LiveBuffers, 0);
  for (const RecordedChunk& chunk : writer.Chunks) {
    EXPECT_TRUE(chunk.Ended) << "chunk " << chunk.Type;
  }
}

// The UTF-16 parameter name of the error's top node, or null.
inline const char16_t* WideParamOf(const Common::Error& error, const char* name) {
  return error.GetNode() ? error.GetNode()->Kind->GetWide(error.GetNode(), name) : nullptr;
}

}  // namespace FileTesting
