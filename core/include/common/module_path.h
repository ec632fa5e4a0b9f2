#pragma once

// Where this library itself lives, as the dynamic loader reports it. The name
// is taken once at load time; the path is made absolute and normalised.

#include <string>

#include "common/text.h"

// The absolute, normalised file path of this library (empty on failure).
std::string GetModuleFilePath();
// The same path with each byte below 0x80 kept and each byte 0x80-0xFF mapped
// to the unit 0xF800 + byte, so the bytes can be restored whatever their
// encoding.
String GetModuleFilePathW();
// The part of GetModuleFilePath after its last '/'.
std::string GetModuleFileName();
// The name by which the upper layers ask for GetModuleFilePathW: the full
// path of this library, directory and file name; callers cut the directory
// from it themselves.
inline String GetModuleDirectory() { return GetModuleFilePathW(); }
