/*
 * Decodes base64 text held in an element and checks the file object that comes back. Decode builds
 * a small tree and hands it to xml_decode_base64_text, ReadAll drains the result, and the tests
 * compare bytes, positions and errors. A null file means the text was refused, while empty text
 * gives a valid file of size zero, so the two must not be confused.
 */
#include "xml/base64_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::unique_ptr<ri_file> Decode(const String& piece0, const String& after = u"") {
  xml_node element("blob");
  element.Text[0] = piece0;
  if (!after.empty()) {
    // Index 1 is one past the only text piece, so the insertion appends the child and adds the
    // piece Text[1], which does not exist before.
    xml_node_insert_child(&element, 1, std::make_unique<xml_node>("child"));
    element.Text[1] = after;
  }
  return xml_decode_base64_text(&element);
}

Bytes ReadAll(ri_file& file) {
  Bytes bytes(64);
  uint64_t done = 0;
  file.Read(bytes.data(), bytes.size(), done);
  bytes.resize(done);
  return bytes;
}

TEST(Base64Text, DecodesPieceZeroOrGivesNothing) {
  struct Case {
    String Text;
    bool Ok;
    Bytes Expected;
  };
  const Case cases[] = {
      {u"YWJj", true, {'a', 'b', 'c'}},
      {u"YWI=", true, {'a', 'b'}},
      {u"YWI", false, {}},
      {u" Y W\r\nJ\tj ", true, {'a', 'b', 'c'}},
      {u"", true, {}},
      {u"YW-j", false, {}},
      {u"YWJj\v", false, {}},
      {u"YWJj\u00e9", false, {}},
  };
  for (const auto& c : cases) {
    auto file = Decode(c.Text);
    ASSERT_EQ(file != nullptr, c.Ok);
    if (file) {
      EXPECT_EQ(file->GetSize(), c.Expected.size());
      EXPECT_EQ(ReadAll(*file), c.Expected);
      EXPECT_FALSE(file->HasError());
    }
  }
}

TEST(Base64Text, OnlyTheTextBeforeTheFirstChildCounts) {
  auto file = Decode(u"YWJj", u"not base64 at all");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAll(*file), (Bytes{'a', 'b', 'c'}));
}

TEST(Base64Text, ReadsAndSeeksLikeAFileOverTheBytes) {
  auto file = Decode(u"YWJj");
  ASSERT_NE(file, nullptr);
  uint8_t buffer[10];
  uint64_t done = 99;
  file->Read(buffer, 10, done);
  EXPECT_EQ(done, 3u);
  file->Read(buffer, 10, done);
  EXPECT_EQ(done, 0u);

  EXPECT_EQ(file->SeekEnd(-1), 2u);
  file->Read(buffer, 10, done);
  ASSERT_EQ(done, 1u);
  EXPECT_EQ(buffer[0], 'c');

  // The position wraps below zero and is kept: a read there gives nothing, and moving by 6 from -5
  // lands on 1, the byte 'b'.
  EXPECT_EQ(file->SeekSet(-5), static_cast<uint64_t>(-5));
  file->Read(buffer, 10, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file->SeekCur(6), 1u);
  file->Read(buffer, 1, done);
  ASSERT_EQ(done, 1u);
  EXPECT_EQ(buffer[0], 'b');
  file->Read(buffer, 0, done);
  EXPECT_EQ(done, 0u);

  EXPECT_EQ(file->SeekSet(100), 100u);
  file->Read(buffer, 10, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file->GetSize(), 3u);
  EXPECT_EQ(file->Rewind(), 0u);
  EXPECT_EQ(ReadAll(*file), (Bytes{'a', 'b', 'c'}));
  EXPECT_FALSE(file->HasError());
}

TEST(Base64Text, LocksAreNotSupportedAndAnErrorStopsReading) {
  auto file = Decode(u"YWJj");
  ASSERT_NE(file, nullptr);
  // The lock call serves to put an error into the file; the Read after it must then give 0 bytes
  // although three are there.
  file->LockShared(0, 1, false);
  EXPECT_EQ(file->GetLastError().GetCode(), FileErrorNotSupported);
  uint8_t buffer[4];
  uint64_t done = 99;
  file->Read(buffer, 4, done);
  EXPECT_EQ(done, 0u);
}

}  // namespace
