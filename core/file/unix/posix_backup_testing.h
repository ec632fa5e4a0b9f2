#pragma once

// Test seam of the POSIX backup (posix_backup.h). For tests only; set it
// while no backup runs.

namespace FileTesting {

// Called by the backup of extended attributes once it knows how long a
// list or value is and before it reads it: with the entry's path and the
// attribute's name, or null for the list of names. A test changes the
// attributes meanwhile. Null removes the hook.
using XattrLengthHook = void (*)(const char* path, const char* name);
void SetXattrLengthHook(XattrLengthHook hook);

}  // namespace FileTesting
