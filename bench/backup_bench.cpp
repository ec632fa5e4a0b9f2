// Backup and restore of one 256 MiB regular file through a POSIX directory's
// "BKUP" and "RSTR", into and out of an engine that keeps the chunks in
// memory, next to a plain copy with read and write in pieces of the same
// size. Both sides keep each piece in a buffer of its own, as an engine that
// takes the buffers over does. The file is made in a temporary directory
// (under $TMPDIR, else /tmp) and stays in the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "file/backup_stream.h"
#include "file/posix_dir.h"
#include "file/the_identifier.h"

namespace {

// Moves the same 256 MiB four ways: backup and restore through a directory's IOCTL, and the plain
// read and write that each is compared with. Each benchmark calls TheFixture before its loop, so
// making the source file is not timed. Backup fills a Stored through MemoryWriter and MemoryChunk;
// the two restore benchmarks do this once ahead of their loops, then replay the buffers through
// StoredReader or write them out directly. The target has to be unlinked after every restore pass,
// since the next pass makes it anew.
constexpr uint64_t FileSize = 256ull << 20;
// Used by the plain read, which takes 268435456 / 16384 = 16384 full pieces; the plain write takes
// its sizes from the stored buffers instead.
constexpr uint64_t Piece = 16384;

// The bench's directory with the source file, made once for the run.
struct Fixture {
  Fixture() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp fills in the X characters in place, so Path holds
    // the real name afterwards.
    Path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/backup_bench.XXXXXX";
    if (mkdtemp(Path.data()) == nullptr) {
      std::abort();
    }
    const int out =
        open((Path + "/source").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<uint8_t> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    // FileSize must stay a multiple of the 1 MiB block, because whole blocks are written: 256 of
    // them end exactly at 256 MiB.
    for (uint64_t written = 0; written < FileSize; written += block.size()) {
      if (write(out, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        std::abort();
      }
    }
    close(out);
    // Every byte becomes one UTF-16 unit without decoding, so the temporary path has to be ASCII.
    const std::u16string wide(Path.begin(), Path.end());
    std::unique_ptr<posix_dir> current = posix_dir::OpenCurrentDir();
    Directory.reset(current->OpenSubDir(wide.c_str()));
  }
  // The directory object goes first and rmdir last, because rmdir removes only an empty directory.
  // A target that is already gone makes its unlink fail without effect.
  ~Fixture() {
    Directory.reset();
    unlink((Path + "/source").c_str());
    unlink((Path + "/target").c_str());
    rmdir(Path.c_str());
  }

  std::string Path;
  std::unique_ptr<posix_dir> Directory;
};

// The static is built on the first call and destroyed at exit, which is when the files are
// removed.
Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

// The engine's storage: the buffers of the contents chunk, taken over.
struct Stored {
  // Kept in the order they were written; StoredChunkFile depends on that order to give back the
  // same byte sequence.
  std::vector<std::unique_ptr<raw_data>> Buffers;
};

class MemoryChunk : public BackupChunk {
 public:
  MemoryChunk(Stored& store, bool keep) : Store(store), Keep(keep) {}
  // The bytes are left uninitialized, so a backup does not pay for zeroing memory that is about to
  // be overwritten.
  std::unique_ptr<raw_data> Allocate(uint64_t size) override {
    auto buffer = std::make_unique<raw_data>();
    buffer->Data.reset(new uint8_t[size]);
    buffer->Size = size;
    return buffer;
  }
  // Ownership moves only when Keep is set; otherwise the caller still holds the buffer after the
  // call. The empty error set at the end reports success in both cases.
  void WriteBuffer(std::unique_ptr<raw_data>& buffer) override {
    if (Keep) {
      Store.Buffers.push_back(std::move(buffer));
    }
    SetLastError(Common::Error());
  }

 private:
  Stored& Store;
  bool Keep;
};

class MemoryWriter : public BackupChunkWriter {
 public:
  explicit MemoryWriter(Stored& store) : Store(store) {}
  std::unique_ptr<BackupChunk> CreateChunk(uint32_t type) override {
    // Chunks of other types accept their buffers but store nothing, so Stored holds file contents
    // alone.
    return std::make_unique<MemoryChunk>(Store, type == ChunkTypeContents);
  }

 private:
  Stored& Store;
};

// Reads the stored buffers back as one chunk.
class StoredChunkFile : public i_file {
 public:
  explicit StoredChunkFile(const Stored& store) : Store(store) {}
  // Fills the request across buffer borders. With pieces of 16384 bytes, a first read of 20000
  // copies 16384, moves to Index 1 and copies 3616 more, leaving Within at 3616. After the last
  // buffer, done stays below size, down to 0. An empty piece is stepped over, since Within equals
  // its size at once.
  void Read(void* buffer, uint64_t size, uint64_t& done) override {
    done = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (done < size && Index < Store.Buffers.size()) {
      const raw_data& piece = *Store.Buffers[Index];
      const uint64_t count = std::min(size - done, piece.Size - Within);
      std::memcpy(out + done, piece.Payload() + Within, count);
      done += count;
      Within += count;
      if (Within == piece.Size) {
        ++Index;
        Within = 0;
      }
    }
  }

