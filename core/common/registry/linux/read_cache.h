#pragma once

// The process's cache of settings read by path. Building a registry, listing
// its directory and parsing a key file costs far more than a setting that is
// read on every connection may; so the outcome of such a read is kept with
// the identity of every directory and key file it came from, and given again
// while a stat of each shows it unchanged. A writer of this process or any
// other replaces a key file by a rename (a new inode) and an editor in place
// leaves another size or time, so no explicit invalidation is needed.
//
// The slow read records what it depends on through hooks that the directory
// and key file items call while a recorder is installed on their thread;
// elsewhere the hooks do nothing. A read whose dependencies could not all be
// recorded is not kept.
//
// All functions may be called from any thread. The cache's one mutex is a
// leaf lock and is never held across a file-system call.

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/registry/registry_value.h"
#include "common/text.h"

namespace Common::Registry {

// The read that the cache stands in for.
using SlowRead = Error (*)(uint32_t root, const String& path, const String& valueName,
                           RegistryValue& value);

// The outcome of slowRead(root, path, valueName, value), from the cache when
// nothing it depended on changed since it was kept. Kept are values and the
// errors "value not found" and "subkey not found"; any other error, a read
// whose dependencies were not all recorded and one that found a file changed
// too recently to tell a later change by its times, are read anew each time.
// Names are matched without regard to case, as the registry matches them.
Error ReadThroughCache(uint32_t root, const String& path, const String& valueName,
                       RegistryValue& value, SlowRead slowRead);

// Forgets every kept outcome: what the registry's roots map onto changed.
void ClearReadCache();

// Whether a recorder is installed on this thread: callers skip the work of
// preparing a record when not.
bool IsRecordingStamps();

// The hooks. Each does nothing without a recorder on this thread.
// The directory at path, stated now: call it before listing the directory,
// so that a change made while it is listed shows on the next check.
void RecordDirectory(const std::string& path);
// The key file at path as the descriptor that is read from holds it: call it
// before the descriptor is read.
void RecordOpenedFile(const std::string& path, int descriptor);
// There was no file at path.
void RecordMissingFile(const std::string& path);
// Something the read depended on could not be recorded: the read is not kept.
void RecordUnstampedRead();

}  // namespace Common::Registry
