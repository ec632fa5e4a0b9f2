#pragma once

// Byte-for-unit copies between narrow text and UTF-16, for texts known to be
// ASCII or Latin-1 (fixed texts, protocol names). No conversion happens.

#include <memory>

// The low 8 bits of each unit, zero-terminated; null for null.
std::unique_ptr<char[]> NarrowCopy(const char16_t* text);
// Each byte zero-extended to one unit, zero-terminated; null for null. Fails
// only by running out of memory (std::bad_alloc).
std::unique_ptr<char16_t[]> AsciiToUtf16Array(const char* text);
