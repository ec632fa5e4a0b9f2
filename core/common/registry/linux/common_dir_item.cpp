#include "common_dir_item.h"

#include <optional>
#include <string>
#include <utility>

#include "common/assert.h"
#include "common/registry/registry_errors.h"
#include "file/error_codes.h"
#include "file/file_name_conversion.h"
#include "file/file_utilities.h"
#include "file_accessor.h"
#include "file_item.h"
#include "read_cache.h"
#include "registry_error.h"

namespace Common::Registry {

namespace {

// A new object over the same directory, or the error why there is none.
Error CopyDirectory(rio_dir& directory, std::unique_ptr<rio_dir>& copy) {
  copy.reset(directory.OpenSubDir(u"."));
  Error error = TakeLastError(directory);
  if (copy) {
    return NoError;
  }
  return error ? error : MakeRegistryError(RegistryErrorCreateDirectory, TALVERN_LOCATION);
}

// The key file's item, whose accessor works in its own copy of directory.
// A created key's file comes into being at release.
Error CreateKeyFileItem(rio_dir& directory, const String& fileName, const String& keyName,
                        bool created, std::unique_ptr<Item>& item) {
  std::unique_ptr<rio_dir> copy;
  if (Error error = CopyDirectory(directory, copy)) {
    return error;
  }
  item = CreateFileItem(CreateCommonFileAccessor(std::move(copy), fileName), keyName, created);
  return NoError;
}

class CommonDirItemIterator : public ItemIterator {
 public:
  // Borrows the directory and the affixes from its item, which the parent
  // node keeps while the iterator lives.
  CommonDirItemIterator(std::unique_ptr<i_dir::iterator> entries, rio_dir& directory,
                        const String& prefix, const String& suffix)
      : Entries(std::move(entries)), Directory(directory), Prefix(prefix), Suffix(suffix) {
    NoteFailedListing();
  }

  void Next() override {
    if (IsValid()) {
      Entries->Next();
      NoteFailedListing();
    }
  }
  bool IsValid() override { return !Entries->HasError(); }
  String GetName() override { return KeyNameOfFile(FileName(), Prefix, Suffix); }
  Sort GetSort() override { return KEY; }

  Error GetItem(std::unique_ptr<Item>& item) override {
    return CreateKeyFileItem(Directory, FileName(), GetName(), false, item);
  }

  // Only a removal that succeeded takes the open key's data away: after a
  // failure the file is still there and its nodes keep what they hold.
  Error Delete(const std::function<void()>& invalidateChild) override {
    std::unique_ptr<rio_dir> copy;
    if (Error error = CopyDirectory(Directory, copy)) {
      return error;
    }
    if (Error error = CreateCommonFileAccessor(std::move(copy), FileName())->Remove()) {
      return error;
    }
    invalidateChild();
    return NoError;
  }

 private:
  // A listing that ends in a failure, not at its end, may have missed the
  // entry sought: what it found is no outcome a read cache may keep.
  void NoteFailedListing() {
    if (Entries->HasError() && Entries->GetLastError().GetCode() != FileErrorEndOfFile) {
      RecordUnstampedRead();
    }
  }

  String FileName() {
    const char16_t* name = IsValid() ? Entries->GetName() : nullptr;
    return name ? String(name) : String();
  }

  const std::unique_ptr<i_dir::iterator> Entries;
  rio_dir& Directory;
  const String& Prefix;
  const String& Suffix;
};

class CommonDirItem : public Item {
 public:
  CommonDirItem(std::unique_ptr<rio_dir> directory, String prefix, String suffix)
      : Directory(std::move(directory)), Prefix(std::move(prefix)), Suffix(std::move(suffix)) {
    TALVERN_ASSERT(Directory.get());
  }

  std::unique_ptr<ItemIterator> CreateIterator() override {
    if (!Directory) {
      return nullptr;
    }
    if (IsRecordingStamps()) {
      RecordListedDirectory();
    }
    std::unique_ptr<i_dir::iterator> entries(Directory->GetIterator());
    TakeLastError(*Directory);
    if (!entries) {
      // No listing says nothing of the entries: the directory may be
      // readable again at once, with the same stamp.
      RecordUnstampedRead();
      return nullptr;
    }
    return std::make_unique<CommonDirItemIterator>(std::move(entries), *Directory, Prefix, Suffix);
  }

  std::unique_ptr<ItemProps> CreateProps() override { return nullptr; }
  void MarkDeleted() override {}

  // The file comes into being when the new key is first written back.
  Error CreateSubitem(Sort sort, const String& name, std::unique_ptr<Item>& item) override {
    if (sort != KEY || !Directory) {
      return MakeRegistryError(RegistryErrorNotSupported, TALVERN_LOCATION);
    }
    return CreateKeyFileItem(*Directory, Prefix + name + Suffix, name, true, item);
  }

 private:
  // Taken before the listing, so that an entry added or removed while it
  // runs changes the directory after its stamp.
  void RecordListedDirectory() {
    const char16_t* path = Directory->GetPathText();
    std::optional<std::string> native = path ? FileNameToNative(path) : std::nullopt;
    if (native) {
      RecordDirectory(*native);
    } else {
      RecordUnstampedRead();
    }
  }

  const std::unique_ptr<rio_dir> Directory;
  const String Prefix;
  const String Suffix;
};

class CommonDirItemFab : public ItemFab {
 public:
  explicit CommonDirItemFab(std::unique_ptr<rio_dir> rootDirectory)
      : RootDirectory(std::move(rootDirectory)) {}

  Error Create(const RegistryDirInitializer& initializer, std::unique_ptr<Item>& item) override {
    std::unique_ptr<rio_dir> current;
    if (!RootDirectory || CopyDirectory(*RootDirectory, current)) {
      return MakeRegistryError(RegistryErrorCreateDirectory, TALVERN_LOCATION);
    }
    const String& path = initializer.Directory;
    for (size_t start = 0; start < path.size();) {
      size_t end = std::min(path.find(u'/', start), path.size());
      String component = path.substr(start, end - start);
      start = end + 1;
      if (component.empty()) {
        continue;
      }
      // A directory object only names a path; it is made without touching
      // the file system, so creating comes only when no object can be had.
      std::unique_ptr<rio_dir> next(current->OpenSubDir(component.c_str()));
      if (!next) {
        current->CreateDir(component.c_str(), nullptr);
        next.reset(current->OpenSubDir(component.c_str()));
      }
      TakeLastError(*current);
      if (!next) {
        return MakeRegistryError(RegistryErrorCreateDirectory, TALVERN_LOCATION);
      }
      current = std::move(next);
    }
    if (Error error = EnsureDirectoryExists(*current, nullptr)) {
      return error;
    }
    item = std::make_unique<CommonDirItem>(std::move(current), initializer.FilePrefix,
                                           initializer.FileSuffix);
    return NoError;
  }

 private:
  const std::unique_ptr<rio_dir> RootDirectory;
};

}  // namespace

String KeyNameOfFile(const String& fileName, const String& prefix, const String& suffix) {
  if (fileName.size() >= prefix.size() + suffix.size() && fileName.starts_with(prefix) &&
      fileName.ends_with(suffix)) {
    return fileName.substr(prefix.size(), fileName.size() - prefix.size() - suffix.size());
  }
  return fileName;
}

std::unique_ptr<ItemFab> CreateCommonDirItemFab(std::unique_ptr<rio_dir> rootDirectory) {
  return std::make_unique<CommonDirItemFab>(std::move(rootDirectory));
}

}  // namespace Common::Registry
