// The byte form of errors, checked against bytes laid out by hand field by
// field, so that a drift shared by our writer and our reader still shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/serialized_error.h"
#include "common/utf_conversion.h"
#include "testing/error_bytes.h"
#include "testing/serialized_error_io.h"

namespace {

using namespace Testing::ErrorBytes;

using SerializedErrorTesting::ChainLength;
// Both directions go through these two helpers, so a test can check one against fixed bytes
// without relying on the other: Write's output is compared with a byte vector, and Read's result
// is inspected through its node and the lookups below.
Common::Error Read(const Bytes& b) { return SerializedErrorTesting::ReadSerialized(b); }
Bytes Write(const Common::Error& error) { return SerializedErrorTesting::WriteSerialized(error); }

// The node's own Kind answers from what was stored for that node, as one comma-separated list in
// the order of the parameters. The error must not be empty, since its node is used without a
// check; the same holds for the three lookups that follow.
std::string Names(const Common::Error& error) {
  return error.GetNode()->Kind->GetParamNames(error.GetNode());
}
// Null means that the name is missing or that the value has another type.
const char* Ansi(const Common::Error& error, const char* name) {
  return error.GetNode()->Kind->GetAnsi(error.GetNode(), name);
}
const char16_t* Wide(const Common::Error& error, const char* name) {
  return error.GetNode()->Kind->GetWide(error.GetNode(), name);
}
// A missing name and a value of another type both give 0, so a result of 0 does not prove that the
// parameter exists.
uint64_t Number(const Common::Error& error, const char* name) {
  return error.GetNode()->Kind->GetNumber(error.GetNode(), name);
}

// Each byte becomes two digits and a space, so 0x1F gives "1f " and a failed comparison shows
// which byte differs. The trailing space is part of the result.
std::string Hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : b) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
    text += ' ';
  }
  return text;
}

// The eight bytes of the id all differ, so a wrong byte order shows. File, function and line are
// all set, because the writer leaves out a null pointer or a line of 0.
const Common::ErrorLocation kTopLocation{0x1122334455667788ull, "src/disk.cpp", "Flush", 42};

TEST(SerializedErrorBytes, WideTextNodeIsWrittenFieldByField) {
  // The text covers three UTF-8 lengths: ASCII, U+00E9 as C3 A9, and U+1F600, a surrogate pair in
  // UTF-16 that must become the single four-byte form F0 9F 98 80 and not two three-byte forms.
  const Common::Error error(0x40004, u"disk \u00e9t\u00e9 \U0001F600", kTopLocation);

  // The identity is asked for at run time, so the expected bytes hold no fixed module name.
  const std::string module = Common::StockKind::ModuleIdentity();
  const Bytes expected = [&] {
    Bytes b{0x01,                                            // version
            0x04, 0x00, 0x04, 0x00,                          // code 0x40004
            0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // location id
            'd',  'i',  's',  'k',  ' ',  0xC3, 0xA9, 't',  0xC3, 0xA9, ' ',
            0xF0, 0x9F, 0x98, 0x80, 0x00,                   // text as UTF-8
            '$',  'm',  'o',  'd',  'u',  'l',  'e',  0x00, 'A'};
    // The type byte 'A' already ends the list above, so only the value and its zero are added
    // here. The module is an ordinary parameter and therefore comes before the location entries.
    PutZ(b, module);
    // The order $file, $func, $line is the writer's. The line is a number entry of eight bytes, 42
    // and seven zeros; the eighth zero is the empty name that ends the node.
    const uint8_t location[] = {
        '$', 'f', 'i', 'l', 'e', 0,   'A', 's', 'r', 'c', '/', 'd', 'i', 's', 'k', '.', 'c', 'p',
        'p', 0,   '$', 'f', 'u', 'n', 'c', 0,   'A', 'F', 'l', 'u', 's', 'h', 0,   '$', 'l', 'i',
        'n', 'e', 0,   'N', 42,  0,   0,   0,   0,   0,   0,   0,   0 /* end of node */};
    b.insert(b.end(), std::begin(location), std::end(location));
    return b;
  }();
  EXPECT_EQ(Hex(Write(error)), Hex(expected));
}

