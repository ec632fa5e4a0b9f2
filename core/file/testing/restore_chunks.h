#pragma once

// Payloads of the restore chunks, written out field by field as the engine
// stores them (little-endian), for the restore tests.

#include <cstdint>
#include <string>

#include "file/dir.h"
#include "testing/backup_engine.h"

namespace FileTesting {

inline Bytes U32Payload(uint32_t value) {
  Bytes bytes;
  PutU32(bytes, value);
  return bytes;
}

// Chunk 5: the last-write time and the second time stamp.
inline Bytes TimesPayload(uint64_t lastWrite, uint64_t second) {
  Bytes bytes;
  PutU64(bytes, lastWrite);
  PutU64(bytes, second);
  return bytes;
}

// Chunk 6: the 20-byte header (record size, type, owner, group, mode), then
// the extra bytes as they are, whatever the size says.
inline Bytes NodeRecord(uint32_t size, uint32_t type, uint32_t uid, uint32_t gid, uint32_t mode,
                        const Bytes& extra = {}) {
  Bytes bytes;
  PutU32(bytes, size);
  PutU32(bytes, type);
  PutU32(bytes, uid);
  PutU32(bytes, gid);
  PutU32(bytes, mode);
  bytes.insert(bytes.end(), extra.begin(), extra.end());
  return bytes;
}

// Chunk 6 of a symbolic link to text: 24 + 2 * units bytes.
inline Bytes LinkRecord(const std::u16string& text, uint32_t mode = 0120777) {
  Bytes extra;
  PutU16(extra, static_cast<uint16_t>(text.size()));
  PutUnits(extra, text);
  PutU16(extra, 0);
  return NodeRecord(static_cast<uint32_t>(20 + extra.size()), EntryTypeSymbolicLink, 0, 0, mode,
                    extra);
}

}  // namespace FileTesting
