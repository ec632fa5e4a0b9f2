#pragma once

// Change notification of directories: one process-wide thread that polls the
// modification time of every armed directory and reports a change once.
//
// A directory object arms itself with EnableDirWatch, which gives it a
// watch record (held through a DirWatchRef). The thread polls one record per
// wake-up, in ring order (a record armed or re-armed is polled after all the
// others), and waits max(100, 1000 / armed count) milliseconds on the
// monotonic clock between polls; with nothing armed it waits without limit.
// The first poll of a record only takes its baseline, so a change made
// before it is not reported. A change (also a directory that appears or
// disappears) unlists the record and calls the callback's OnDirChanged on the
// polling thread, with no lock held, with a temporary directory object made
// by the record's DirWatchTarget over the same path and sharing the record.
// The callback re-arms through that object, or not at all; several changes
// between two polls give one notification.
//
// The record keeps its own copy of the path, so the directory object that
// armed it may be destroyed at any time, also while its callback runs: the
// record lives until the last DirWatchRef to it goes.
//
// Every function may be called from any thread, also from a callback.

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "file/dir.h"

class DirWatch;

// One reference to a watch record, released when the handle goes (or is
// turned off through EnableDirWatch with a null callback). An empty handle
// has no record. The release that drops the last reference unlists the record
// and releases its callback.
class DirWatchRef {
 public:
  DirWatchRef() = default;
  DirWatchRef(DirWatchRef&& other) noexcept;
  DirWatchRef& operator=(DirWatchRef&& other) noexcept;
  ~DirWatchRef();

  explicit operator bool() const { return Record != nullptr; }

 private:
  friend class DirWatchAccess;
  DirWatch* Record = nullptr;
};

// How the polling thread makes the temporary directory for a callback: a
// directory object over path that holds watch, so that its
// EnableNotification and RearmNotification act on the shared record and its
// destruction drops the reference. Null (or an exception) loses this one
// notification.
using DirWatchTarget =
    std::function<std::unique_ptr<i_dir>(const std::string& path, DirWatchRef watch)>;

// With a callback: arms the directory at path (its native form). Without a
// record yet, starts the polling thread if it is not running and creates the
// record with path and target, not observed yet; with one, path and target
// are those of the record and the old callback is released. The record takes
// a reference to callback and is listed. A thread that cannot be started
// gives 0x40007 "Error occurred while opening the file." without reason, and
// watch stays empty; so does arming after StopDirNotificationThread.
//
// With null: watch drops its reference and becomes empty (nothing when it is
// empty). Returns success.
Common::Error EnableDirWatch(DirWatchRef& watch, const std::string& path,
                             dir_change_callback* callback, const DirWatchTarget& target);

// Lists the record again after a change unlisted it; nothing when watch is
// empty or its record is listed.
void RearmDirWatch(const DirWatchRef& watch);

// Stops and joins the polling thread, for good; runs when the library
// unloads. Directories still armed are our callers' fault and fail the
// assertions "CurrentNotification == 0" and "NotificationCount == 0"; the
// stop goes on. Must not be called from a callback.
void StopDirNotificationThread();