TEST(SerializedErrorBytes, EmptyErrorIsTheSingleVersionByte) {
  // With no node to walk, the writer emits only the version. The reader turns that same single
  // byte back into an empty error, so "no error" survives the trip.
  EXPECT_EQ(Hex(Write(Common::Error())), "01 ");
}

// The byte E9 becomes the unit 00E9 and is then written as C3 A9. Copying the narrow bytes through
// unchanged would leave invalid UTF-8 in the text field.
TEST(SerializedErrorBytes, NarrowLatin1TextIsWidenedByteByByteThenUtf8) {
  const Common::ErrorLocation location{7, nullptr, nullptr, 0};
  const Common::Error error(0x5, "caf\xE9", location);
  Bytes expected{0x01};
  PutNodeHead(expected, 0x5, 7, "caf\xC3\xA9");
  PutAnsi(expected, "$module", Common::StockKind::ModuleIdentity());
  PutEnd(expected);  // no file, no function, line 0: no location entries
  EXPECT_EQ(Hex(Write(error)), Hex(expected));

  const Common::Error back = Read(expected);
  EXPECT_EQ(back.GetText(), u"caf\u00e9");
}

TEST(SerializedErrorBytes, ErrnoReasonTravelsAsTextCodeAndModule) {
  Common::Error error(0x40004, u"disk", kTopLocation);
  // The errno node is linked as the reason of the error above, so it must appear as the second
  // node of the buffer.
  Common::AddPosixError(error, ENOENT);
  const Common::ErrorNode* errnoNode = error.GetNode()->Reason;
  ASSERT_NE(errnoNode, nullptr);
  ASSERT_NE(errnoNode->File, nullptr);
  ASSERT_NE(errnoNode->Function, nullptr);
  EXPECT_STREQ(errnoNode->Function, "AddPosixError");

  const std::string module = Common::StockKind::ModuleIdentity();
  Bytes expected{0x01};
  PutNodeHead(expected, 0x40004, 0x1122334455667788ull, "disk");
  PutAnsi(expected, "$module", module);
  PutAnsi(expected, "$file", "src/disk.cpp");
  PutAnsi(expected, "$func", "Flush");
  PutNumber(expected, "$line", 42);
  PutEnd(expected);
  // The location id, file and line come from the node itself, because they depend on where the
  // library creates it, and the text comes from strerror, whose wording belongs to the C library.
  PutNodeHead(expected, 0xFFF1, errnoNode->LocationId, strerror(ENOENT));
  // The errno value precedes the module, in the order in which the node lists its parameters.
  PutNumber(expected, "code", ENOENT);
  PutAnsi(expected, "$module", module);
  PutAnsi(expected, "$file", errnoNode->File);
  PutAnsi(expected, "$func", "AddPosixError");
  // This mirrors the writer, which has no entry for a line of 0.
  if (errnoNode->Line != 0) PutNumber(expected, "$line", errnoNode->Line);
  PutEnd(expected);
  EXPECT_EQ(Hex(Write(error)), Hex(expected));

  // Read back, the errno node still answers "code" through its number lookup.
  const Common::Error back = Read(expected);
  ASSERT_EQ(ChainLength(back), 2);
  const Common::Error reason = back.GetReason();
  EXPECT_EQ(reason.GetCode(), 0xFFF1u);
  EXPECT_EQ(Number(reason, "code"), static_cast<uint64_t>(ENOENT));
  EXPECT_STREQ(Ansi(reason, "$module"), module.c_str());
  EXPECT_EQ(Names(reason), "code,$module");
}

// A node of every parameter type with its location, and a reason.
Bytes TwoNodeBuffer() {
  // The first node puts its entries in the writer's own order, parameters first and then $file,
  // $func and $line, which the test that writes the buffer back depends on.
  Bytes b{0x01};
  PutNodeHead(b, 0x9C0011, 0xA1B2C3D4E5F60718ull, "line one\nline two");
  PutAnsi(b, "alpha", "caf\xC3\xA9");
  PutWide(b, "wide", "x\xE2\x82\xAC\ny");
  PutNumber(b, "num", 0xFFull);
  PutAnsi(b, "$module", "peer_module_7");
  PutAnsi(b, "$file", "peer/src/node.cpp");
  PutAnsi(b, "$func", "Send");
  PutNumber(b, "$line", 0x100000007ull);  // only the low 32 bits are kept
  PutEnd(b);
  // An empty text and a location id of 0 are valid; only a code of 0 would end the chain here.
  PutNodeHead(b, 0x30002, 0, "");
  PutNumber(b, "code", 0x2A);
  PutEnd(b);
  return b;
}

