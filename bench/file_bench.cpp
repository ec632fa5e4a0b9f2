// Unbuffered reads and writes of 4 KiB and 1 MiB through posix_file next to
// plain read() and write() on the same kind of file in the same run: a
// temporary file in $TMPDIR (or /tmp), page-cached for reading, kept within
// 16 MiB for writing by moving back to its start.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "unix/posix_file.h"

namespace {

constexpr int64_t FileBound = 16 << 20;

// A temporary file of FileBound bytes, removed when the object goes.
class BenchFile {
 public:
  BenchFile() {
    const char* base = std::getenv("TMPDIR");
    Path = std::string(base && *base ? base : "/tmp") + "/talvern-file-bench-XXXXXX";
    const int descriptor = mkstemp(Path.data());
    const std::vector<char> block(1 << 20, 'b');
    for (int64_t written = 0; descriptor != -1 && written < FileBound; written += 1 << 20) {
      if (write(descriptor, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        break;
      }
    }
    if (descriptor != -1) {
      close(descriptor);
    }
  }
  ~BenchFile() { unlink(Path.c_str()); }
  BenchFile(const BenchFile&) = delete;
  BenchFile& operator=(const BenchFile&) = delete;

  const std::string& GetPath() const { return Path; }

 private:
  std::string Path;
};

std::unique_ptr<posix_file> OpenLibraryFile(const std::string& path, benchmark::State& state) {
  Common::Error error;
  std::unique_ptr<posix_file> file = OpenPosixFile(path.c_str(), O_RDWR, false, 0600, error);
  if (!file) {
    state.SkipWithError("cannot open the file");
  }
  return file;
}

// One transfer of state.range(0) bytes per iteration (transfer answers
// whether all of them moved); at the bound, rewind moves back to the start.
template <typename Transfer, typename Rewind>
void MeasureTransfers(benchmark::State& state, Transfer transfer, Rewind rewind) {
  const int64_t size = state.range(0);
  int64_t position = 0;
  for (auto _ : state) {
    if (position + size > FileBound) {
      rewind();
      position = 0;
    }
    if (!transfer()) {
      state.SkipWithError("short transfer");
      break;
    }
    position += size;
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void LibraryRead(benchmark::State& state) {
  const BenchFile bench;
  std::unique_ptr<posix_file> file = OpenLibraryFile(bench.GetPath(), state);
  std::vector<char> buffer(static_cast<size_t>(state.range(0)));
  MeasureTransfers(
      state,
      [&] {
        uint64_t done = 0;
        file->Read(buffer.data(), buffer.size(), done);
        return done == buffer.size();
      },
      [&] { file->SeekSet(0); });
}

void RawRead(benchmark::State& state) {
  const BenchFile bench;
  const int descriptor = open(bench.GetPath().c_str(), O_RDWR | O_CLOEXEC);
  std::vector<char> buffer(static_cast<size_t>(state.range(0)));
  MeasureTransfers(
      state,
      [&] {
        return read(descriptor, buffer.data(), buffer.size()) ==
               static_cast<ssize_t>(buffer.size());
      },
      [&] { lseek(descriptor, 0, SEEK_SET); });
  close(descriptor);
}

void LibraryWrite(benchmark::State& state) {
  const BenchFile bench;
  std::unique_ptr<posix_file> file = OpenLibraryFile(bench.GetPath(), state);
  const std::vector<char> buffer(static_cast<size_t>(state.range(0)), 'w');
  MeasureTransfers(
      state,
      [&] {
        uint64_t done = 0;
        file->Write(buffer.data(), buffer.size(), done);
        return done == buffer.size();
      },
      [&] { file->SeekSet(0); });
}

void RawWrite(benchmark::State& state) {
  const BenchFile bench;
  const int descriptor = open(bench.GetPath().c_str(), O_RDWR | O_CLOEXEC);
  const std::vector<char> buffer(static_cast<size_t>(state.range(0)), 'w');
  MeasureTransfers(
      state,
      [&] {
        return write(descriptor, buffer.data(), buffer.size()) ==
               static_cast<ssize_t>(buffer.size());
      },
      [&] { lseek(descriptor, 0, SEEK_SET); });
  close(descriptor);
}

BENCHMARK(LibraryRead)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(RawRead)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(LibraryWrite)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(RawWrite)->Arg(4 << 10)->Arg(1 << 20);

}  // namespace
