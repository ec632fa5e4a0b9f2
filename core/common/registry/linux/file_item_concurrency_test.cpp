// Several processes, each with several threads, writing their own values
// into one key file while another process reads it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/file/testing/posix_dir_at.h"
#include "file/memfile.h"
#include "file_item.h"
#include "testing/temp_dir.h"
#include "whole_file_reading.h"
#include "xml/xml_reader.h"

namespace Common::Registry {
namespace {

using FileTesting::PosixDirAt;
using FileTesting::Wide;

constexpr int Writers = 4;
constexpr int ThreadsPerWriter = 4;
constexpr auto WritingTime = std::chrono::seconds(2);
const std::string KeyFile = ".hkcu_k.config";

// One end of a pipe, closed when it goes.
struct PipeEnds {
  PipeEnds() { EXPECT_EQ(pipe2(Ends, O_CLOEXEC), 0); }
  ~PipeEnds() {
    close(Ends[0]);
    close(Ends[1]);
  }
  PipeEnds(const PipeEnds&) = delete;
  PipeEnds& operator=(const PipeEnds&) = delete;

  void Send(int count) const {
    const std::string bytes(static_cast<size_t>(count), 'x');
    EXPECT_EQ(write(Ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // True when count bytes came within the bound.
  bool Receive(int count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int received = 0; received < count;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{Ends[0], POLLIN, 0};
      char byte = 0;
      if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) != 1 ||
          read(Ends[0], &byte, 1) != 1) {
        return false;
      }
      ++received;
    }
    return true;
  }

  int Ends[2] = {-1, -1};
};

std::unique_ptr<Item> OpenItem(const std::string& directory) {
  return CreateFileItem(CreateCommonFileAccessor(PosixDirAt(directory), Wide(KeyFile)), u"k");
}

String ValueName(int writer, int thread) {
  return Wide("p" + std::to_string(writer) + "t" + std::to_string(thread));
}

// The quoted text of the value of that name, or "missing".
std::string QuotedText(Item& file, const String& name) {
  std::unique_ptr<ItemIterator> children = file.CreateIterator();
  for (; children && children->IsValid(); children->Next()) {
    std::unique_ptr<Item> value;
    if (children->GetSort() == VALUE && children->GetName() == name &&
        !children->GetItem(value)) {
      const String text = value->CreateProps()->GetText();
      return std::string(text.begin(), text.end());
    }
  }
  return "missing";
}

bool SetText(Item& file, const String& name, const String& text) {
  std::unique_ptr<Item> value;
  std::unique_ptr<ItemIterator> children = file.CreateIterator();
  for (; children && children->IsValid(); children->Next()) {
    if (children->GetSort() == VALUE && children->GetName() == name) {
      break;
    }
  }
  const Error error = children && children->IsValid() ? children->GetItem(value)
                                                      : file.CreateSubitem(VALUE, name, value);
  if (error) {
    return false;
  }
  std::unique_ptr<ItemProps> props = value->CreateProps();
  props->SetAttribute(u"type", u"Tdword");
  props->SetText(u"\"" + text + u"\"");
  return true;
}

// A writer process: each thread sets its own value to a rising counter, one
// file item per write, until the time is up; after everyone is done it
// checks that the file holds every last counter of its threads.
int RunWriter(const std::string& directory, int writer, const PipeEnds& start,
              const PipeEnds& done, const PipeEnds& check) {
  if (!start.Receive(1)) {
    return 10;
  }
  std::vector<int> lastCounters(ThreadsPerWriter, -1);
  std::vector<int> failed(ThreadsPerWriter, 0);
  {
    const auto deadline = std::chrono::steady_clock::now() + WritingTime;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < ThreadsPerWriter; ++thread) {
      threads.emplace_back([&, thread] {
        int counter = 0;
        do {
          std::unique_ptr<Item> file = OpenItem(directory);
          if (!SetText(*file, ValueName(writer, thread), Wide(std::to_string(counter)))) {
            failed[thread] = 1;
          }
          lastCounters[thread] = counter++;
        } while (std::chrono::steady_clock::now() < deadline);
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }
  done.Send(1);
  if (!check.Receive(1)) {
    return 11;
  }
  const std::unique_ptr<Item> file = OpenItem(directory);
  for (int thread = 0; thread < ThreadsPerWriter; ++thread) {
    if (failed[thread]) {
      return 20 + thread;
    }
    if (QuotedText(*file, ValueName(writer, thread)) !=
        "\"" + std::to_string(lastCounters[thread]) + "\"") {
      return 30 + thread;
    }
  }
  return 0;
}

// A reader process: reads the whole file by its path over and over while the
// writers run; every content it sees is a whole document. Before the first
// write-back the file may be missing or just created empty, never after.
int RunReader(const std::string& directory, const PipeEnds& start, const PipeEnds& check) {
  if (!start.Receive(1)) {
    return 10;
  }
  bool seenContent = false;
  int reads = 0;
  while (true) {
    pollfd stop{check.Ends[0], POLLIN, 0};
    if (poll(&stop, 1, 0) == 1) {
      break;
    }
    const std::string bytes = ReadWholeFile(directory + "/" + KeyFile);
    ++reads;
    if (bytes.empty()) {
      if (seenContent) {
        return 2;
      }
      continue;
    }
    seenContent = true;
    std::unique_ptr<MemoryFile> memory = CreateMemoryFile();
    uint64_t written = 0;
    memory->Write(bytes.data(), bytes.size(), written);
    memory->Rewind();
    std::unique_ptr<xml_node> document;
    uint32_t line = 0;
    uint32_t column = 0;
    if (!xml_load_document(document, *memory, line, column) || document->Name != "registry") {
      return 3;
    }
  }
  return seenContent && reads > 1 ? 0 : 4;
}

TEST(FileItemConcurrency, WritersInSeveralProcessesAndThreadsLoseAndRevertNoValue) {
  const ::Testing::TempDir directory;
  const PipeEnds start;
  const PipeEnds done;
  const PipeEnds check;
  std::vector<pid_t> children;
  for (int child = 0; child <= Writers; ++child) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(60);
      _exit(child == Writers ? RunReader(directory.Path(), start, check)
                             : RunWriter(directory.Path(), child, start, done, check));
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  start.Send(Writers + 1);
  EXPECT_TRUE(done.Receive(Writers));
  // The reader stops when it sees a byte it never takes; the writers take
  // one each.
  check.Send(Writers + 1);
  for (size_t child = 0; child < children.size(); ++child) {
    int status = 0;
    ASSERT_EQ(waitpid(children[child], &status, 0), children[child]);
    ASSERT_TRUE(WIFEXITED(status)) << "child " << child << " status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << (child == Writers ? "reader" : "writer ") << child;
  }
}

}  // namespace
}  // namespace Common::Registry
