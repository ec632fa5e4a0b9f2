#pragma once

// A directory that only knows its path and can be watched for changes, as
// the POSIX directory is: its notification operations act on its watch
// record, and the temporaries that the polling thread makes share it.

#include <memory>
#include <string>
#include <utility>

#include "file/dir.h"
#include "testing/object_model_doubles.h"
#include "unix/dir_watch.h"

namespace FileTesting {

class WatchedDir : public PlainReadDir {
 public:
  explicit WatchedDir(std::string path, DirWatchRef watch = {})
      : NativePath(std::move(path)), Watch(std::move(watch)) {}

  void EnableNotification(dir_change_callback* callback) override {
    SetLastError(EnableDirWatch(Watch, NativePath, callback, &MakeTemporary));
  }
  void RearmNotification() override { RearmDirWatch(Watch); }

  bool HasWatch() const { return static_cast<bool>(Watch); }

  const std::string NativePath;

 private:
  static std::unique_ptr<i_dir> MakeTemporary(const std::string& path, DirWatchRef watch) {
    return std::make_unique<WatchedDir>(path, std::move(watch));
  }

  DirWatchRef Watch;
};

}  // namespace FileTesting