TEST(SerializedErrorBytes, ReaderRebuildsEveryFieldAndParameter) {
  const Common::Error error = Read(TwoNodeBuffer());
  // The length is asserted first because the checks below use the nodes of both errors directly.
  ASSERT_EQ(ChainLength(error), 2);

  const Common::ErrorNode* top = error.GetNode();
  EXPECT_EQ(top->Code, 0x9C0011u);
  EXPECT_EQ(top->LocationId, 0xA1B2C3D4E5F60718ull);
  EXPECT_EQ(error.GetText(), u"line one\nline two");
  ASSERT_NE(top->File, nullptr);
  EXPECT_STREQ(top->File, "peer/src/node.cpp");
  ASSERT_NE(top->Function, nullptr);
  EXPECT_STREQ(top->Function, "Send");
  // The entry holds 0x100000007; the cast to 32 bits drops the upper 1 and leaves 7.
  EXPECT_EQ(top->Line, 7u);

  // The names keep the order of the input, and the three location entries are absent because the
  // reader moves them into the node's own fields.
  EXPECT_EQ(Names(error), "alpha,wide,num,$module");
  ASSERT_NE(Ansi(error, "alpha"), nullptr);
  // A narrow value keeps its bytes C3 A9 as they are, while the wide value below is decoded, E2 82
  // AC becoming the unit 20AC.
  EXPECT_STREQ(Ansi(error, "alpha"), "caf\xC3\xA9");
  ASSERT_NE(Wide(error, "wide"), nullptr);
  EXPECT_EQ(String(Wide(error, "wide")), u"x\u20ac\ny");
  EXPECT_EQ(Number(error, "num"), 0xFFu);
  EXPECT_STREQ(Ansi(error, "$module"), "peer_module_7");

  // Each parameter answers only by the type it travelled with.
  EXPECT_EQ(Wide(error, "alpha"), nullptr);
  EXPECT_EQ(Number(error, "alpha"), 0u);
  EXPECT_EQ(Ansi(error, "wide"), nullptr);
  EXPECT_EQ(Ansi(error, "num"), nullptr);
  EXPECT_EQ(Wide(error, "num"), nullptr);
  EXPECT_EQ(Ansi(error, "missing"), nullptr);
  EXPECT_EQ(Number(error, "missing"), 0u);
  // The location names are no parameters.
  EXPECT_EQ(Ansi(error, "$file"), nullptr);
  EXPECT_EQ(Number(error, "$line"), 0u);

  const Common::Error reason = error.GetReason();
  EXPECT_EQ(reason.GetCode(), 0x30002u);
  EXPECT_EQ(reason.GetNode()->LocationId, 0u);
  EXPECT_EQ(reason.GetText(), u"");
  EXPECT_EQ(reason.GetNode()->File, nullptr);
  EXPECT_EQ(reason.GetNode()->Function, nullptr);
  EXPECT_EQ(reason.GetNode()->Line, 0u);
  EXPECT_EQ(Names(reason), "code");
  EXPECT_EQ(Number(reason, "code"), 0x2Au);
}

TEST(SerializedErrorBytes, ReadThenWrittenAgainGivesTheSameBytes) {
  Bytes input = TwoNodeBuffer();
  // The line goes back widened from its low 32 bits.
  Bytes expected = input;
  // This is the whole $line entry: six bytes of name, the type at index 6 and the value at 7 to
  // 14. The search must match all of it, or the index used below would hit another byte.
  const Bytes lineBytes{'$', 'l', 'i', 'n', 'e', 0, 'N', 7, 0, 0, 0, 1, 0, 0, 0};
  auto at = std::search(expected.begin(), expected.end(), lineBytes.begin(), lineBytes.end());
  ASSERT_NE(at, expected.end());
  // Index 11 is the fifth byte of the value, the one that holds bit 32. Clearing it turns
  // 0x100000007 into 7, which is what the writer emits from the 32-bit line.
  at[11] = 0;
  EXPECT_EQ(Hex(Write(Read(input))), Hex(expected));
}

