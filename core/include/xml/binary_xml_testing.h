#pragma once

// Test seams of the binary XML writer.

#include <cstdint>

#include "file/file.h"

namespace XmlTesting {
// Writes value as the writer writes every varint: one byte per Write call.
void WriteBinaryXmlVarint(o_file& file, uint32_t value);
}  // namespace XmlTesting
