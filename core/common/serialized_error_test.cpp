/*
 * Pins down the byte form of an error chain in both directions, using GoogleTest. Writing is
 * compared with buffers spelled out by hand. Reading starts from hand-made buffers, as a peer
 * would send them, and checks the codes, text, location and parameters of the resulting nodes. The
 * helpers feed one another: Cat and S build bytes, Read turns them into an Error, CodesOf flattens
 * the chain to its codes, and Serialized turns it back into bytes for round trips. The rule behind
 * the damaged inputs is that nodes read completely are kept, and that damage in the first node
 * gives a single Malformed error instead.
 */
#include "common/serialized_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/alloc_failure_testing.h"
#include "common/catalog.h"
#include "common/error_text.h"
#include "testing/byte_pieces.h"

namespace {

using Common::DeserializeError;
using Common::Error;
using Common::ErrorNode;
using Common::SerializeError;
using Testing::Bytes;
using Testing::Cat;
using Testing::S;

// Stands for a read that failed before one node was complete. It then is the only code in the
// chain, which is how the tests tell it from a chain that merely lost its reason.
constexpr uint32_t Malformed = Common::ErrorMalformedSerializedError;

// Only for values that depend on the build (the module identity, the location
// of AddPosixError); everything else below is spelled byte by byte.
Bytes LittleEndian64(uint64_t value) {
  Bytes out;
  for (int i = 0; i < 8; ++i) {
    // The cast keeps the low eight bits of the shifted value, so the least significant byte comes
    // first: 42 gives 2A followed by seven zero bytes.
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  return out;
}

Bytes Serialized(const Error& error) {
  // Starts as a value no test expects, so a SerializeError that left size unset could not pass for
  // one that wrote a short or empty buffer.
  uint32_t size = 0xDEADBEEF;
  std::unique_ptr<uint8_t[]> bytes = SerializeError(error, size);
  // Copies the bytes out, because the array is freed when the unique_ptr goes out of scope on
  // return.
  return Bytes(bytes.get(), bytes.get() + size);
}

Error Read(const Bytes& bytes) {
  return DeserializeError(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Takes the error by value because the loop walks the chain by assigning each reason over it. An
// empty error gives an empty vector, and TwoNodes gives {0x40004, 0xFFF1}, so one comparison
// checks both the length and the order of a chain.
std::vector<uint32_t> CodesOf(Error error) {
  std::vector<uint32_t> codes;
  for (; !error.IsEmpty(); error = error.GetReason()) {
    codes.push_back(error.GetCode());
  }
  return codes;
}

// Depth 0 is the top node and 1 its reason. The result is null when the chain is shorter than
// asked. Callers do not release the node, and they keep the error it came from alive while they
// use it.
const ErrorNode* NodeAt(const Error& error, int depth) {
  const ErrorNode* node = error.GetNode();
  while (node && depth-- > 0) {
    node = node->Reason;
  }
  return node;
}

std::string ParamNames(const ErrorNode* node) { return node->Kind->GetParamNames(node); }

// A two-node chain as a peer writes it: a text node with its location over an
// errno node. Split in two so that tests know where the first node ends.
// clang-format off
const Bytes TopNode = Cat({
    {0x04, 0x00, 0x04, 0x00},                          // code 0x40004
    {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},  // location id 0x0102030405060708
    S("disk full"), {0x00},
    S("$module"), {0x00, 'A'}, S("peer_lib_7"), {0x00},
    S("$file"), {0x00, 'A'}, S("src/peer.cpp"), {0x00},
    S("$func"), {0x00, 'A'}, S("Run"), {0x00},
    S("$line"), {0x00, 'N', 0x2A, 0, 0, 0, 0, 0, 0, 0},  // 42
    {0x00},                                              // end of node
});
// Has $module but no $file, $func or $line, so a test can see what a node without a source
// location reads as. Its code parameter holds the errno value 2, which is separate from the node's
// own code 0xFFF1.
const Bytes ReasonNode = Cat({
    {0xF1, 0xFF, 0x00, 0x00},                          // code 0xFFF1
    {0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // location id 0x10
    S("No such file or directory"), {0x00},
    S("code"), {0x00, 'N', 0x02, 0, 0, 0, 0, 0, 0, 0},
    S("$module"), {0x00, 'A'}, S("peer_lib_7"), {0x00},
    {0x00},
});
// The leading 0x01 is the version byte and occurs once, before the first node. Nothing gives the
// number of nodes: the chain ends where the buffer ends, right after an end-of-node byte.
const Bytes TwoNodes = Cat({{0x01}, TopNode, ReasonNode});
// clang-format on

void ExpectMalformed(const Error& error, const std::string& what) {
  // ASSERT_EQ leaves only this helper, not the calling test. It keeps the checks below from asking
  // an empty or unexpected chain for its code and text, while the caller goes on to its next case.
  ASSERT_EQ(CodesOf(error), std::vector<uint32_t>{Malformed}) << what;
  EXPECT_EQ(Common::HighWord(error.GetCode()), 0) << what;
  EXPECT_EQ(error.GetText(), u"The error information received is malformed.") << what;
}

TEST(SerializeError, EmptyErrorIsTheVersionByteAlone) {
  EXPECT_EQ(Serialized(Error()), Bytes{0x01});
  EXPECT_EQ(Serialized(Common::NoError), Bytes{0x01});
}

TEST(SerializeError, WritesTextNodeOverErrnoNodeByteByByte) {
  Error error(0x40004, "disk full",
              Common::ErrorLocation{0x1122334455667788, "src/a.cpp", "Run", 42});
  // Hangs an errno node for 2 under error as its reason. Its location lies inside AddPosixError
  // itself, so the id, file and line expected below are taken from the node, while its function
  // name is fixed and asserted first.
  Common::AddPosixError(error, 2);
  const ErrorNode* errnoNode = error.GetNode()->Reason;
  ASSERT_NE(errnoNode, nullptr);
  ASSERT_STREQ(errnoNode->Function, "AddPosixError");
  const Bytes module = S(Common::StockKind::ModuleIdentity());
  // Only the first 15 characters are fixed here. The rest may differ from build to build, which is
  // why the expected bytes use the whole string that ModuleIdentity returns.
  ASSERT_EQ(std::string_view(Common::StockKind::ModuleIdentity()).substr(0, 15), "talvern_vemo64_");

  // clang-format off
  const Bytes expected = Cat({
      {0x01},
      {0x04, 0x00, 0x04, 0x00},
      {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
      S("disk full"), {0x00},
      S("$module"), {0x00, 'A'}, module, {0x00},
      S("$file"), {0x00, 'A'}, S("src/a.cpp"), {0x00},
      S("$func"), {0x00, 'A'}, S("Run"), {0x00},
      S("$line"), {0x00, 'N', 0x2A, 0, 0, 0, 0, 0, 0, 0},
      {0x00},
      {0xF1, 0xFF, 0x00, 0x00},
      LittleEndian64(errnoNode->LocationId),
      S(std::strerror(2)), {0x00},
      S("code"), {0x00, 'N', 0x02, 0, 0, 0, 0, 0, 0, 0},
      S("$module"), {0x00, 'A'}, module, {0x00},
      S("$file"), {0x00, 'A'}, S(errnoNode->File), {0x00},
      S("$func"), {0x00, 'A'}, S("AddPosixError"), {0x00},
      S("$line"), {0x00, 'N'}, LittleEndian64(errnoNode->Line),
      {0x00},
  });
  // clang-format on
  EXPECT_EQ(Serialized(error), expected);
}

TEST(SerializeError, AbsentLocationWritesNoEntriesAndWideTextIsUtf8) {
  Error error(0x9c0001, u"r\u00e9sum\u00e9 \U0001F600",
              Common::ErrorLocation{0, nullptr, nullptr, 0});
  // clang-format off
  const Bytes expected = Cat({
      {0x01},
      {0x01, 0x00, 0x9C, 0x00},
      {0, 0, 0, 0, 0, 0, 0, 0},
      {'r', 0xC3, 0xA9, 's', 'u', 'm', 0xC3, 0xA9, ' ', 0xF0, 0x9F, 0x98, 0x80, 0x00},
      S("$module"), {0x00, 'A'}, S(Common::StockKind::ModuleIdentity()), {0x00},
      {0x00},
  });
  // clang-format on
  EXPECT_EQ(Serialized(error), expected);
}

TEST(DeserializeError, ReadsEveryParameterTypeAndLocation) {
  // clang-format off
  const Bytes bytes = Cat({
      {0x01},
      {0x01, 0x00, 0x9C, 0x00},
      {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01},
      {'c', 'a', 'f', 0xC3, 0xA9, 0x00},
      S("count"), {0x00, 'N', 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
      S("path"), {0x00, 'A'}, S("/tmp/x"), {0x00},
      S("title"), {0x00, 'W', 'r', 0xC3, 0xA9, 's', 'u', 'm', 0xC3, 0xA9, 0x00},
      S("$line"), {0x00, 'A'}, S("7"), {0x00},  // not the location: wrong type
      S("odd"), {0x00, 'A'}, S("abc"), {0x00},
      S("wide2"), {0x00, 'W'}, S("x"), {0x00},
      S("$file"), {0x00, 'A'}, S("src/read.cpp"), {0x00},
      S("$func"), {0x00, 'A'}, S("Reader"), {0x00},
      S("$line"), {0x00, 'N', 0x09, 0, 0, 0, 0x01, 0, 0, 0},  // low 32 bits kept
      {0x00},
  });
  // clang-format on
  Error error = Read(bytes);
  ASSERT_EQ(CodesOf(error), std::vector<uint32_t>{0x9c0001});
  const ErrorNode* node = error.GetNode();
  EXPECT_EQ(node->LocationId, 0x0123456789ABCDEFu);
  EXPECT_EQ(error.GetText(), u"caf\u00e9");
  EXPECT_STREQ(node->File, "src/read.cpp");
  EXPECT_STREQ(node->Function, "Reader");
  // The eight bytes spell 0x100000009, and the field keeps the low 32 bits, which are 9.
  EXPECT_EQ(node->Line, 9u);
  // $file, $func and the numeric $line went into the node's fields and are not listed. The $line
  // of type 'A' stays an ordinary parameter, in the place where it was sent.
  EXPECT_EQ(ParamNames(node), "count,path,title,$line,odd,wide2");

  const Common::ErrorNodeKind& kind = *node->Kind;
  // Lookups are typed: a name that exists with another type answers like one that does not exist,
  // with 0 for a number and null for a string. A caller therefore can't tell a missing number from
  // one whose value is 0.
  EXPECT_EQ(kind.GetNumber(node, "count"), 0x1122334455667788u);
  EXPECT_EQ(kind.GetAnsi(node, "count"), nullptr);
  EXPECT_EQ(kind.GetWide(node, "count"), nullptr);
  EXPECT_STREQ(kind.GetAnsi(node, "path"), "/tmp/x");
  EXPECT_EQ(kind.GetNumber(node, "path"), 0u);
  EXPECT_EQ(kind.GetWide(node, "path"), nullptr);
  ASSERT_NE(kind.GetWide(node, "title"), nullptr);
  EXPECT_EQ(String(kind.GetWide(node, "title")), u"r\u00e9sum\u00e9");
  EXPECT_EQ(kind.GetAnsi(node, "title"), nullptr);
  EXPECT_STREQ(kind.GetAnsi(node, "$line"), "7");
  EXPECT_EQ(kind.GetNumber(node, "$line"), 0u);
  EXPECT_EQ(String(kind.GetWide(node, "wide2")), u"x");
  // UTF-16 values are handed out aligned, whatever precedes them.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(kind.GetWide(node, "title")) % 2, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(kind.GetWide(node, "wide2")) % 2, 0u);
  // Names match exactly, also against prefixes of names in the list.
  EXPECT_EQ(kind.GetAnsi(node, "pat"), nullptr);
  // The names are handed out joined by commas, so both "pat" and "path," occur inside
  // "count,path,title". A lookup done as a plain substring search would wrongly find them.
  EXPECT_EQ(kind.GetAnsi(node, "path,"), nullptr);
  EXPECT_EQ(kind.GetNumber(node, "Count"), 0u);
  EXPECT_EQ(kind.GetAnsi(node, nullptr), nullptr);
  // A peer's node does not claim this library's identity.
  EXPECT_EQ(kind.GetAnsi(node, "$module"), nullptr);
}

TEST(DeserializeError, ClonedNodeAnswersLikeTheOriginal) {
  Error original = Read(TwoNodes);
  Error copy = original;
  // Both errors hold the same node until here. Changing it in place would change original too, so
  // copy gets a node of its own, with the new reason in place of the old one.
  copy.SetReason(Error(5, TALVERN_LOCATION));  // shared: clones the top node
  ASSERT_NE(copy.GetNode(), original.GetNode());
  const ErrorNode* clone = copy.GetNode();
  EXPECT_EQ(copy.GetText(), u"disk full");
  EXPECT_STREQ(clone->Kind->GetAnsi(clone, "$module"), "peer_lib_7");
  // Compares pointers, not text: the clone refers to the same stored file name rather than to a
  // copy of it.
  EXPECT_EQ(clone->File, original.GetNode()->File);
  EXPECT_EQ(CodesOf(original), (std::vector<uint32_t>{0x40004, 0xFFF1}));
  EXPECT_EQ(CodesOf(copy), (std::vector<uint32_t>{0x40004, 5}));
}

TEST(DeserializeError, ErrnoNodeStillAnswersItsCode) {
  Error error = Read(TwoNodes);
  const ErrorNode* reason = NodeAt(error, 1);
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(reason->Code, 0xFFF1u);
  EXPECT_EQ(reason->Kind->GetNumber(reason, "code"), 2u);
  EXPECT_STREQ(reason->Kind->GetAnsi(reason, "$module"), "peer_lib_7");
  // Unlike $file, $func and $line, a $module that was read stays among the parameters, so the node
  // goes on naming the library that built it.
  EXPECT_EQ(ParamNames(reason), "code,$module");
  EXPECT_EQ(reason->File, nullptr);
  EXPECT_EQ(reason->Line, 0u);
  EXPECT_EQ(error.GetReason().GetText(), u"No such file or directory");
}

TEST(DeserializeError, SameFilePathGivesTheSamePointer) {
  Bytes copy = TwoNodes;  // another buffer, so no pointer into the input can match
  Error first = Read(TwoNodes);
  Error second = Read(copy);
  ASSERT_NE(first.GetNode()->File, nullptr);
  EXPECT_EQ(first.GetNode()->File, second.GetNode()->File);
  EXPECT_EQ(first.GetNode()->Function, second.GetNode()->Function);
  EXPECT_EQ(first.GetNode()->File, Common::InternSourceName("src/peer.cpp"));
  // Overwrites the buffer that second was read from. A File pointer into that buffer would now
  // show 0xEE bytes.
  copy.assign(copy.size(), 0xEE);  // the names do not depend on the input
  EXPECT_STREQ(second.GetNode()->File, "src/peer.cpp");
}

// A name that can't be interned costs only its own field. The rest of the node is read as usual,
// so losing a file name never turns a good error into a malformed one.
TEST(DeserializeError, FileNameTooLongToInternIsDroppedAndTheErrorKept) {
  const std::string longName(5000, 'd');
  // clang-format off
  Error error = Read(Cat({
      {0x01}, {0x07, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0x00},
      S("$file"), {0x00, 'A'}, S(longName), {0x00},
      S("$func"), {0x00, 'A'}, S("Fn"), {0x00},
      {0x00},
  }));
  // clang-format on
  ASSERT_EQ(CodesOf(error), std::vector<uint32_t>{7});
  EXPECT_EQ(error.GetNode()->File, nullptr);
  EXPECT_STREQ(error.GetNode()->Function, "Fn");
}

// The known name is interned before the loop fills the set until it refuses a name. A full set
// must still find names it already holds, so $func deliberately carries the known path and must
// give the very same pointer, while the new $file gives null. Should the set not fill within
// 100000 names, the unseen path would be accepted and the child would exit with 1.
TEST(DeserializeError, NamesRefusedByAFullInternSetAreDropped) {
  // In a child process, so the full set cannot disturb other tests.
  EXPECT_EXIT(
      {
        const char* known = Common::InternSourceName("src/known.cpp");
        for (int i = 0; i < 100000 && Common::InternSourceName(std::to_string(i).c_str()); ++i) {
        }
        // clang-format off
        Error error = Read(Cat({
            {0x01}, {0x07, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0x00},
            S("$file"), {0x00, 'A'}, S("src/never-seen.cpp"), {0x00},
            S("$func"), {0x00, 'A'}, S("src/known.cpp"), {0x00},
            {0x00},
        }));
        // clang-format on
        bool ok = error.GetCode() == 7 && error.GetNode()->File == nullptr &&
                  error.GetNode()->Function == known;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DeserializeError, LineZeroIsNotWrittenAndReadsBackAsZero) {
  Error error(3, "t", Common::ErrorLocation{1, "f.cpp", "F", 0});
  const Bytes bytes = Serialized(error);
  // The string is built from iterators, so the zero bytes within the buffer do not end it and the
  // search covers all of it.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("$line"), std::string::npos);
  Error back = Read(bytes);
  EXPECT_EQ(back.GetNode()->Line, 0u);
  EXPECT_STREQ(back.GetNode()->File, "f.cpp");
}

TEST(DeserializeError, EveryPrefixOfATwoNodeBufferGivesWhatWasCompletelyRead) {
  // The version byte is not part of TopNode, hence the 1. TopNode takes 89 bytes and ReasonNode
  // 73, so the first node is complete at length 90 and both are at 163.
  const size_t firstEnd = 1 + TopNode.size();
  const size_t full = TwoNodes.size();
  struct Range {
    size_t From, To;  // prefix lengths, inclusive
    std::vector<uint32_t> Codes;
  };
  // With those sizes the ranges are 0 to 1, 2 to 89, 90 to 162, and 163 alone. A cut inside the
  // reason drops it without a trace: the result looks like a chain that had just one node.
  const Range ranges[] = {
      {0, 1, {}},                       // nothing sent; the empty error
      {2, firstEnd - 1, {Malformed}},   // the first node is cut short
      {firstEnd, full - 1, {0x40004}},  // the reason is cut short
      {full, full, {0x40004, 0xFFF1}},
  };
  size_t covered = 0;
  for (const Range& range : ranges) {
    for (size_t length = range.From; length <= range.To; ++length, ++covered) {
      // A buffer of exactly this length, so ASan sees any read past it.
      Bytes prefix(TwoNodes.begin(), TwoNodes.begin() + static_cast<ptrdiff_t>(length));
      prefix.shrink_to_fit();
      // Length 0 comes with a null pointer, which is allowed and means the empty error. Null with
      // a size other than 0 is malformed, as another test checks.
      Error error =
          DeserializeError(length ? prefix.data() : nullptr, static_cast<uint32_t>(length));
      EXPECT_EQ(CodesOf(error), range.Codes) << "prefix length " << length;
    }
  }
  // Guards the table itself: 2 + 88 + 73 + 1 lengths make 164, one for each length from 0 to 163.
  // A gap left by a change to the ranges would show here.
  EXPECT_EQ(covered, full + 1);
}

TEST(DeserializeError, MalformedBuffersAreNeverSuccess) {
  // Code 5 or 6 and location id 1: the fixed start of a node.
  const Bytes head5 = {0x05, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  // Four bytes of code and eight of location id make 12, so with the version byte the smallest
  // buffer that can hold this start has 13. The "12 bytes" case is one short of that.
  const Bytes head6 = {0x06, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  // A complete node: head, text, parameter entries, end of node.
  auto node = [](const Bytes& head, const Bytes& text, const Bytes& parameters) {
    return Cat({head, text, {0x00}, parameters, {0x00}});
  };
  // One parameter entry: name, zero, type byte, value bytes as given.
  auto entry = [](std::string_view name, char type, const Bytes& value) {
    return Cat({S(name), {0x00, static_cast<uint8_t>(type)}, value});
  };
  // Precedes the damaged nodes in the later cases. The expected {5} shows that the damage costs
  // only the node it is in, whereas the same damage in the first node gives Malformed.
  const Bytes good = node(head5, S("ok"), {});
  struct Case {
    const char* What;
    Bytes Input;
    std::vector<uint32_t> Codes;
  };
  // clang-format off
  const Case cases[] = {
      {"empty", {}, {}},
      {"empty error", {0x01}, {}},
      {"version 2", Cat({{0x02}, TopNode}), {Malformed}},
      {"version 0", Cat({{0x00}, TopNode}), {Malformed}},
      {"version alone", {0x02}, {Malformed}},
      {"12 bytes", {0x01, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {Malformed}},
      {"first code 0", Cat({{0x01}, node({0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, S("x"), {})}),
       {Malformed}},
      {"first code 0, short", {0x01, 0, 0, 0, 0}, {Malformed}},
      {"text without zero", Cat({{0x01}, head5, S("no end")}), {Malformed}},
      {"node without end", Cat({{0x01}, head5, S("t"), {0x00}}), {Malformed}},
      {"name without zero", Cat({{0x01}, head5, {'t', 0x00}, S("name")}), {Malformed}},
      {"name without type", Cat({{0x01}, head5, {'t', 0x00}, S("name"), {0x00}}), {Malformed}},
      {"type byte X", Cat({{0x01}, node(head5, S("t"), entry("p", 'X', {0x00}))}), {Malformed}},
      {"type byte a", Cat({{0x01}, node(head5, S("t"), entry("p", 'a', {0x00}))}), {Malformed}},
      {"text value without zero", Cat({{0x01}, head5, {'t', 0x00}, entry("p", 'A', S("value"))}),
       {Malformed}},
      {"number cut short",
       Cat({{0x01}, head5, {'t', 0x00}, entry("p", 'N', {1, 2, 3, 4, 5, 6, 7})}), {Malformed}},
      {"$line cut short", Cat({{0x01}, head5, {'t', 0x00}, entry("$line", 'N', {1, 2, 3})}),
       {Malformed}},
      {"invalid UTF-8 text", Cat({{0x01}, node(head5, {'b', 0xFF, 'd'}, {})}), {Malformed}},
      {"over-long '/' in text", Cat({{0x01}, node(head5, {0xC0, 0xAF}, {})}), {Malformed}},
      {"invalid UTF-8 W value",
       Cat({{0x01}, node(head5, S("t"), entry("w", 'W', {0xE2, 0x82, 0x00}))}), {Malformed}},
      {"over-long W value",
       Cat({{0x01}, node(head5, S("t"), entry("w", 'W', {0xE0, 0x80, 0xAE, 0x00}))}), {Malformed}},
      {"invalid A value is kept", Cat({{0x01}, node(head5, S("t"), entry("a", 'A', {0xFF, 0x00}))}),
       {5}},
      {"name with a comma", Cat({{0x01}, node(head5, S("t"), entry("a,b", 'A', {'v', 0x00}))}),
       {Malformed}},
      {"bad type byte in the reason",
       Cat({{0x01}, good, node(head6, S("t"), entry("p", 'Z', {0x00}))}), {5}},
      {"invalid UTF-8 in the reason", Cat({{0x01}, good, node(head6, {0xFE}, {})}), {5}},
      {"fewer than 12 bytes after a node",
       Cat({{0x01}, good, {0x06, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}}), {5}},
      {"code 0 after a node",
       Cat({{0x01}, good, node({0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, S("t"), {})}), {5}},
      {"two good nodes", Cat({{0x01}, good, node(head6, S("t"), {})}), {5, 6}},
  };
  // clang-format on
  for (const Case& c : cases) {
    Bytes input = c.Input;
    input.shrink_to_fit();
    Error error = DeserializeError(input.empty() ? nullptr : input.data(),
                                   static_cast<uint32_t>(input.size()));
    EXPECT_EQ(CodesOf(error), c.Codes) << c.What;
    // Cases that expect Malformed also have the text of the error checked. The others are settled
    // by their codes alone.
    if (c.Codes == std::vector<uint32_t>{Malformed}) {
      ExpectMalformed(error, c.What);
    }
  }
  ExpectMalformed(DeserializeError(nullptr, 5), "null bytes");
}

TEST(DeserializeError, NodeThatWouldExceedTheSizeLimitIsRefused) {
  // One parameter name of 17 MiB, and a text whose UTF-16 form needs 18 MiB.
  const std::string hugeName(17u << 20, 'n');
  ExpectMalformed(Read(Cat({{0x01, 0x05, 0, 0, 0},
                            {0, 0, 0, 0, 0, 0, 0, 0},
                            {'t', 0x00},
                            S(hugeName),
                            {0x00, 'A', 0x00},
                            {0x00}})),
                  "huge name");
  // One-byte characters double in size as UTF-16, from 9 MiB to 18 MiB. The refused node is the
  // reason this time, so the top node survives, while the huge name above sat in the first node
  // and left nothing to keep.
  const std::string hugeText(9u << 20, 't');
  Bytes bytes =
      Cat({{0x01}, TopNode, {0x06, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, S(hugeText), {0x00, 0x00}});
  EXPECT_EQ(CodesOf(Read(bytes)), std::vector<uint32_t>{0x40004}) << "huge text in the reason";
}

TEST(DeserializeError, RoundTripsKeepCodesTextsAndParameters) {
  Error chain(0x40010, "caf\xe9 cr\xe8me", Common::ErrorLocation{77, "src/x.cpp", "Go", 12});
  Error middle(0x30002, u"wide \U0001F600 \xD800 text\nline two",
               Common::ErrorLocation{78, nullptr, "Mid", 0});
  Error bottom(0xbe0001, Common::ErrorLocation{79, "src/y.cpp", nullptr, 3});
  // The chain is put together from the bottom up. SetReason on a shared node works on a clone, so
  // a reason given to middle after it was hung under chain would not reach chain.
  Common::AddPosixError(bottom, 13);
  middle.SetReason(bottom);
  chain.SetReason(middle);

  const Bytes bytes = Serialized(chain);
  Error back = Read(bytes);
  ASSERT_EQ(CodesOf(back), (std::vector<uint32_t>{0x40010, 0x30002, 0xbe0001, 0xFFF1}));
  // Latin-1 narrow text travels as its characters.
  EXPECT_EQ(back.GetText(), u"caf\u00e9 cr\u00e8me");
  // The lone surrogate 0xD800 is not valid Unicode text, yet it has to survive the trip unchanged,
  // next to a proper pair and a line break.
  EXPECT_EQ(back.GetReason().GetText(), u"wide \U0001F600 \xD800 text\nline two");
  const ErrorNode* mid = NodeAt(back, 1);
  EXPECT_EQ(mid->LocationId, 78u);
  EXPECT_EQ(mid->File, nullptr);
  EXPECT_STREQ(mid->Function, "Mid");
  EXPECT_STREQ(NodeAt(back, 2)->File, "src/y.cpp");
  EXPECT_EQ(NodeAt(back, 2)->Line, 3u);
  EXPECT_EQ(NodeAt(back, 3)->Kind->GetNumber(NodeAt(back, 3), "code"), 13u);
  // The writer was this library, so its own identity comes back as an ordinary text parameter.
  EXPECT_STREQ(back.GetNode()->Kind->GetAnsi(back.GetNode(), "$module"),
               Common::StockKind::ModuleIdentity());
  // A chain that has travelled writes exactly the bytes it was read from.
  EXPECT_EQ(Serialized(back), bytes);
  EXPECT_EQ(Common::GetErrorText(back), Common::GetErrorText(chain));
}

// The 'W' value is held as UTF-16 and encoded again on writing, and the number uses all 64 bits.
// The input has no $module, and equal bytes show that passing an error on does not add the
// identity of the library that relays it.
TEST(DeserializeError, DeserializedWideParametersTravelOnAsWide) {
  // clang-format off
  const Bytes bytes = Cat({
      {0x01}, {0x01, 0, 0, 0}, {2, 0, 0, 0, 0, 0, 0, 0}, {0x00},
      S("w"), {0x00, 'W', 0xC3, 0xA9, 0x00},
      S("n"), {0x00, 'N', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0x00},
  });
  // clang-format on
  EXPECT_EQ(Serialized(Read(bytes)), bytes);
}

// A node with more parameters than a node keeps: parameterCount 'N'
// entries "p0", "p1", ... of value i, then its file, then the end of node.
// lastEntry, when given, replaces the last parameter entry.
Bytes ManyParameterNode(size_t parameterCount, const Bytes& lastEntry = {}) {
  // Code 0x40005, location id 1 and the text "m" with its zero. The end of node is added after the
  // parameters.
  Bytes node = {0x05, 0x00, 0x04, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 'm', 0x00};
  for (size_t i = 0; i < parameterCount; ++i) {
    // The value is i in two low bytes: entry 299 carries 2B 01, which is 0x012B. A replacement
    // takes the place of the last entry, so the count stays the same.
    const Bytes entry = !lastEntry.empty() && i + 1 == parameterCount
                            ? lastEntry
                            : Cat({S("p" + std::to_string(i)),
                                   {0x00, 'N', static_cast<uint8_t>(i),
                                    static_cast<uint8_t>(i >> 8), 0, 0, 0, 0, 0, 0}});
    node.insert(node.end(), entry.begin(), entry.end());
  }
  // The first of the two closing zeros ends the path, the second ends the node.
  return Cat({node, S("$file"), {0x00, 'A'}, S("src/many.cpp"), {0x00, 0x00}});
}

TEST(DeserializeError, ANodeKeepsItsFirst256ParametersAndTheNextNodeIsRead) {
  Error error = Read(Cat({{0x01}, ManyParameterNode(300), ReasonNode}));
  ASSERT_EQ(CodesOf(error), (std::vector<uint32_t>{0x40005, 0xFFF1}));
  const ErrorNode* node = error.GetNode();
  std::string kept = "p0";
  for (int i = 1; i < 256; ++i) {
    kept += ",p" + std::to_string(i);
  }
  EXPECT_EQ(ParamNames(node), kept);
  EXPECT_EQ(node->Kind->GetNumber(node, "p255"), 255u);
  // Zero here means the name is not known, since p256 was sent with the value 256. Of the 300
  // entries, p0 to p255 are kept and the last 44 dropped.
  EXPECT_EQ(node->Kind->GetNumber(node, "p256"), 0u);
  EXPECT_STREQ(node->File, "src/many.cpp");  // the location after them still counts
  EXPECT_EQ(ParamNames(NodeAt(error, 1)), "code,$module");

  // What is kept travels on; the dropped parameters are gone.
  const Bytes again = Serialized(error);
  // The first pass has already brought the node down to the limit, so another trip must change
  // nothing.
  EXPECT_EQ(Serialized(Read(again)), again);
  EXPECT_EQ(ParamNames(Read(again).GetNode()), kept);
  const String text = Common::GetErrorText(error);
  EXPECT_NE(text.find(u"\n| p255: 0xff\n"), String::npos);
  EXPECT_EQ(text.find(u"p256"), String::npos);

  // Dropped entries are still read: one that is not well formed ends the
  // reading as anywhere else.
  EXPECT_EQ(CodesOf(Read(
                Cat({{0x01}, ManyParameterNode(300, Cat({S("p299"), {0x00, 'X'}})), ReasonNode}))),
            std::vector<uint32_t>{Malformed});
}

// A lookup stops at the first x, a number, so asking for a wide x gives null although a later one
// is wide. The writer and the text therefore can't fetch values by name alone: that would send the
// value 1 three times instead of 1, 2 and "b".
TEST(DeserializeError, RepeatedNamesAreLookedUpByTheFirstAndTravelWithTheirOwnValues) {
  // clang-format off
  const Bytes bytes = Cat({
      {0x01}, {0x05, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0x00},
      S("x"), {0x00, 'N', 0x01, 0, 0, 0, 0, 0, 0, 0},
      S("y"), {0x00, 'A'}, S("a"), {0x00},
      S("x"), {0x00, 'N', 0x02, 0, 0, 0, 0, 0, 0, 0},
      S("x"), {0x00, 'W'}, S("b"), {0x00},
      {0x00},
  });
  // clang-format on
  Error error = Read(bytes);
  const ErrorNode* node = error.GetNode();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Kind->GetNumber(node, "x"), 1u);
  EXPECT_EQ(node->Kind->GetWide(node, "x"), nullptr);
  EXPECT_EQ(Serialized(error), bytes);
  EXPECT_EQ(Common::GetErrorText(error),
            u"Error 0x5\n| line: 0x0\n| x: 0x1\n| y: a\n| x: 0x2\n| x: b");
}

// A kind of another subsystem that answers one name in several lookups. The
// writer must ask narrow, then wide, then number, whatever the kind answers.
const char* SeveralAnsi(const ErrorNode*, const char* name) {
  return std::strcmp(name, "all") == 0 ? "narrow" : nullptr;
}
const char16_t* SeveralWide(const ErrorNode*, const char* name) {
  return std::strcmp(name, "all") == 0 || std::strcmp(name, "wide") == 0 ? u"wide" : nullptr;
}
// Answers for any name, so "all" and "wide" have a number as well. Asking for the number first
// would write every entry as 'N'.
uint64_t SeveralNumber(const ErrorNode*, const char*) { return 0x77; }
std::string SeveralNames(const ErrorNode*) { return "all,wide,number"; }
// The entries are matched by position, and the number lookup comes before the two string lookups.
// Destroying and cloning stay with the stock functions because the node is an ordinary one that
// only has its Kind exchanged.
const Common::ErrorNodeKind SeveralLookupsKind = {
    Common::StockKind::Destroy,
    Common::StockKind::Clone,
    Common::StockKind::GetText,
    SeveralNumber,
    SeveralAnsi,
    SeveralWide,
    SeveralNames,
};

TEST(SerializeError, AsksNarrowThenWideThenNumber) {
  const Error base(0x30005, Common::ErrorLocation{0, nullptr, nullptr, 0});
  // Works on a clone so that base keeps its own kind. Kind must be exchanged before Adopt hands
  // the node to error, which is const. No $module is expected below, because the writer follows
  // the kind's own list of names and SeveralNames leaves it out.
  ErrorNode* node = base.GetNode()->Kind->Clone(base.GetNode());
  ASSERT_NE(node, nullptr);
  node->Kind = &SeveralLookupsKind;
  const Error error = Error::Adopt(node);
  // clang-format off
  const Bytes expected = Cat({
      {0x01},
      {0x05, 0x00, 0x03, 0x00},
      {0, 0, 0, 0, 0, 0, 0, 0},
      {0x00},
      S("all"), {0x00, 'A'}, S("narrow"), {0x00},
      S("wide"), {0x00, 'W'}, S("wide"), {0x00},
      S("number"), {0x00, 'N', 0x77, 0, 0, 0, 0, 0, 0, 0},
      {0x00},
  });
  // clang-format on
  EXPECT_EQ(Serialized(error), expected);
}

class DeserializeWithFailingAllocations : public ::testing::Test {
 protected:
  // Runs even when an assertion ends a test early, so allocations do not go on failing in the
  // tests that follow.
  void TearDown() override { Common::Testing::StopFailingAllocations(); }
};

TEST_F(DeserializeWithFailingAllocations, NodeAllocationFailurePropagatesWithoutLeaks) {
  // The failure is placed at two points of the read, and both must surface as std::bad_alloc.
  // Unlike damage in a reason, running out of memory does not end in a chain cut down to what was
  // already read.
  for (int skip : {0, 1}) {
    Common::Testing::FailAllocations(skip);
    EXPECT_THROW(Read(TwoNodes), std::bad_alloc) << "skip " << skip;
  }
  Common::Testing::StopFailingAllocations();
  EXPECT_EQ(CodesOf(Read(TwoNodes)).size(), 2u);
}

// Random and mutated buffers must never crash, read outside the input (ASan)
// or read as success unless they are empty or the empty error.
TEST(DeserializeError, RandomAndMutatedBuffersAreHandledSafely) {
  // The fixed seed makes every run produce the same buffers, so the round number in a failure
  // message is enough to reproduce it.
  std::mt19937 random(20240611);
  Error sample(0x40004, "sample text", Common::ErrorLocation{9, "s.cpp", "S", 5});
  Common::AddPosixError(sample, 5);
  const Bytes seeds[] = {TwoNodes, Serialized(sample),
                         Cat({{0x01}, TopNode, ReasonNode, ReasonNode})};
  for (int round = 0; round < 20000; ++round) {
    Bytes input;
    // One round in five uses up to 63 purely random bytes, which seldom get past the version byte.
    // The others start from a good buffer and change it in one to four places, so the damage also
    // reaches the parameters and later nodes.
    if (round % 5 == 0) {
      input.resize(random() % 64);
      for (auto& byte : input) {
        byte = static_cast<uint8_t>(random());
      }
    } else {
      input = seeds[random() % std::size(seeds)];
      const int mutations = 1 + static_cast<int>(random() % 4);
      // Cutting at position 0 leaves an empty buffer, and the next random() % input.size() would
      // then divide by zero.
      for (int m = 0; m < mutations && !input.empty(); ++m) {
        const size_t at = random() % input.size();
        switch (random() % 4) {
          case 0:
            input[at] = static_cast<uint8_t>(random());
            break;
          case 1:
            input[at] = 0;
            break;
          case 2:
            input.resize(at);
            break;
          case 3:
            input.insert(input.begin() + static_cast<ptrdiff_t>(at),
                         static_cast<uint8_t>(random()));
            break;
        }
      }
    }
    input.shrink_to_fit();
    Error error = DeserializeError(input.empty() ? nullptr : input.data(),
                                   static_cast<uint32_t>(input.size()));
    // Only no bytes at all, or the version byte alone, may read as the empty error. For any other
    // input an empty result would hide a failure that a peer tried to report.
    const bool nothingSent = input.empty() || (input.size() == 1 && input[0] == 1);
    ASSERT_EQ(error.IsEmpty(), nothingSent) << "round " << round;
    // Use every lookup of what was read.
    Common::GetErrorText(error);
    Serialized(error);
  }
}

}  // namespace
