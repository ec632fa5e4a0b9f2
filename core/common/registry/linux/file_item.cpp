#include "file_item.h"

#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "common/assert.h"
#include "common/cancellation_disabled.h"
#include "common/trace.h"
#include "file/error_codes.h"
#include "file/file_utilities.h"
#include "file/memfile.h"
#include "merge.h"
#include "read_cache.h"
#include "tag_item.h"
#include "xml/xml_reader.h"
#include "xml/xml_writer.h"

namespace Common::Registry {
namespace {

const std::string RootElement = "registry";
const std::string NameAttribute = "name";

// BOM, declaration, tabs and CR LF: the layout every key file is written in.
constexpr uint32_t KeyFileSaveFlags = XmlSaveIndented | XmlSaveByteOrderMark;

// The document read from the file's start, or null when none loads (an
// empty file included).
std::unique_ptr<xml_node> LoadXmlDocument(ri_file& file) {
  file.Rewind();
  std::unique_ptr<xml_node> document;
  uint32_t line = 0;
  uint32_t column = 0;
  if (file.HasError() || !xml_load_document(document, file, line, column)) {
    // A file that could not be read says nothing about its content; one
    // that did not parse (0x4000D from the binary form) gives an empty key
    // until it changes.
    if (Error error = TakeLastError(file); error && error.GetCode() != FileErrorCorrupted) {
      RecordUnstampedRead();
    }
    return nullptr;
  }
  return document;
}

std::unique_ptr<xml_node> NewKeyDocument(const String& keyName) {
  auto root = std::make_unique<xml_node>(RootElement);
  xml_node_set_attribute(root.get(), NameAttribute, keyName);
  return root;
}

class FileItem final : public Item {
 public:
  FileItem(std::unique_ptr<FileAccessor> accessor, const String& keyName, bool created)
      : KeyName(keyName), Accessor(std::move(accessor)) {
    Document.Modified = created;
    Load();
    RootItem = CreateTagItem(CurrentXmlData.get(), &Document);
  }

  // Write-back has no caller to report to: its failure is traced, and the
  // in-memory changes are lost while the key file keeps what it held.
  ~FileItem() override {
    // The last holder is gone: no element item can change the document now.
    // Taking the lock once orders every change that element items made on
    // other threads before what follows (the write-back, or the document's
    // destruction when the key was deleted).
    { std::lock_guard guard(Document.Lock); }
    if (!Document.Modified || Deleted) {
      return;
    }
    // Waiting for the lock and syncing are cancellation points, and a
    // destructor must not unwind.
    Detail::CancellationDisabled uncancellable;
    Error error;
    try {
      error = WriteBack();
    } catch (const std::bad_alloc&) {
      error = MakeFileError(FileErrorNotEnoughMemory, TALVERN_LOCATION);
    }
    if (error) {
      TraceError(TraceErrorLevel, error);
    }
  }

  std::unique_ptr<ItemIterator> CreateIterator() override { return RootItem->CreateIterator(); }
  std::unique_ptr<ItemProps> CreateProps() override { return RootItem->CreateProps(); }
  void MarkDeleted() override { Deleted = true; }
  Error CreateSubitem(Sort sort, const String& name, std::unique_ptr<Item>& item) override {
    return RootItem->CreateSubitem(sort, name, item);
  }

 private:
  // A file that is missing, unreadable or does not load gives an empty key.
  // Loading alone never marks the item modified: a process that only read
  // such a file must not replace it.
  void Load() {
    std::unique_ptr<ri_file> file;
    if (Error error = Accessor->LockShared(file); error) {
      if (error.GetCode() != FileErrorDoesNotExist) {
        TraceError(TraceWarning, error);
      }
    } else {
      CurrentXmlData = LoadXmlDocument(*file);
      if (CurrentXmlData) {
        OriginalData = LoadXmlDocument(*file);
      }
    }
    // The shared lock is held only while the file is read.
    file.reset();
    if (!CurrentXmlData) {
      OriginalData.reset();
      CurrentXmlData = NewKeyDocument(KeyName);
    }
    // Another name is reported and the file used as it is.
    if (xml_node_get_attribute(CurrentXmlData.get(), NameAttribute, String()) != KeyName) {
      AssertFailed("CurrentXmlData->getString(ATTR_NAME, String()) == name", __FILE__, __LINE__);
    }
  }

  Error WriteBack() {
    std::unique_ptr<rio_file> locked;
    if (Error error = Accessor->LockExclusive(locked)) {
      return error;
    }
    const std::unique_ptr<xml_node> onDisk = LoadXmlDocument(*locked);
    const std::unique_ptr<xml_node> merged = NewKeyDocument(KeyName);
    Merge(OriginalData.get(), CurrentXmlData.get(), onDisk.get(), merged.get());

    const std::unique_ptr<MemoryFile> content = CreateMemoryFile();
    if (!content) {
      return MakeFileError(FileErrorNotEnoughMemory, TALVERN_LOCATION);
    }
    xml_save_document(merged.get(), *content, KeyFileSaveFlags);
    if (Error error = TakeLastError(*content)) {
      return error;
    }

    std::unique_ptr<ro_file> temporary;
    if (Error error = Accessor->CreateTemporary(temporary)) {
      return error;
    }
    temporary->Rewind();
    ::Write(*temporary, content->GetData(), content->GetSize());
    temporary->Truncate(content->GetSize());
    temporary->Flush();
    if (Error error = TakeLastError(*temporary)) {
      // The temporary file stays; the next writer removes it.
      return error;
    }
    temporary.reset();
    // The exclusive lock on the key file is held until after the rename.
    return Accessor->Commit();
  }

  const String KeyName;
  std::unique_ptr<FileAccessor> Accessor;
  // As loaded; null when nothing loaded.
  std::unique_ptr<xml_node> OriginalData;
  // The working copy that every item of the file's elements points into.
  std::unique_ptr<xml_node> CurrentXmlData;
  bool Deleted = false;
  // Every change through the file's element items sets its flag.
  TagDocument Document;
  std::unique_ptr<Item> RootItem;
};

}  // namespace

std::unique_ptr<Item> CreateFileItem(std::unique_ptr<FileAccessor> accessor, const String& keyName,
                                     bool created) {
  return std::make_unique<FileItem>(std::move(accessor), keyName, created);
}

}  // namespace Common::Registry
