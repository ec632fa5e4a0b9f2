#pragma once

// What the POSIX directory reads of its test seams (file/posix_dir_testing.h).

#include <string>

// The prefix of the fixed special directories: empty but in tests.
std::string SpecialDirRoot();

// Runs the test's hook, if any, between the check and the change of path.
void EntryChecked(const char* path);
