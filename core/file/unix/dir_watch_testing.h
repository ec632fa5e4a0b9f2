#pragma once

// Test seams of the directory change notification. For tests only.

#include <sys/stat.h>

#include <cstdint>

#include "unix/dir_watch.h"

namespace FileTesting {

// The poll's stat (following symbolic links); null restores stat. Called on
// the polling thread without any lock held, so it may block or count.
using DirWatchStat = int (*)(const char* path, struct stat* result);
void SetDirWatchStat(DirWatchStat stat);

// The wait between two polls is max(floor, period / armed count)
// milliseconds; SetDirWatchTimings(100, 1000) restores the defaults.
void SetDirWatchTimings(uint32_t floorMs, uint32_t periodMs);

// Stops and joins the polling thread as StopDirNotificationThread does, but
// the next arming starts a new one.
void StopDirNotificationThreadForRestart();

}  // namespace FileTesting