// The reader takes an entry as a location only when both name and type fit: $file and $func as
// 'A', $line as 'N'. With any other type the entry must stay a parameter, or its value would be
// lost.
TEST(SerializedErrorBytes, ReservedNamesOfAnotherTypeAreOrdinaryParameters) {
  Bytes b{0x01};
  PutNodeHead(b, 0x40001, 1, "t");
  PutAnsi(b, "$line", "twelve");
  PutNumber(b, "$file", 5);
  PutWide(b, "$func", "f");
  PutEnd(b);
  const Common::Error error = Read(b);
  ASSERT_EQ(ChainLength(error), 1);
  EXPECT_EQ(Names(error), "$line,$file,$func");
  EXPECT_STREQ(Ansi(error, "$line"), "twelve");
  EXPECT_EQ(Number(error, "$file"), 5u);
  EXPECT_EQ(String(Wide(error, "$func")), u"f");
  EXPECT_EQ(error.GetNode()->Line, 0u);
  EXPECT_EQ(error.GetNode()->File, nullptr);
  EXPECT_EQ(error.GetNode()->Function, nullptr);
}

// Pointers are compared, not texts. Each input holds its own copy of the strings, so equal
// pointers show that both nodes refer to one shared string and not into their input. The entries
// are swapped in the second buffer because their order must not matter.
TEST(SerializedErrorBytes, EqualFilePathsReadBackAsOnePointer) {
  Bytes first{0x01};
  PutNodeHead(first, 0x40001, 1, "a");
  PutAnsi(first, "$file", "shared/path/file.cpp");
  PutAnsi(first, "$func", "Same");
  PutEnd(first);
  Bytes second{0x01};
  PutNodeHead(second, 0x40002, 2, "b");
  PutAnsi(second, "$func", "Same");
  PutAnsi(second, "$file", "shared/path/file.cpp");
  PutEnd(second);
  const Common::Error a = Read(first);
  const Common::Error b = Read(second);
  ASSERT_NE(a.GetNode()->File, nullptr);
  EXPECT_EQ(a.GetNode()->File, b.GetNode()->File);
  EXPECT_EQ(a.GetNode()->Function, b.GetNode()->Function);
}

TEST(SerializedErrorBytes, ShortOrEmptyBuffers) {
  // A size of 0 is decided before the pointer is looked at, so null is accepted here as "nothing
  // was sent".
  EXPECT_TRUE(Common::DeserializeError(nullptr, 0).IsEmpty());
  const uint8_t one = 1;
  EXPECT_TRUE(Common::DeserializeError(&one, 1).IsEmpty());

  // Bytes that hold no readable first node never read as success.
  Bytes zeroCode{0x01};
  // The node is complete apart from its code of 0. As the first node it gives an error; after a
  // readable node the same code merely ends the chain.
  PutNodeHead(zeroCode, 0, 9, "text");
  PutEnd(zeroCode);
  Bytes wrongVersion = TwoNodeBuffer();
  // Everything after this byte would read as two nodes, so only the version check can refuse the
  // buffer.
  wrongVersion[0] = 2;
  // The first buffer is one byte short of the smallest that is looked into, the version byte and a
  // node head of 12.
  const Bytes shortBuffers[] = {
      {0x01, 0x04, 0x00, 0x04, 0x00, 1, 2, 3, 4, 5, 6, 7},  // 12 bytes
      {0x01, 0x04},
      {0x00},
      zeroCode,
      wrongVersion,
  };
  for (const Bytes& b : shortBuffers) {
    const Common::Error error = Read(b);
    EXPECT_EQ(error.GetCode(), Common::ErrorMalformedSerializedError) << Hex(b);
    // The reader answers with one error of its own and keeps nothing of the input.
    EXPECT_EQ(ChainLength(error), 1) << Hex(b);
  }
}

