/*
 * Reads lines with BIO_gets through a BIO from CreateFileBio and checks the text, the terminator
 * and where the file stands afterwards. FileWith supplies a rewound memory file, and Gets wraps
 * one call in a buffer with guard bytes behind it. Each test keeps the file alive beside the BIO,
 * which only borrows it. The last test reads a file on disk in a second thread, to see a pending
 * cancellation held back until gets has returned.
 */
#include "file_bio.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <pthread.h>

#include <memory>
#include <string>
#include <vector>

#include "common/utf_conversion.h"
#include "file/memfile.h"
#include "file/posix_dir.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace Network {
namespace {

std::unique_ptr<Common::MemoryFile> FileWith(const std::string& content) {
  std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
  uint64_t done = 0;
  file->Write(content.data(), content.size(), done);
  EXPECT_EQ(done, content.size());
  // Writing leaves the position at the end, where the first gets would find nothing.
  file->Rewind();
  return file;
}

// One gets into a buffer of exactly size bytes, followed by guard bytes
// that must stay as they were.
struct GetsResult {
  int Length;
  std::string Text;
  bool GuardKept;
  bool Terminated;
};

GetsResult Gets(BIO* bio, int size) {
  // Not zero, so a terminator written one byte too far shows as well.
  constexpr char Guard = '\x5A';
  std::vector<char> buffer(static_cast<size_t>(size) + 8, Guard);
  const int length = BIO_gets(bio, buffer.data(), size);
  GetsResult result{length, {}, true, false};
  for (size_t at = static_cast<size_t>(size); at < buffer.size(); ++at) {
    result.GuardKept = result.GuardKept && buffer[at] == Guard;
  }
  // The test keeps the index inside the buffer. With size 0 even a length of 0 fails it, so
  // Terminated stays false and only Length means something.
  if (length >= 0 && length < size) {
    result.Terminated = buffer[static_cast<size_t>(length)] == '\0';
    result.Text.assign(buffer.data(), static_cast<size_t>(length));
  }
  return result;
}

TEST(FileBio, TwoLinesComeBackOneByOneWithTheirLineFeeds) {
  auto file = FileWith("first line\nsecond\n");
  std::shared_ptr<BIO> bio = CreateFileBio(*file);
  ASSERT_TRUE(bio);
  EXPECT_EQ(BIO_method_type(bio.get()), 0x0402);
  EXPECT_STREQ(BIO_method_name(bio.get()), "ri_file");

  const GetsResult first = Gets(bio.get(), 256);
  EXPECT_EQ(first.Length, 11);
  EXPECT_EQ(first.Text, "first line\n");
  EXPECT_TRUE(first.Terminated);
  const GetsResult second = Gets(bio.get(), 256);
  EXPECT_EQ(second.Text, "second\n");
  EXPECT_EQ(Gets(bio.get(), 256).Length, 0);
}

// A line as long as OpenSSL's line buffer, or longer, comes back in pieces
// of at most size - 1 bytes, each terminated inside the buffer.
TEST(FileBio, LongLinesNeverWritePastTheBuffer) {
  constexpr int Size = 256;
  // 255 bytes fill one read exactly, with nothing to seek back over. 256 leave the line feed alone
  // for a second piece. 1000 come as three pieces of 255 and one of 235, whose read also takes the
  // 5 bytes of "next\n" and has to give them back.
  for (const size_t lineLength : {size_t{255}, size_t{256}, size_t{1000}}) {
    SCOPED_TRACE(lineLength);
    std::string line(lineLength - 1, 'a');
    for (size_t at = 0; at < line.size(); ++at) {
      line[at] = static_cast<char>('a' + at % 26);
    }
    line += '\n';
    auto file = FileWith(line + "next\n");
    std::shared_ptr<BIO> bio = CreateFileBio(*file);
    ASSERT_TRUE(bio);
    std::string read;
    while (read.size() < line.size()) {
      const GetsResult piece = Gets(bio.get(), Size);
      ASSERT_TRUE(piece.GuardKept);
      ASSERT_TRUE(piece.Terminated);
      ASSERT_GT(piece.Length, 0);
      ASSERT_LE(piece.Length, Size - 1);
      read += piece.Text;
    }
    EXPECT_EQ(read, line);
    EXPECT_EQ(Gets(bio.get(), Size).Text, "next\n");
  }
}

// Size 1 has room for the terminator only, and size 0 not even for that. Both return before the
// file is read.
TEST(FileBio, BuffersBelowTwoBytesGetNothing) {
  auto file = FileWith("x\n");
  std::shared_ptr<BIO> bio = CreateFileBio(*file);
  ASSERT_TRUE(bio);
  const GetsResult one = Gets(bio.get(), 1);
  EXPECT_EQ(one.Length, 0);
  EXPECT_TRUE(one.Terminated);
  EXPECT_TRUE(one.GuardKept);
  EXPECT_EQ(Gets(bio.get(), 0).Length, 0);
  // Nothing was taken from the file.
  EXPECT_EQ(Gets(bio.get(), 16).Text, "x\n");
}

TEST(FileBio, FreeingTheBioLeavesTheFileOpen) {
  auto file = FileWith("a\nb\n");
  {
    std::shared_ptr<BIO> bio = CreateFileBio(*file);
    ASSERT_TRUE(bio);
    EXPECT_EQ(Gets(bio.get(), 16).Text, "a\n");
  }
  char rest[4] = {};
  uint64_t done = 0;
  // The gets above read all 4 bytes and moved back 2, so this read starts at "b", provided that
  // freeing the BIO neither closed nor moved the file.
  file->Read(rest, 2, done);
  EXPECT_FALSE(file->HasError());
  EXPECT_EQ(std::string(rest, done), "b\n");
}

// Lives in the test's frame, so the line can still be read after the thread was unwound.
struct StoppedReader {
  ri_file* File;
  // What gets gave before the stop took effect.
  std::string Line;
};

void* ReadWithAStopPending(void* argument) {
  auto& reader = *static_cast<StoppedReader*>(argument);
  const std::shared_ptr<BIO> bio = CreateFileBio(*reader.File);
  // With the default deferred type this only marks the request, which acts at the next
  // cancellation point reached while cancellation is enabled.
  pthread_cancel(pthread_self());
  reader.Line = Gets(bio.get(), 256).Text;
  // The stop has to act here. Had it acted inside gets, Line would have stayed empty, and had it
  // been lost, the thread would return null instead of PTHREAD_CANCELED.
  pthread_testcancel();
  return nullptr;
}

// The read inside gets is a cancellation point of the system: a stop must
// not unwind the thread through OpenSSL's reader, which called gets.
TEST(FileBio, AStopPendingDuringGetsActsOnlyAfterIt) {
  const Testing::TempDir temp;
  Testing::WriteTextFile(temp / "lines", "first\nsecond\n");
  const std::unique_ptr<posix_dir> current = posix_dir::OpenCurrentDir();
  ASSERT_TRUE(current);
  const std::unique_ptr<ri_file> file(
      current->OpenFile(Utf8ToUtf16(temp / "lines").c_str(), false));
  ASSERT_TRUE(file);
  StoppedReader reader{file.get(), {}};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, ReadWithAStopPending, &reader), 0);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_EQ(reader.Line, "first\n");
}

}  // namespace
}  // namespace Network
