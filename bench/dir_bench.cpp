// Listing a directory of 100,000 entries with name, type, size and mode
// through posix_dir::GetIterator, next to opendir, readdir and an lstat of
// each entry in the same run. The entries are made once, in a temporary
// directory in $TMPDIR (or /tmp), and removed at exit.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "file/posix_dir.h"

namespace {

// Times two ways of walking one large directory and adds up what they find in a Tally. Both
// benchmarks get the shared directory from BenchDirectory::Get and give up if Ready is false, so a
// partly filled directory is never measured. Each pass starts a fresh Tally, and Report checks the
// last one against EntryCount after the loop.
constexpr int EntryCount = 100000;

// The directory of EntryCount empty files, made on first use.
class BenchDirectory {
 public:
  // Ready turns true only after the last file is made. If mkdtemp fails, Path is cleared; if a
  // later open fails, Path stays set so that the destructor still removes what was made.
  BenchDirectory() {
    const char* base = std::getenv("TMPDIR");
    Path = std::string(base && *base ? base : "/tmp") + "/talvern-dir-bench-XXXXXX";
    if (mkdtemp(Path.data()) == nullptr) {
      Path.clear();
      return;
    }
    for (int i = 0; i < EntryCount; ++i) {
      const std::string name = Path + "/entry-" + std::to_string(i);
      const int descriptor = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (descriptor == -1) {
        Ready = false;
        return;
      }
      // Closed at once, since holding 100,000 descriptors open would exceed usual process limits.
      close(descriptor);
    }
    Ready = true;
  }
  ~BenchDirectory() {
    // An empty Path means that no directory was made. The error_code form of remove_all reports
    // failures without throwing out of the destructor.
    if (!Path.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(Path, ignored);
    }
  }
  // A copy would remove the directory in its own destructor while the original still uses it.
  BenchDirectory(const BenchDirectory&) = delete;
  BenchDirectory& operator=(const BenchDirectory&) = delete;

  static const BenchDirectory& Get() {
    static const BenchDirectory directory;
    return directory;
  }

  std::string Path;
  bool Ready = false;
};

// What a listing gathers, so that no query can be left out.
struct Tally {
  uint64_t Names = 0;
  uint64_t Types = 0;
  uint64_t Sizes = 0;
  uint64_t Modes = 0;
};

void Report(benchmark::State& state, const Tally& tally) {
  benchmark::DoNotOptimize(tally);
  state.SetItemsProcessed(state.iterations() * EntryCount);
  // An entry that was missed, or counted twice, in the last pass makes the run an error instead of
  // a misleadingly fast result.
  if (tally.Names != EntryCount) {
    state.SkipWithError("the listing did not give every entry");
  }
}

void RawReaddirAndLstat(benchmark::State& state) {
  const BenchDirectory& directory = BenchDirectory::Get();
  if (!directory.Ready) {
    state.SkipWithError("cannot make the entries");
    return;
  }
  std::string path = directory.Path + "/";
  // Length of the prefix with its slash. Each entry cuts path back to it and appends its name, so
  // the string's storage is reused: after "entry-12", only the prefix remains before "entry-13" is
  // added.
  const size_t directoryLength = path.size();
  Tally tally;
  for (auto _ : state) {
    tally = Tally();
    DIR* handle = opendir(directory.Path.c_str());
    if (handle == nullptr) {
      state.SkipWithError("opendir failed");
      return;
    }
    while (dirent* entry = readdir(handle)) {
      // These two are not among the created files; counting them would give 100,002 names.
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
        continue;
      }
      path.resize(directoryLength);
      path += entry->d_name;
      struct stat status {};
      // lstat describes a link itself and not its target. An entry that fails here is left out of
      // Names, which Report then notices.
      if (lstat(path.c_str(), &status) != 0) {
        continue;
      }
      tally.Names += std::strlen(entry->d_name) > 0;
      tally.Types += S_ISREG(status.st_mode);
      tally.Sizes += static_cast<uint64_t>(status.st_size);
      // The mask drops the file type bits. If the umask leaves 0644, which is 420, a full pass
      // adds up to 42,000,000.
      tally.Modes += status.st_mode & 0777;
    }
    closedir(handle);
  }
  Report(state, tally);
}

void PosixDirIterator(benchmark::State& state) {
  const BenchDirectory& directory = BenchDirectory::Get();
  if (!directory.Ready) {
    state.SkipWithError("cannot make the entries");
    return;
  }
  std::unique_ptr<posix_dir> current = posix_dir::OpenCurrentDir();
  const std::u16string name(directory.Path.begin(), directory.Path.end());
  // Opened once before the loop, so a pass covers making the iterator and walking it, but not
  // opening the directory by name.
  std::unique_ptr<i_dir> listed(current->OpenSubDir(name.c_str()));
  Tally tally;
  for (auto _ : state) {
    tally = Tally();
    std::unique_ptr<i_dir::iterator> walker(listed->GetIterator());
    if (walker == nullptr) {
      state.SkipWithError("GetIterator failed");
      return;
    }
    // HasError is also the end test: the walk stops when Next runs past the last entry. A real
    // failure stops it the same way and shows up as too few names.
    for (; !walker->HasError(); walker->Next()) {
      tally.Names += walker->GetName()[0] != u'\0';
      tally.Types += walker->GetType() == EntryTypeRegular;
      tally.Sizes += walker->GetSize();
      tally.Modes += walker->GetMode() & 0777;
    }
  }
  Report(state, tally);
}

BENCHMARK(RawReaddirAndLstat)->Unit(benchmark::kMillisecond);
BENCHMARK(PosixDirIterator)->Unit(benchmark::kMillisecond);

}  // namespace
