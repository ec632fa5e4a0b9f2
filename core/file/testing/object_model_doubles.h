#pragma once

// The smallest concrete files, directories, iterators and identifiers: each
// implements only the pure operations, so every other operation is the
// interface's own default.

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "file/dir.h"
#include "file/file.h"

namespace FileTesting {

// A file of Size bytes that only moves its position.
class PlainFile : public rio_file {
 public:
  explicit PlainFile(uint64_t size) : Size(size) {}

  void Read(void*, uint64_t, uint64_t& done) override { done = 0; }
  void Write(const void*, uint64_t, uint64_t& done) override { done = 0; }
  uint64_t SeekSet(int64_t offset) override { return Position = static_cast<uint64_t>(offset); }
  uint64_t SeekCur(int64_t offset) override { return Position += static_cast<uint64_t>(offset); }
  uint64_t SeekEnd(int64_t offset) override {
    return Position = Size + static_cast<uint64_t>(offset);
  }
  void Truncate(uint64_t length) override { Size = length; }

  uint64_t Size;
  uint64_t Position = 0;
};

// An identifier whose Clone can be made to fail.
class PlainIdentifier : public file_identifier {
 public:
  explicit PlainIdentifier(bool cloneFails = false) : CloneFails(cloneFails) {}
  file_identifier* Clone() const override {
    return CloneFails ? nullptr : new PlainIdentifier(CloneFails);
  }
  bool CloneFails;
};

class PlainIterator : public i_dir::iterator {
 public:
  void Next() override {}
  file_identifier* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override { return u"entry"; }
  uint64_t GetSize() override { return 77; }
  uint32_t GetType() override { return EntryTypeFifo; }
};

// The state that directories opened from one another share: how many are
// alive, and an error that the next OpenSubDir records in its directory.
struct DirWorld {
  int Alive = 0;
  Common::Error NextOpenError;
  std::u16string LastOpenedName;
};

// The pure reading operations of a directory, answering null (and 2 and 0
// for the comparisons), except OpenSubDir by name and OpenDirOfFile.
template <class Directory>
class WithPlainReading : public Directory {
 public:
  using iterator = i_dir::iterator;
  ri_file* OpenFile(const char16_t*, bool) override { return nullptr; }
  ri_file* OpenFile(iterator*, bool) override { return nullptr; }
  ri_file* OpenFile(const file_identifier*, bool) override { return nullptr; }
  i_dir* OpenSubDir(iterator*) override { return nullptr; }
  i_dir* OpenSubDir(const file_identifier*) override { return nullptr; }
  iterator* GetIterator() override { return nullptr; }
  iterator* GetIterator(const char16_t*) override { return nullptr; }
  iterator* GetIterator(const file_identifier*) override { return nullptr; }
  iterator* GetSelfIterator() override { return nullptr; }
  int32_t IsSameOrParent(i_dir*) override { return 2; }
  int32_t Compare(const file_identifier*, const file_identifier*) override { return 0; }
};

// A readable directory without writing side.
class PlainReadDir : public WithPlainReading<ri_dir> {
 public:
  i_dir* OpenSubDir(const char16_t*) override { return nullptr; }
  using WithPlainReading<ri_dir>::OpenSubDir;
  i_dir* OpenDirOfFile(const char16_t**) override { return nullptr; }
};

// A readable and writable directory. OpenSubDir by name makes a new one in
// the same world (recording the world's NextOpenError in this directory, and
// then returning the new one all the same); Create and OpenDirOfFile return
// null, or a new file or directory when Succeed is set.
class PlainDir : public WithPlainReading<rio_dir> {
 public:
  explicit PlainDir(DirWorld& world) : World(world) { ++World.Alive; }
  ~PlainDir() override { --World.Alive; }

  rio_dir* OpenSubDir(const char16_t* name) override {
    World.LastOpenedName = name;
    SetLastError(std::exchange(World.NextOpenError, Common::Error()));
    return new PlainDir(World);
  }
  rio_dir* OpenDirOfFile(const char16_t**) override {
    return Succeed ? new PlainDir(World) : nullptr;
  }
  ro_file* OpenFile(const char16_t*, bool, for_writing_t) override { return nullptr; }
  ro_file* OpenFile(iterator*, bool, for_writing_t) override { return nullptr; }
  ro_file* OpenFile(const file_identifier*, bool, for_writing_t) override { return nullptr; }
  rio_file* OpenFile(const char16_t*, bool, for_reading_and_writing_t) override { return nullptr; }
  rio_file* OpenFile(iterator*, bool, for_reading_and_writing_t) override { return nullptr; }
  rio_file* OpenFile(const file_identifier*, bool, for_reading_and_writing_t) override {
    return nullptr;
  }
  rio_file* Create(const char16_t*, bool, const access_rights*) override {
    return Succeed ? new PlainFile(0) : nullptr;
  }
  void Remove(const char16_t*) override {}
  void Rename(const char16_t*, const char16_t*) override {}
  void CreateDir(const char16_t*, const access_rights*) override {}
  void RemoveDir(const char16_t*) override {}

  DirWorld& World;
  bool Succeed = false;
};

}  // namespace FileTesting
