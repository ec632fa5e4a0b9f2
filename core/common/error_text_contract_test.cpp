// The text form of error chains, also of chains read from peers.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/error_text.h"
#include "common/serialized_error.h"
#include "common/utf_conversion.h"
#include "testing/error_bytes.h"

namespace {

using namespace Testing::ErrorBytes;

// Converts to UTF-8 so that the expected texts can be plain narrow literals, with bytes such as
// \xC3\xA9 for decoded characters.
std::string Render(const Common::Error& error) { return Utf16ToUtf8(Common::GetErrorText(error)); }

// Same form as the rendering: lower-case digits, no padding, 0 as "0x0". The cast makes the
// argument fit %llx where uint64_t is unsigned long.
std::string Hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

TEST(ErrorTextRendering, EmptyErrorIsSuccess) { EXPECT_EQ(Render(Common::Error()), "Success"); }

// AddPosixError hangs a second node below the first. Its code is 0xfff1 whatever the errno; the
// errno itself shows up as the parameter "code", here ENOENT as 0x2.
TEST(ErrorTextRendering, TopNodeWithAnErrnoReason) {
  Common::Error error(0x40004, u"The file cannot be written.",
                      Common::ErrorLocation{0xABCDEF0123ull, "src/file.cpp", "Write", 310});
  Common::AddPosixError(error, ENOENT);
  // The location id, file and line of this node come from inside AddPosixError, so the expected
  // text takes them from the node; fixed values would break with each edit there. The pointer is
  // into the chain that error holds.
  const Common::ErrorNode* reason = error.GetNode()->Reason;
  ASSERT_NE(reason, nullptr);
  // File is joined into a std::string below, which must not be given null.
  ASSERT_NE(reason->File, nullptr);
  const std::string module = Common::StockKind::ModuleIdentity();

  const std::string expected = std::string("Error 0x40004: The file cannot be written.") +
                               "\n| line: 0xabcdef0123" +
                               "\n| file: src/file.cpp:310" +
                               "\n| function: Write" +
                               "\n| $module: " + module +
                               "\n|" +
                               "\n| error 0xfff1: " + strerror(ENOENT) +
                               "\n| line: " + Hex(reason->LocationId) +
                               "\n| file: " + reason->File + ":" + std::to_string(reason->Line) +
                               "\n| function: AddPosixError" +
                               "\n| code: 0x2" +
                               "\n| $module: " + module;
  EXPECT_EQ(Render(error), expected);
}

TEST(ErrorTextRendering, LineFeedsOfTextsContinueWithABar) {
  // The two line feeds of the message become two lines with a bar, and the node's own lines follow
  // without a gap.
  const Common::Error error(0x5, u"one\ntwo\nthree", Common::ErrorLocation{0, nullptr, nullptr, 0});
  EXPECT_EQ(Render(error), "Error 0x5: one\n| two\n| three\n| line: 0x0\n| $module: " +
                               std::string(Common::StockKind::ModuleIdentity()));
}

TEST(ErrorTextRendering, NodeWithoutTextFileOrFunction) {
  // The line number 12 appears nowhere in the text, since it is written only behind a file name.
  const Common::Error error(0x9C0001, Common::ErrorLocation{0x10, nullptr, nullptr, 12});
  EXPECT_EQ(Render(error), "Error 0x9c0001\n| line: 0x10\n| $module: " +
                               std::string(Common::StockKind::ModuleIdentity()));
  const Common::Error withFunction(0x9C0001, Common::ErrorLocation{0x10, nullptr, "Run", 12});
  EXPECT_EQ(Render(withFunction), "Error 0x9c0001\n| line: 0x10\n| function: Run\n| $module: " +
                                      std::string(Common::StockKind::ModuleIdentity()));
}

TEST(ErrorTextRendering, DeserializedNodesShowTheirParametersInTheOrderRead) {
  // After the leading 0x01 a node is laid out as code, 64-bit location id, zero-terminated text,
  // parameters, and a zero byte that ends the parameters.
  Bytes b{0x01};
  PutU32(b, 0x9C0011);
  PutU64(b, 0xA1B2C3D4E5F60718ull);
  PutZ(b, "first\nsecond");
  // The bytes C3 A9 come out as they went in only because the value is decoded to UTF-16 and
  // encoded again by Render; widening them singly would give two characters.
  PutText(b, "zeta", 'A', "caf\xC3\xA9");
  PutText(b, "$module", 'A', "peer_module_7");
  PutNumber(b, "count", 0xFF);
  PutText(b, "alpha", 'W', "x\ny \xE2\x82\xAC");
  // These three names fill the node's file, function and line, so they appear in the fixed lines
  // at the top and not among the parameters. "$module" gets no such treatment and keeps its place
  // in the order read.
  PutText(b, "$file", 'A', "peer/node.cpp");
  PutText(b, "$func", 'A', "Send");
  PutNumber(b, "$line", 17);
  PutNumber(b, "zero", 0);
  b.push_back(0);
  // The next node starts right behind the zero byte and becomes the reason of the first. Its empty
  // text gives no colon, and with no parameters its location line is the last.
  PutU32(b, 0x30002);
  PutU64(b, 0);
  PutZ(b, "");
  b.push_back(0);

  const Common::Error error = Common::DeserializeError(b.data(), static_cast<uint32_t>(b.size()));
  const std::string expected =
      "Error 0x9c0011: first\n| second"
      "\n| line: 0xa1b2c3d4e5f60718"
      "\n| file: peer/node.cpp:17"
      "\n| function: Send"
      "\n| zeta: caf\xC3\xA9"
      "\n| $module: peer_module_7"
      "\n| count: 0xff"
      "\n| alpha: x\n| y \xE2\x82\xAC"
      "\n| zero: 0x0"
      "\n|"
      "\n| error 0x30002"
      "\n| line: 0x0";
  EXPECT_EQ(Render(error), expected);
}

TEST(ErrorTextRendering, RepeatedNamesShowEachParameterWithItsOwnValue) {
  Bytes b{0x01};
  PutU32(b, 0x40004);
  PutU64(b, 2);
  PutZ(b, "");
  // One name with three values of different types: a rendering that looked values up by name could
  // not tell them apart, so each value has to come from the parameter's own position.
  PutNumber(b, "dup", 1);
  PutText(b, "dup", 'A', "two");
  PutText(b, "dup", 'W', "three");
  b.push_back(0);
  const Common::Error error = Common::DeserializeError(b.data(), static_cast<uint32_t>(b.size()));
  EXPECT_EQ(Render(error), "Error 0x40004\n| line: 0x2\n| dup: 0x1\n| dup: two\n| dup: three");
  uint32_t size = 0;
  const auto written = Common::SerializeError(error, size);
  // Writing the error back must give the input byte for byte, so repeated names, their order and
  // their types all survive the round trip.
  EXPECT_EQ(Bytes(written.get(), written.get() + size), b);
}

TEST(ErrorTextRendering, ANodeAtTheParameterBoundRendersEveryKeptParameter) {
  Bytes b{0x01};
  PutU32(b, 0x40004);
  PutU64(b, 1);
  PutZ(b, "");
  // Far more parameters than a node keeps: of the 40000 only the first 256, p0 to p255, are
  // expected in the text.
  for (int i = 0; i < 40000; ++i) PutNumber(b, "p" + std::to_string(i), static_cast<uint64_t>(i));
  b.push_back(0);

  const Common::Error error = Common::DeserializeError(b.data(), static_cast<uint32_t>(b.size()));
  // The clock covers the rendering and its conversion to UTF-8, not the reading of the bytes.
  const auto start = std::chrono::steady_clock::now();
  const std::string text = Render(error);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  std::string expected = "Error 0x40004\n| line: 0x1";
  for (int i = 0; i < 256; ++i) expected += "\n| p" + std::to_string(i) + ": " + Hex(i);
  // Compared without printing: a text of every parameter is 600 KB long.
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  // 2 fixed lines and 256 parameters make 258 lines, and the first has no line feed before it,
  // which leaves 257.
  EXPECT_EQ(lines, 2u + 256u - 1u);
  EXPECT_TRUE(text == expected) << "the text has " << lines + 1 << " lines";
  // A generous bound, meant to catch a cost that grows steeply with the number of parameters, not
  // to measure speed.
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

}  // namespace
