/*
 * Feeds byte streams written by hand to the binary readers and compares the tree, the file's error
 * code and the reading pattern with what is expected. LoadEverySplit is the common path: it loads
 * one stream whole, again with each limit in ReadLimits, and once more through a file that counts
 * reads after an error. The nesting builders supply deep streams for the depth test, and the last
 * test leaves the tree out and records the raw events. Streams are put together with Cat from a
 * header, byte lists and S for the literal characters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/assert_testing.h"
#include "testing/byte_pieces.h"
#include "testing/event_log.h"
#include "testing/split_read_file.h"
#include "xml/binary_xml.h"
#include "xml/xml_reader.h"

namespace {

using Testing::Bytes;
using Testing::Cat;
using Testing::S;
using XmlTesting::Load;
using XmlTesting::LoadOutcome;
using XmlTesting::ReadLimits;

// The iterator pair keeps zero bytes, which these streams are full of; a C string would end at the
// first one.
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

const Bytes Format1 = {'B', 'X', 'M', 'L', 0x01, 0x01};
const Bytes Format2 = {'B', 'X', 'M', 'L', 0x02, 0x01};

// Counts the assertions made while it lives; none of these inputs may
// trigger one.
class NoAssertions {
 public:
  NoAssertions() {
    // The observer captures this, so the object must stay where it is until the destructor has
    // taken the observer out.
    Common::Testing::SetAssertionObserver(
        [this](const char*, const char*, int, const char*) { ++Count; });
  }
  ~NoAssertions() {
    // Empties the slot instead of restoring an earlier observer, so two guards must not overlap:
    // the end of the inner one would leave the outer one counting nothing.
    Common::Testing::SetAssertionObserver({});
    EXPECT_EQ(Count, 0);
  }

 private:
  int Count = 0;
};

// Loads the stream with every read split; all must agree, and none may
// read on once the file holds an error.
LoadOutcome LoadEverySplit(const Bytes& stream) {
  NoAssertions noAssertions;
  const std::string bytes = Text(stream);
  const LoadOutcome whole = Load(bytes);
  for (const uint64_t limit : ReadLimits) {
    EXPECT_EQ(Load(bytes, limit), whole) << "reads of " << limit << ": " << Testing::Hex(stream);
  }
  // This load goes through a file kept here, since Load returns the outcome and not how often the
  // file was read after its error.
  XmlTesting::SplitReadFile file(bytes);
  std::unique_ptr<xml_node> document;
  uint32_t line = 0;
  uint32_t column = 0;
  xml_load_document(document, file, line, column);
  EXPECT_EQ(file.ReadsAfterError, 0) << Testing::Hex(stream);
  return whole;
}

// Format 1, a root of the given depth: every element is "a" (id 0) with
// one child but the innermost.
Bytes Format1Nested(size_t depth) {
  // For depth 2 the bytes after the header are 00 01 'a' 00, then 02 00 00 00, then 01 00, then
  // one 00. The depth must be at least 1, because depth - 1 is unsigned and would wrap at 0.
  Bytes stream = Cat({Format1, {0x00, 0x01, 'a', 0x00}});
  for (size_t level = 1; level < depth; ++level) {
    stream.insert(stream.end(), {0x02, 0x00, 0x00, 0x00});  // two pieces, piece 0, child
  }
  stream.insert(stream.end(), {0x01, 0x00});
  stream.insert(stream.end(), depth - 1, 0x00);  // the piece after each child
  return stream;
}

// Format 2 the same way: name, no attributes, an empty text, the child.
Bytes Format2Nested(size_t depth) {
  // In this format 0 is the end marker, so the name has id 1, and a later use is that id alone
  // with no length or letters.
  Bytes stream = Cat({Format2, {0x01, 0x01, 'a', 0x00, 0x00}});
  for (size_t level = 1; level < depth; ++level) {
    stream.insert(stream.end(), {0x01, 0x00, 0x00});
  }
  stream.insert(stream.end(), {0x00});  // no child of the innermost
  for (size_t level = 1; level < depth; ++level) {
    stream.insert(stream.end(), {0x00, 0x00});  // the text after the child, the end
  }
  return stream;
}

TEST(BinaryXmlReader, ReadsStreamsWrittenByHand) {
  struct Case {
    const char* What;
    Bytes Stream;
    std::string Tree;
  };
  // Format 2 lengths are doubled, and the low bit marks narrow data: 0x04 before "t0" is a text of
  // two bytes, 0x05 before "xy" is two bytes of data. The tree does not take up data, so its piece
  // stays empty.
  const Case cases[] = {
      {"format 1 root alone",
       {0x42, 0x58, 0x4D, 0x4C, 0x01, 0x01, 0x00, 0x01, 0x72, 0x00, 0x01, 0x00},
       "r('')"},
      {"format 1, ids shared by elements and attributes, not consecutive",
       Cat({Format1,
            {0x09, 0x01},
            S("r"),
            {0x02},  // r, two attributes
            {0x83, 0x01, 0x01},
            S("b"),
            {0x01},
            S("2"),  // id 131 "b" = "2"
            {0x04, 0x01},
            S("a"),
            {0x02},
            S("\xC3\xA9"),  // id 4 "a" = e acute
            {0x03},
            {0x02},
            S("t0"),  // three pieces
            {0x83, 0x01, 0x00, 0x01, 0x00},
            {0x02},
            S("t1"),  // child b
            {0x09, 0x01, 0x04, 0x01},
            S("r"),
            {0x01, 0x00},
            {0x00}}),  // child r a="r"
       "r a=\"\xC3\xA9\" b=\"2\"('t0' b('') 't1' r a=\"r\"('') '')"},
      {"format 1, invalid UTF-8 becomes replacement characters",
       Cat({Format1, {0x00, 0x01}, S("r"), {0x00, 0x01, 0x02, 0xC0, 'x'}}), "r('\xEF\xBF\xBDx')"},
      {"the largest id",
       Cat({Format1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01}, S("r"), {0x00, 0x01, 0x00}}), "r('')"},
      {"format 2, narrow data leaves its piece empty",
       Cat({Format2, {0x05, 0x01}, S("r"), {0x00}, {0x05}, S("xy"), {0x00}}), "r('')"},
      {"format 2, a repeated attribute keeps its first value",
       Cat({Format2,
            {0x05, 0x01},
            S("r"),
            {0x07, 0x01},
            S("a"),
            {0x02},
            S("1"),
            {0x07, 0x04},
            S("22"),
            {0x00},
            {0x00},
            {0x00}}),
       "r a=\"1\"('')"},
      {"format 2, children and texts",
       Cat({Format2,      {0x05, 0x01}, S("r"),       {0x00}, {0x04}, S("t0"),
            {0x30, 0x01}, S("c"),       {0x00},       {0x03}, S("d"), {0x00},  // c, data only
            {0x04},       S("t1"),      {0x05, 0x00}, {0x02}, S("x"), {0x00},  // r again, text x
            {0x01},       {0x00}}),                                            // data, end
       "r('t0' c('') 't1' r('x') '')"},
  };
  for (const Case& c : cases) {
    const LoadOutcome outcome = LoadEverySplit(c.Stream);
    EXPECT_TRUE(outcome.Loaded) << c.What << ": " << outcome;
    EXPECT_EQ(outcome.Tree, c.Tree) << c.What;
    EXPECT_EQ(outcome.FileError, 0u) << c.What;
  }
}

TEST(BinaryXmlReader, MalformedStreamsFailWithTheErrorInTheFile) {
  struct Case {
    const char* What;
    Bytes Stream;
    uint32_t FileError;
    std::string Tree;
  };
  const uint32_t Corrupted = FileErrorCorrupted;
  const uint32_t EndOfFile = FileErrorEndOfFile;
  // A failed load still leaves the tree built so far. An element starts with one empty piece and
  // gains another with each child, so the trees show pieces the stream never delivered: in "text
  // count 0 in a child" the root's last '' was not read.
  const Case cases[] = {
      {"a format byte of 3 is no stream, and no error",
       Cat({{'B', 'X', 'M', 'L', 0x03, 0x01}, {0x00, 0x01}, S("r"), {0x00, 0x01, 0x00}}), 0,
       "null"},
      {"header cut", {'B', 'X', 'M', 'L', 0x01}, EndOfFile, "null"},
      {"format 2, no root", Cat({Format2, {0x00}}), Corrupted, "null"},
      {"format 1, text count 0", Cat({Format1, {0x00, 0x01}, S("r"), {0x00, 0x00, 0x00}}),
       Corrupted, "r('')"},
      {"format 1, text count 0 in a child",
       Cat({Format1, {0x00, 0x01}, S("r"), {0x00, 0x02, 0x00}, {0x00, 0x00, 0x00, 0x00}}),
       Corrupted, "r('' r('') '')"},
      {"format 2, odd attribute length",
       Cat({Format2,
            {0x05, 0x01},
            S("r"),
            {0x07, 0x01},
            S("a"),
            {0x03},
            S("1"),
            {0x00},
            {0x00},
            {0x00}}),
       Corrupted, "r('')"},
      {"a varint of six bytes",
       Cat({Format1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01}, S("r"), {0x00, 0x01, 0x00}}),
       Corrupted, "null"},
      {"a varint beyond 32 bits",
       Cat({Format1, {0x80, 0x80, 0x80, 0x80, 0x10, 0x01}, S("r"), {0x00, 0x01, 0x00}}), Corrupted,
       "null"},
      {"attributes counted but missing",
       Cat({Format1, {0x00, 0x01}, S("r"), {0xFF, 0x01, 0x01}, S("a"), {0x00}}), EndOfFile,
       "r a=\"\"('')"},
      {"children counted but missing",
       Cat({Format1, {0x00, 0x01}, S("r"), {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}}), EndOfFile,
       "r('')"},
      {"format 2, attributes never ended",
       Cat({Format2, {0x05, 0x01}, S("r"), {0x07, 0x01}, S("a"), {0x02}, S("1")}), EndOfFile,
       "r a=\"1\"('')"},
      {"format 2, content never ended",
       Cat({Format2, {0x05, 0x01}, S("r"), {0x00, 0x00, 0x05, 0x00, 0x00, 0x00}}), EndOfFile,
       "r('' r('') '')"},
  };
  for (const Case& c : cases) {
    const LoadOutcome outcome = LoadEverySplit(c.Stream);
    EXPECT_FALSE(outcome.Loaded) << c.What;
    // 0 here stands for a stream refused at its format byte: the load fails, yet the file itself
    // holds no error.
    EXPECT_EQ(outcome.FileError, c.FileError) << c.What;
    EXPECT_EQ(outcome.Tree, c.Tree) << c.What;
  }
}

TEST(BinaryXmlReader, AStreamCutAnywhereFailsAndKeepsWhatWasRead) {
  // Both streams end on a byte the reader needs, the letter y in format 1 and the end marker in
  // format 2, so no shorter part is complete.
  const Bytes streams[] = {
      Cat({Format1,
           {0x00, 0x01},
           S("r"),
           {0x01, 0x01, 0x01},
           S("a"),
           {0x01},
           S("v"),
           {0x03},
           {0x01},
           S("x"),
           {0x02, 0x01},
           S("c"),
           {0x00, 0x01, 0x00},
           {0x00},
           {0x02, 0x00, 0x01, 0x00},
           {0x01},
           S("y")}),
      Cat({Format2,
           {0x05, 0x01},
           S("r"),
           {0x07, 0x01},
           S("a"),
           {0x02},
           S("v"),
           {0x00},
           {0x02},
           S("x"),
           {0x09, 0x01},
           S("c"),
           {0x00, 0x00, 0x00},
           {0x03},
           S("d"),
           {0x00}}),
  };
  for (const Bytes& stream : streams) {
    ASSERT_TRUE(LoadEverySplit(stream).Loaded) << Testing::Hex(stream);
    for (size_t cut = 4; cut < stream.size(); ++cut) {
      const Bytes part(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut));
      // The root's name is complete at 9 bytes in both formats: six of header, the id, the length
      // and the letter. Before that there is no document, and the tree prints as null, hence 'n'.
      const LoadOutcome outcome = LoadEverySplit(part);
      EXPECT_FALSE(outcome.Loaded) << cut << ": " << Testing::Hex(part);
      EXPECT_EQ(outcome.FileError, FileErrorEndOfFile) << cut << ": " << Testing::Hex(part);
      // Once the root's name is read, the root stays.
      EXPECT_EQ(outcome.Tree.front(), cut >= 9 ? 'r' : 'n') << cut << ": " << outcome.Tree;
    }
  }
}

TEST(BinaryXmlReader, NestingDeeperThanTheLimitIsCorruption) {
  for (const auto nested : {Format1Nested, Format2Nested}) {
    // The limit itself must still load, so the pair of depths catches a check that is off by one
    // in either direction.
    const LoadOutcome deepest = LoadEverySplit(nested(XmlMaxDepth));
    EXPECT_TRUE(deepest.Loaded) << deepest;
    const LoadOutcome tooDeep = LoadEverySplit(nested(XmlMaxDepth + 1));
    EXPECT_FALSE(tooDeep.Loaded);
    EXPECT_EQ(tooDeep.FileError, FileErrorCorrupted);

    // Only the start of a very deep stream is ever read.
    NoAssertions noAssertions;
    // At 100000 levels the stream is 500007 bytes: 12 for a lone root and 5 for each further
    // level. It is built before the clock starts, so only the load is timed.
    const std::string hostile = Text(nested(100000));
    const auto started = std::chrono::steady_clock::now();
    XmlTesting::SplitReadFile file(hostile);
    std::unique_ptr<xml_node> document;
    uint32_t line = 0;
    uint32_t column = 0;
    EXPECT_FALSE(xml_load_document(document, file, line, column));
    EXPECT_EQ(file.ErrorCode(), FileErrorCorrupted);
    // A level opens with 4 bytes in format 1 and 3 in format 2, so 10 bytes a level leaves room
    // for the header and for reading slightly ahead while staying far below the stream's size.
    EXPECT_LT(file.Position, 10 * XmlMaxDepth);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

TEST(BinaryXmlReader, ALengthBeyondTheFileCostsOnePieceOfIt) {
  // Five varint bytes with the value 2^32 - 1. As a format 2 length it is odd and means 2147483647
  // bytes of narrow data; the last stream starts its length with 0xFE to make it even, a text of
  // the same size.
  const Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  const Bytes streams[] = {
      Cat({Format1, {0x00}, huge, S("r")}),                                            // a name
      Cat({Format1, {0x00, 0x01}, S("r"), {0x01, 0x01, 0x01}, S("a"), huge, S("v")}),  // a value
      Cat({Format1, {0x00, 0x01}, S("r"), {0x00, 0x01}, huge, S("t")}),                // a text
      Cat({Format2, {0x05, 0x01}, S("r"), {0x00}, huge, S("data")}),  // narrow data
      Cat({Format2, {0x05, 0x01}, S("r"), {0x00}, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}, S("t")}),
  };
  for (const Bytes& stream : streams) {
    XmlTesting::SplitReadFile file(Text(stream));
    std::unique_ptr<xml_node> document;
    uint32_t line = 0;
    uint32_t column = 0;
    EXPECT_FALSE(xml_load_document(document, file, line, column)) << Testing::Hex(stream);
    EXPECT_EQ(file.ErrorCode(), FileErrorEndOfFile) << Testing::Hex(stream);
    // What a read asks for is what is allocated for it.
    EXPECT_LE(file.LargestRequest, 64u * 1024) << Testing::Hex(stream);
  }
}

TEST(BinaryXmlReader, ReadBinaryXmlServesAnyHandler) {
  // The events of a stream, as a handler other than the tree sees them.
  struct Case {
    Bytes Stream;  // after the magic
    bool Read;
    std::string Events;
  };
  // ReadBinaryXml starts after the magic, so the first two bytes are the rest of the header. The
  // closing events after a cut matter to binary_reader, whose OnEndDocument asserts that no
  // element is still open. A root that is the end marker still gives begin and end, while an
  // unknown format gives no event.
  const Case cases[] = {
      {Cat({{0x02, 0x01, 0x05, 0x01},
            S("r"),
            {0x07, 0x01},
            S("a"),
            {0x02},
            S("1"),
            {0x00},
            {0x05},
            S("xy"),
            {0x00}}),
       true, "begin;<r;a=1;data xy;>;end;"},
      // Reading stops at a cut, and every opened element is closed.
      {Cat({{0x01, 0x01, 0x00, 0x01}, S("r"), {0x00, 0x02, 0x00, 0x00, 0x00, 0x01}}), false,
       "begin;<r;'';<r;>;>;end;"},
      {{0x02, 0x01, 0x00}, false, "begin;end;"},
      {{0x00, 0x01, 0x00}, false, ""},
  };
  for (const Case& c : cases) {
    XmlTesting::SplitReadFile file(Text(c.Stream));
    XmlTesting::EventLog recorder;
    EXPECT_EQ(ReadBinaryXml(recorder, file), c.Read) << Testing::Hex(c.Stream);
    EXPECT_EQ(recorder.Events, c.Events) << Testing::Hex(c.Stream);
  }
}

}  // namespace
