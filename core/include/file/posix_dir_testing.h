#pragma once

// Test seams of the POSIX directory (posix_dir.h). For tests and benchmarks
// only; set them while no other thread uses a directory.

namespace FileTesting {

// Puts root (copied; null or "" for the machine's own "/") in front of the
// fixed special directories of OpenSpecialDir ("/var/lib", "/tmp",
// "/var/log"), so that tests open them inside a directory of their own.
// "HOME" is read from the environment as always.
void SetSpecialDirRoot(const char* root);

// Called with the entry's full path by SetUnixPermissions and "STME" after
// they have checked the entry and before they change it, so that a test can
// swap the entry meanwhile. Null removes the hook.
using EntryCheckedHook = void (*)(const char* path);
void SetEntryCheckedHook(EntryCheckedHook hook);

}  // namespace FileTesting