// Once one node has been read, damage further on is not reported as an error: the reader stops at
// the bad node and returns the chain so far. Each tail is damaged in one way.
TEST(SerializedErrorBytes, WhatEndsTheReadingDropsThatNodeAndTheRest) {
  Bytes firstNode{0x01};
  PutNodeHead(firstNode, 0x40004, 3, "first");
  PutNumber(firstNode, "n", 1);
  PutEnd(firstNode);

  struct Case {
    const char* what;
    Bytes tail;  // what follows the complete first node
  };
  // Each tail built here starts with an intact head and text, so only what fill appends can stop
  // the reader.
  auto node = [](auto&& fill) {
    Bytes b;
    PutNodeHead(b, 0x40005, 4, "second");
    fill(b);
    return b;
  };
  // The cases with invalid UTF-8 are well delimited, so they pass the check of the entries and are
  // refused only while the node is built. The others fail because a terminator, a type byte or
  // part of a value is absent or unknown.
  const Case cases[] = {
      {"unknown type byte", node([](Bytes& b) { PutZ(b, "p"); b.push_back('X'); PutZ(b, "v"); PutEnd(b); })},
      {"lower-case type byte", node([](Bytes& b) { PutZ(b, "p"); b.push_back('a'); PutZ(b, "v"); PutEnd(b); })},
      {"number cut short", node([](Bytes& b) { PutZ(b, "p"); b.push_back('N'); PutU32(b, 1); })},
      {"narrow value without zero", node([](Bytes& b) { PutZ(b, "p"); b.push_back('A'); b.push_back('v'); })},
      {"name without type byte", node([](Bytes& b) { PutZ(b, "p"); })},
      {"name without zero", node([](Bytes& b) { b.push_back('p'); })},
      {"no end of parameters", node([](Bytes& b) { PutNumber(b, "p", 1); })},
      {"invalid UTF-8 in wide value", node([](Bytes& b) { PutWide(b, "w", "\xC3"); PutEnd(b); })},
      {"over-long form in wide value", node([](Bytes& b) { PutWide(b, "w", "\xC0\x80"); PutEnd(b); })},
      {"invalid UTF-8 in text",
       [] { Bytes b; PutNodeHead(b, 0x40005, 4, "bad \xFF text"); PutEnd(b); return b; }()},
      {"text without zero", [] { Bytes b; PutU32(b, 0x40005); PutU64(b, 4); b.push_back('t'); return b; }()},
      {"head cut after the code", [] { Bytes b; PutU32(b, 0x40005); PutU32(b, 0); PutU32(b, 0); return b; }()},
  };
  for (const Case& c : cases) {
    Bytes b = firstNode;
    b.insert(b.end(), c.tail.begin(), c.tail.end());
    const Common::Error error = Read(b);
    ASSERT_EQ(ChainLength(error), 1) << c.what;
    EXPECT_EQ(error.GetCode(), 0x40004u) << c.what;
    EXPECT_EQ(error.GetText(), u"first") << c.what;
    // The parameter must survive too: building the second node must not disturb the finished first
    // one.
    EXPECT_EQ(Number(error, "n"), 1u) << c.what;
  }
}

// Cutting starts right before the second node and ends one byte short of the full buffer, where
// only the zero that ends its parameters is gone. Even then the node must be dropped whole.
TEST(SerializedErrorBytes, EveryCutInsideTheSecondNodeKeepsTheFirstOnly) {
  const Bytes full = TwoNodeBuffer();
  // The second node starts with its code.
  const Bytes secondCode{0x02, 0x00, 0x03, 0x00};
  auto at = std::search(full.begin(), full.end(), secondCode.begin(), secondCode.end());
  ASSERT_NE(at, full.end());
  const size_t start = static_cast<size_t>(at - full.begin());
  for (size_t size = start; size < full.size(); ++size) {
    // A copy of exactly that size, so a read past it is caught by the sanitizer.
    const Bytes cut(full.begin(), full.begin() + static_cast<ptrdiff_t>(size));
    const Common::Error error = Read(cut);
    EXPECT_EQ(ChainLength(error), 1) << "size " << size;
    EXPECT_EQ(error.GetCode(), 0x9C0011u) << "size " << size;
  }
  // The uncut buffer gives two nodes, so the losses above come from the cuts alone.
  EXPECT_EQ(ChainLength(Read(full)), 2);
}

