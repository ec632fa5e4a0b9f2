#pragma once

// File times set back for tests of what watches them.

#include <string>

namespace Testing {

// Gives the entry at path and, for a directory, every entry below it a
// modification time far in the past (links themselves, not their targets).
// A later write then shows as a change of the time, also when it comes
// within the same tick of the file clock as the write before. Fails the
// test on an error.
void AgeTree(const std::string& path);

}  // namespace Testing
