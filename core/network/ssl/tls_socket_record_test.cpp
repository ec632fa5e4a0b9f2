/*
 * Checks the byte form of a TLS socket's hand-over record in both directions: what WriteTlsRecord
 * produces, and what ReadTlsStateHead and ReadTlsExtension take from given bytes. FullState and
 * FullRecord describe the same socket, once as a struct and once byte by byte, so writing and
 * reading are each held against bytes spelled out by hand. The reader moves a pointer that belongs
 * to the test, which lets a test ask how far a read got as well as what it returned. Failures of
 * the head arrive as exceptions, failures of the extension as traced errors.
 */
#include "tls_socket_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/error.h"
#include "network/ssl/error_codes.h"
#include "testing/byte_pieces.h"
#include "testing/traced_errors.h"

namespace Network {
namespace {

using Testing::Bytes;
using Testing::Cat;
using Testing::Hex;

// A state with every field set, and its record around the inner record 02,
// written out field by field.
TlsSocketState FullState() {
  // The three byte fields differ in length and content (2, 1 and 3 bytes), so a writer that
  // swapped two of them could not produce FullRecord.
  TlsSocketState state;
  state.Role = 1;
  state.CertificatePolicy = 2;
  state.CipherPolicy = 3;
  const uint8_t session[] = {0xA1, 0xA2};
  state.Session = SecretBytes(session, sizeof session);
  state.Certificate = {0xC1};
  const uint8_t key[] = {0xD1, 0xD2, 0xD3};
  state.PrivateKey = SecretBytes(key, sizeof key);
  state.CertificatePath = u"ab";
  return state;
}

// 39 bytes in all. FullHead cuts it by fixed offsets: 5 bytes for tag and role at the front, and
// 10 at the back for the one inner byte and the 9 bytes of the extension, which leaves 24. A
// change to the size of those parts has to be carried into the offsets.
const Bytes FullRecord = Cat({
    {0x01},                                  // tag
    {0x01, 0x00, 0x00, 0x00},                // role
    {0x02},                                  // certificate policy
    {0x01},                                  // the byte 1
    {0x03, 0x00, 0x00, 0x00},                // cipher policy
    {0x02, 0x00, 0x00, 0x00, 0xA1, 0xA2},    // session
    {0x01, 0x00, 0x00, 0x00, 0xC1},          // certificate
    {0x03, 0x00, 0x00, 0x00, 0xD1, 0xD2, 0xD3},  // key blob
    {0x02},                                  // the record underneath
    {0x02, 0x04, 0x00, 0x00, 0x00, 0x61, 0x00, 0x62, 0x00},  // path "ab"
});

// The part of FullRecord that ReadTlsStateHead reads: after the role, up to
// the record underneath.
Bytes FullHead() { return Bytes(FullRecord.begin() + 5, FullRecord.end() - 10); }

// The bytes in a heap block of exactly their size, so that a read past them
// is caught by the address sanitizer.
std::unique_ptr<uint8_t[]> ExactCopy(const Bytes& bytes) {
  auto copy = std::make_unique<uint8_t[]>(bytes.size());
  // An empty vector may return null from data(), and memcpy must not be given null even for a
  // length of 0. The block itself is then a valid array of no elements.
  if (!bytes.empty()) {
    std::memcpy(copy.get(), bytes.data(), bytes.size());
  }
  return copy;
}

// The error a call throws; empty when it returns.
template <typename Call>
Common::Error ThrownError(Call call) {
  // Only a Common::Error becomes a value here; an exception of another type goes on to the test
  // and fails it.
  try {
    call();
  } catch (const Common::Error& error) {
    return error;
  }
  return {};
}

void ExpectDeserializationFailed(const Common::Error& error, const char* function,
                                 const std::string& context) {
  // A failed ASSERT returns from this helper alone, so the node of an error with the wrong code is
  // not touched, while the caller's loop still goes on to its next case.
  ASSERT_EQ(error.GetCode(), ErrorSslGeneral) << context;
  EXPECT_EQ(error.GetText(), u"Deserialization has failed.") << context;
  EXPECT_STREQ(error.GetNode()->Function, function) << context;
}

TEST(TlsSocketRecord, WritesEveryFieldInOrderAroundTheInnerRecord) {
  // The two old bytes must be gone afterwards: the writer replaces the contents of out and does
  // not append.
  std::vector<uint8_t> out = {0xEE, 0xEE};
  const uint8_t inner[] = {0x02};
  WriteTlsRecord(FullState(), inner, out);
  EXPECT_EQ(Hex(out), Hex(FullRecord));
}

TEST(TlsSocketRecord, AnEmptyStateWritesZeroLengthsAndAnEmptyPath) {
  std::vector<uint8_t> out;
  TlsSocketState state;
  state.CertificatePolicy = 0x103;  // only its low byte is written
  const uint8_t inner[] = {0x04};
  // An empty path does not drop the extension: tag 2 and a length of 0 are still written.
  // ReadTlsExtension answers such an extension with false, as its length 0 case shows.
  WriteTlsRecord(state, inner, out);
  const Bytes expected = Cat({{0x01}, {0x00, 0x00, 0x00, 0x00}, {0x03}, {0x01},
                              {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00},
                              {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}, {0x04},
                              {0x02, 0x00, 0x00, 0x00, 0x00}});
  EXPECT_EQ(Hex(out), Hex(expected));
}

TEST(TlsSocketRecord, RoleIsWidenedWithItsSign) {
  // 0x8000 taken as a signed 16-bit number is -32768, which is 0xFFFF8000 in 32 bits and so is
  // written 00 80 FF FF. 0x7FFF has its top bit clear and is filled up with zero bytes.
  const struct {
    uint16_t Role;
    Bytes Written;
  } cases[] = {
      {0, {0x00, 0x00, 0x00, 0x00}},      {1, {0x01, 0x00, 0x00, 0x00}},
      {0x7FFF, {0xFF, 0x7F, 0x00, 0x00}}, {0x8000, {0x00, 0x80, 0xFF, 0xFF}},
      {0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    TlsSocketState state;
    state.Role = c.Role;
    std::vector<uint8_t> out;
    WriteTlsRecord(state, {}, out);
    // Bytes 1 to 4 are sliced out next, so a shorter record has to end the test before the
    // iterators pass its end.
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(Hex(Bytes(out.begin() + 1, out.begin() + 5)), Hex(c.Written)) << c.Role;
  }
}

TEST(TlsSocketRecord, TheCertificatePathIsTwiceItsUnitsInLittleEndianUnits) {
  TlsSocketState state;
  state.CertificatePath = u"a\u20AC";
  std::vector<uint8_t> out;
  WriteTlsRecord(state, {}, out);
  // With an empty state and nothing underneath, 23 bytes come before the extension: tag 1, role 4,
  // policy 1, the byte 1, cipher policy 4 and three lengths of 4. The extension adds 1 + 4 + 4,
  // since two units take 4 bytes.
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(Hex(Bytes(out.end() - 9, out.end())), "02 04 00 00 00 61 00 ac 20");
}

TEST(TlsSocketRecord, ReadsTheHeadAndStopsAtTheRecordUnderneath) {
  Bytes bytes = Cat({FullHead(), {0x02}});
  bytes[1] = 0x55;  // the byte after the certificate policy is not looked at
  // The reader holds a reference to this variable, not a copy, so it must outlive the reader and
  // shows the reader's progress.
  const uint8_t* position = bytes.data();
  HandOverReader reader(position, bytes.data() + bytes.size());
  TlsSocketState state;
  ReadTlsStateHead(reader, state);
  EXPECT_EQ(state.CertificatePolicy, 2u);
  EXPECT_EQ(state.CipherPolicy, 3u);
  EXPECT_EQ(Hex(Bytes(state.Session.data(), state.Session.data() + state.Session.size())),
            "a1 a2");
  EXPECT_EQ(Hex(state.Certificate), "c1");
  EXPECT_EQ(Hex(Bytes(state.PrivateKey.data(),
                      state.PrivateKey.data() + state.PrivateKey.size())),
            "d1 d2 d3");
  // Exactly one byte is left, the record underneath, which a caller reads next from the same
  // position.
  EXPECT_EQ(position, bytes.data() + bytes.size() - 1);
}

TEST(TlsSocketRecord, CipherPoliciesFromFourUpAreReadAsZero) {
  const struct {
    Bytes Written;
    uint32_t Read;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, 0}, {{0x03, 0x00, 0x00, 0x00}, 3},
      {{0x04, 0x00, 0x00, 0x00}, 0}, {{0x00, 0x01, 0x00, 0x00}, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0},
  };
  for (const auto& c : cases) {
    // Certificate policy and skipped byte come first and three zero lengths follow, so the input
    // is complete and the cipher policy is the only part that differs between cases.
    const Bytes bytes = Cat({{0x00, 0x01}, c.Written, Bytes(12, 0x00)});
    const uint8_t* position = bytes.data();
    HandOverReader reader(position, bytes.data() + bytes.size());
    TlsSocketState state;
    ReadTlsStateHead(reader, state);
    EXPECT_EQ(state.CipherPolicy, c.Read) << Hex(c.Written);
  }
}

TEST(TlsSocketRecord, ShortFieldsAndLongLengthsFailNamingTheirRead) {
  // The function name tells which check failed: a field of fixed size that is cut short, or a
  // complete length that promises more than is left. In the last case the session reads well, then
  // the certificate claims 9 bytes while 1 remains.
  const struct {
    const char* Name;
    Bytes Head;
    const char* Function;
  } cases[] = {
      {"no bytes", {}, "DeserializePOD"},
      {"cipher policy cut", {0x02, 0x01, 0x03, 0x00}, "DeserializePOD"},
      {"session length cut", {0x02, 0x01, 0x03, 0x00, 0x00, 0x00, 0x02}, "DeserializePOD"},
      {"session beyond the rest",
       {0x02, 0x01, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0xA1, 0xA2},
       "operator>>"},
      {"the largest length with 3 bytes left",
       {0x02, 0x01, 0x03, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xA1, 0xA2, 0xA3},
       "operator>>"},
      {"certificate beyond the rest",
       {0x02, 0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0xA1, 0xA2, 0x09, 0x00, 0x00,
        0x00, 0xC1},
       "operator>>"},
  };
  for (const auto& c : cases) {
    const auto copy = ExactCopy(c.Head);
    const uint8_t* position = copy.get();
    HandOverReader reader(position, copy.get() + c.Head.size());
    TlsSocketState state;
    ExpectDeserializationFailed(ThrownError([&] { ReadTlsStateHead(reader, state); }),
                                c.Function, c.Name);
  }
}

TEST(TlsSocketRecord, EveryTruncationOfTheHeadFails) {
  const Bytes head = FullHead();
  // The loop runs over lengths 0 to 23 of the 24-byte head and leaves out the full length, which
  // would succeed.
  for (size_t size = 0; size < head.size(); ++size) {
    const Bytes cut(head.begin(), head.begin() + static_cast<ptrdiff_t>(size));
    const auto copy = ExactCopy(cut);
    const uint8_t* position = copy.get();
    HandOverReader reader(position, copy.get() + size);
    TlsSocketState state;
    EXPECT_EQ(ThrownError([&] { ReadTlsStateHead(reader, state); }).GetCode(), ErrorSslGeneral)
        << size;
    // Even after a failure the position must not lie beyond the end, because Remaining converts
    // the difference to an unsigned size.
    EXPECT_LE(position, copy.get() + size);
  }
}

TEST(TlsSocketRecord, TheExtensionGivesThePathOrTracesWhyNot) {
  // Taken counts the bytes consumed, on failure too. A tag with a cut length takes 1, as the
  // partial length is left alone; a length beyond the rest takes 5, tag and length. In the odd
  // case the length 3 is consumed whole, giving 8, though only one unit comes out of it.
  const struct {
    const char* Name;
    Bytes Extension;
    bool Read;
    size_t Taken;
    std::u16string Path;
    const char16_t* ReasonText;  // null when nothing is traced
    const char* ReasonFunction;
  } cases[] = {
      {"the path ab", {0x02, 0x04, 0x00, 0x00, 0x00, 0x61, 0x00, 0x62, 0x00}, true, 9, u"ab",
       nullptr, nullptr},
      {"an odd last byte is dropped", {0x02, 0x03, 0x00, 0x00, 0x00, 0x61, 0x00, 0x62}, true, 8,
       u"a", nullptr, nullptr},
      {"another tag ends the record", {0x07, 0xFF, 0xFF}, true, 1, u"", nullptr, nullptr},
      {"missing", {}, false, 0, u"", u"Deserialization has failed.", "DeserializePOD"},
      {"length cut", {0x02, 0x04, 0x00}, false, 1, u"", u"Deserialization has failed.",
       "DeserializePOD"},
      {"length beyond the rest", {0x02, 0x04, 0x00, 0x00, 0x00, 0x61}, false, 5, u"",
       u"Deserialization has failed.", "operator>>"},
      {"length 0", {0x02, 0x00, 0x00, 0x00, 0x00}, false, 5, u"",
       u"Cannot find certificate path", nullptr},
  };
  for (const auto& c : cases) {
    // Made anew for each case and before the read, so the errors taken below belong to this case
    // alone.
    Testing::TracedErrors traced;
    const auto copy = ExactCopy(c.Extension);
    const uint8_t* position = copy.get();
    HandOverReader reader(position, copy.get() + c.Extension.size());
    TlsSocketState state;
    EXPECT_EQ(ReadTlsExtension(reader, state), c.Read) << c.Name;
    EXPECT_EQ(position - copy.get(), static_cast<ptrdiff_t>(c.Taken)) << c.Name;
    EXPECT_EQ(state.CertificatePath, c.Path) << c.Name;
    const auto errors = traced.TakeErrors();
    if (c.ReasonText == nullptr) {
      EXPECT_TRUE(errors.empty()) << c.Name;
      continue;
    }
    ASSERT_EQ(errors.size(), 1u) << c.Name;
    EXPECT_EQ(errors[0].first, 1u) << c.Name;
    const Common::Error& error = errors[0].second;
    EXPECT_EQ(error.GetCode(), ErrorSslGeneral) << c.Name;
    EXPECT_EQ(error.GetText(), u"Unable to deserialize stream socket extension data") << c.Name;
    // The traced error only says that the extension could not be read; its reason carries the
    // cause, which tells a failed read from a path of length 0.
    const Common::Error reason = error.GetReason();
    EXPECT_EQ(reason.GetCode(), ErrorSslGeneral) << c.Name;
    EXPECT_EQ(reason.GetText(), c.ReasonText) << c.Name;
    if (c.ReasonFunction != nullptr) {
      EXPECT_STREQ(reason.GetNode()->Function, c.ReasonFunction) << c.Name;
    }
  }
}

TEST(TlsSocketRecord, AWrittenRecordReadsBackAsTheSameState) {
  std::vector<uint8_t> out;
  const uint8_t inner[] = {0x04};
  TlsSocketState written = FullState();
  // Role 0xFFFF comes back as 0xFFFFFFFF, so this also covers the widening on the way through a
  // whole record.
  written.Role = 0xFFFF;
  WriteTlsRecord(written, inner, out);
  const uint8_t* position = out.data();
  HandOverReader reader(position, out.data() + out.size());
  // Tag and role are taken here because ReadTlsStateHead starts after them. The rest must follow
  // in record order too: head, the inner byte, then the extension, with nothing left over.
  ASSERT_EQ(reader.ReadByte(), 1u);
  EXPECT_EQ(reader.ReadUint32(), 0xFFFFFFFFu);
  TlsSocketState read;
  ReadTlsStateHead(reader, read);
  EXPECT_EQ(reader.ReadByte(), 0x04u);
  EXPECT_TRUE(ReadTlsExtension(reader, read));
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(read.CertificatePolicy, written.CertificatePolicy);
  EXPECT_EQ(read.CipherPolicy, written.CipherPolicy);
  EXPECT_EQ(read.Certificate, written.Certificate);
  EXPECT_EQ(read.CertificatePath, written.CertificatePath);
  // Only the sizes are compared for the two secret fields; their bytes are checked in the test
  // that reads the head.
  EXPECT_EQ(read.Session.size(), written.Session.size());
  EXPECT_EQ(read.PrivateKey.size(), written.PrivateKey.size());
}

}  // namespace
}  // namespace Network