TEST(SerializedErrorBytes, FewerThanTwelveBytesOrACodeOfZeroEndTheChain) {
  Bytes b{0x01};
  PutNodeHead(b, 0x40004, 3, "only");
  PutEnd(b);
  // Eleven bytes are the most that cannot hold a node head. The filler 0xFF keeps the would-be
  // code from being 0, so it is the shortage that ends the chain.
  for (size_t extra = 1; extra < 12; ++extra) {
    Bytes withTail = b;
    withTail.insert(withTail.end(), extra, 0xFF);
    const Common::Error error = Read(withTail);
    EXPECT_EQ(ChainLength(error), 1) << extra;
    EXPECT_EQ(error.GetCode(), 0x40004u) << extra;
  }
  Bytes zeroCode = b;
  PutNodeHead(zeroCode, 0, 5, "ignored");
  PutEnd(zeroCode);
  // Whatever follows a code of 0 is ignored, even when it is long enough for further nodes.
  zeroCode.insert(zeroCode.end(), 40, 0xEE);
  EXPECT_EQ(ChainLength(Read(zeroCode)), 1);
}

// A node with count parameters "p0", "p1", ... of type 'N' (value = index),
// followed by its location entries.
Bytes NodeWithParameters(size_t count) {
  // The location entries come after the parameters and a second node follows, so a reader that
  // stopped at the limit instead of stepping over the surplus would lose both.
  Bytes b{0x01};
  PutNodeHead(b, 0x40004, 0x77, "many");
  for (size_t i = 0; i < count; ++i) PutNumber(b, "p" + std::to_string(i), i);
  PutAnsi(b, "$file", "peer/many.cpp");
  PutNumber(b, "$line", 99);
  PutEnd(b);
  PutNodeHead(b, 0x40005, 0x78, "reason");
  PutEnd(b);
  return b;
}

// For a count of 3 this gives "p0,p1,p2"; for 0 it is empty.
std::string ExpectedNames(size_t count) {
  std::string names;
  for (size_t i = 0; i < count; ++i) {
    if (i) names += ',';
    names += "p" + std::to_string(i);
  }
  return names;
}

TEST(SerializedErrorBytes, ANodeKeepsAtMost256ParametersAndDropsTheRest) {
  // The counts lie on both sides of the limit: 256 is the last that keeps everything, and 257 the
  // first that drops one.
  for (size_t count : {255u, 256u, 257u, 300u, 1000u}) {
    const Common::Error error = Read(NodeWithParameters(count));
    ASSERT_EQ(ChainLength(error), 2) << count;
    const size_t kept = std::min<size_t>(count, 256);
    const std::string names = Names(error);
    // The message counts commas and adds one, which gives the number of names as long as the list
    // is not empty.
    EXPECT_TRUE(names == ExpectedNames(kept))
        << count << " parameters read back as " << std::count(names.begin(), names.end(), ',') + 1;
    // The value of p0 is 0, as is the answer for a missing name, so its presence is proved by the
    // list of names above.
    EXPECT_EQ(Number(error, "p0"), 0u) << count;
    // With 255 parameters the last is p254, so p255 is missing and gives 0; from 256 on it is
    // kept.
    EXPECT_EQ(Number(error, "p255"), count > 255 ? 255u : 0u) << count;
    EXPECT_EQ(Number(error, "p256"), 0u) << count;
    EXPECT_EQ(Number(error, "p299"), 0u) << count;
    // The location after the dropped parameters is still read.
    ASSERT_NE(error.GetNode()->File, nullptr) << count;
    EXPECT_STREQ(error.GetNode()->File, "peer/many.cpp") << count;
    EXPECT_EQ(error.GetNode()->Line, 99u) << count;
    EXPECT_EQ(error.GetReason().GetText(), u"reason") << count;

    // Written again, the node carries the kept parameters only.
    EXPECT_TRUE(Write(error) == NodeWithParameters(kept)) << count;
  }
}

// Entries past the limit are still checked one by one, but their names are never added to the name
// list, so the list stays short however many there are.
TEST(SerializedErrorBytes, AHugeParameterListCostsLittle) {
  const Bytes input = NodeWithParameters(40000);
  const auto start = std::chrono::steady_clock::now();
  const Common::Error error = Read(input);
  const Bytes written = Write(error);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::string names = Names(error);
  EXPECT_TRUE(names == ExpectedNames(256))
      << "read back as " << std::count(names.begin(), names.end(), ',') + 1 << " parameters";
  // A kept entry takes at most 14 bytes: "p255" with its zero is 5, the type 1 and the value 8.
  // Sixteen for each leaves room, and the 100 cover the version, both heads and texts, the
  // location and the node ends.
  EXPECT_LT(written.size(), 256u * 16u + 100u);
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

}  // namespace