 private:
  const Stored& Store;
  size_t Index = 0;
  uint64_t Within = 0;
};

class StoredReader : public RestoreChunkReader {
 public:
  explicit StoredReader(const Stored& store) : Store(store) {}
  // Gives one contents chunk and then null, leaving type untouched. A reader therefore serves a
  // single restore.
  std::unique_ptr<i_file> NextChunk(uint8_t& type) override {
    if (Given) {
      return nullptr;
    }
    Given = true;
    type = ChunkTypeContents;
    return std::make_unique<StoredChunkFile>(Store);
  }

 private:
  const Stored& Store;
  bool Given = false;
};

void Backup(posix_dir& directory, Stored& store, benchmark::State& state) {
  MemoryWriter writer(store);
  // The sizeof counts the terminating zero, so the length passed is 7 for the six letters.
  const the_identifier entry(u"source", "source", sizeof "source");
  backup_record record{};
  record.Control.Code = ControlCodeBackup;
  record.Stream.Writer = &writer;
  record.Identifier = &entry;
  // IOCTL gets the address of the Control member inside the record, and its Code selects the
  // request. The writer, entry and record are locals, so they live until the call returns.
  directory.IOCTL(&record.Control);
  if (directory.HasError()) {
    state.SkipWithError("backup failed");
  }
}

void BM_BackupThroughDirectory(benchmark::State& state) {
  Fixture& fixture = TheFixture();
  for (auto _ : state) {
    // Declared inside the loop, so freeing the buffers of each pass is timed, as it is in the
    // plain read.
    Stored store;
    Backup(*fixture.Directory, store, state);
    benchmark::DoNotOptimize(store.Buffers.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize));
}
BENCHMARK(BM_BackupThroughDirectory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BackupPlainRead(benchmark::State& state) {
  Fixture& fixture = TheFixture();
  for (auto _ : state) {
    std::vector<std::unique_ptr<uint8_t[]>> store;
    const int in = open((fixture.Path + "/source").c_str(), O_RDONLY | O_CLOEXEC);
    for (;;) {
      // A new buffer for each read matches the backup's allocations. The one made for the final
      // read, which returns 0 at the end of the file, is dropped.
      std::unique_ptr<uint8_t[]> piece(new uint8_t[Piece]);
      const ssize_t count = read(in, piece.get(), Piece);
      if (count <= 0) {
        break;
      }
      store.push_back(std::move(piece));
    }
    close(in);
    benchmark::DoNotOptimize(store.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize));
}
BENCHMARK(BM_BackupPlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RestoreThroughDirectory(benchmark::State& state) {
  Fixture& fixture = TheFixture();
  Stored store;
  // Runs before the loop and is not timed. If it fails, the state is already marked as skipped and
  // the loop body does not run.
  Backup(*fixture.Directory, store, state);
  for (auto _ : state) {
    // Made anew in each pass, because a used reader would answer null at once and there would be
    // no contents to restore.
    StoredReader reader(store);
    backup_record record{};
    record.Control.Code = ControlCodeRestore;
    record.Stream.Reader = &reader;
    record.Name = u"target";
    fixture.Directory->IOCTL(&record.Control);
    if (fixture.Directory->HasError()) {
      state.SkipWithError("restore failed");
    }
    // Removing the target is kept out of the measured time, but must happen before the next pass.
    state.PauseTiming();
    unlink((fixture.Path + "/target").c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize));
}
BENCHMARK(BM_RestoreThroughDirectory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RestorePlainWrite(benchmark::State& state) {
  Fixture& fixture = TheFixture();
  Stored store;
  Backup(*fixture.Directory, store, state);
  const std::string target = fixture.Path + "/target";
  for (auto _ : state) {
    // O_EXCL makes the open fail if the target exists, so each pass writes a new file and never
    // overwrites an old one.
    const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    for (const std::unique_ptr<raw_data>& piece : store.Buffers) {
      if (write(out, piece->Payload(), piece->Size) != static_cast<ssize_t>(piece->Size)) {
        state.SkipWithError("write failed");
        break;
      }
    }
    // Stays in the timed part, so the result includes bringing the data to storage and not just
    // copying it into the page cache.
    fsync(out);
    close(out);
    state.PauseTiming();
    unlink(target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize));
}
BENCHMARK(BM_RestorePlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
