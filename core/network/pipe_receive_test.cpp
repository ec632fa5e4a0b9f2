/*
 * Runs the three ReceiveOverNamedPipe overloads against a connected pair, where the test writes
 * raw bytes or a descriptor into the peer end and the code under test reads from the other. Since
 * everything is sent before the call, one thread is enough. Cases with missing data also shut down
 * the peer's writing side, so that the read meets the end of the stream. Failures are checked by
 * error code, and descriptor ownership through a probe that tells whether its read end is still
 * open.
 */
#include "network/pipe_receive.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "common/catalog.h"
#include "network/error_codes.h"
#include <cstring>
#include <functional>
#include "testing/pipe_test_support.h"

namespace {

using NetworkTesting::MakePipePair;
using NetworkTesting::PipePair;

// The 32-bit length in host byte order, written out by hand.
std::string HostLength(uint32_t length) {
  std::string bytes(4, '\0');
  // Copying the object's bytes keeps the host's order, the same layout the receiver reads straight
  // into its uint32_t.
  std::memcpy(bytes.data(), &length, 4);
  return bytes;
}

// Gives 0 when call returns normally, so 0 means success in the comparisons below. Exceptions
// other than Common::Error pass through and fail the test.
uint32_t ErrorCodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error.GetCode();
  }
  return 0;
}

TEST(ReceiveOverNamedPipe, ReadsALengthPrefixedBlob) {
  struct Case {
    const char* Name;
    std::string Sent;
    uint32_t MaxSize;
    bool Ok;
    std::string Blob;
  };
  const std::string littleThree("\x03\x00\x00\x00", 4);
  ASSERT_EQ(HostLength(3), littleThree) << "these cases are written for a little-endian host";
  // The limit is inclusive: an announced length of 3 passes with a maximum of 16 or 3 and is
  // refused with 2. The last two cases end the stream inside the body and inside the length.
  const Case cases[] = {
      {"three bytes", littleThree + "abc", 16, true, "abc"},
      {"exactly the maximum", littleThree + "abc", 3, true, "abc"},
      {"empty", std::string(4, '\0'), 0, true, ""},
      {"one above the maximum", littleThree + "abc", 2, false, ""},
      {"short blob", littleThree + "ab", 16, false, ""},
      {"short length", std::string("\x03\x00", 2), 16, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    PipePair pair = MakePipePair();
    ASSERT_NE(pair.Ours, nullptr);
    ASSERT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), c.Sent.data(), c.Sent.size()));
    // Without the end of the stream, the short cases would wait for bytes that never come.
    shutdown(pair.Peer.Get(), SHUT_WR);
    // Starts non-empty, so the empty case proves that a zero length clears old content.
    std::vector<uint8_t> blob{9};
    const uint32_t code =
        ErrorCodeOf([&] { Network::ReceiveOverNamedPipe(*pair.Ours, blob, c.MaxSize); });
    EXPECT_EQ(code, c.Ok ? 0u : Network::ErrorPipeReceive);
    if (c.Ok) {
      EXPECT_EQ(std::string(blob.begin(), blob.end()), c.Blob);
    }
  }
}

// A length the peer announces is checked before anything is allocated: a
// blob of 4 GiB - 1 is refused at once, and nothing past the length is read.
TEST(ReceiveOverNamedPipe, RefusesALongerBlobBeforeAllocating) {
  PipePair pair = MakePipePair();
  ASSERT_NE(pair.Ours, nullptr);
  const std::string sent = HostLength(0xFFFFFFFF) + "rest";
  ASSERT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), sent.data(), sent.size()));
  std::vector<uint8_t> blob;
  EXPECT_EQ(ErrorCodeOf([&] { Network::ReceiveOverNamedPipe(*pair.Ours, blob, 1 << 20); }),
            Network::ErrorPipeReceive);
  // Zero capacity shows that the refusal came before the resize.
  EXPECT_EQ(blob.capacity(), 0u);
  // These four bytes are still unread, so the refused call took only the length from the stream.
  char rest[4];
  ASSERT_EQ(pair.Ours->Receive(rest, 4), 4u);
  EXPECT_EQ(std::string(rest, 4), "rest");
}

TEST(ReceiveOverNamedPipe, ReadsADescriptorAndItsBlob) {
  PipePair pair = MakePipePair(true);
  ASSERT_NE(pair.Ours, nullptr);
  NetworkTesting::Probe probe = NetworkTesting::MakeProbe();
  const int sent = probe.ReadEnd.Get();
  ASSERT_TRUE(NetworkTesting::SendRawObject(pair.Peer.Get(), SCM_RIGHTS, &sent, sizeof sent));
  const std::string blob = HostLength(2) + "st";
  ASSERT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), blob.data(), blob.size()));
  std::unique_ptr<Network::SocketDescriptor> descriptor;
  std::vector<uint8_t> state;
  ASSERT_NO_THROW(Network::ReceiveOverNamedPipe(*pair.Ours, descriptor, state, 64));
  ASSERT_NE(descriptor, nullptr);
  EXPECT_TRUE(descriptor->IsValid());
  EXPECT_EQ(std::string(state.begin(), state.end()), "st");
  EXPECT_TRUE(NetworkTesting::ProbeReadEndOpen(probe));
  // The received descriptor belongs to this object, so destroying it must close the probe's read
  // end.
  descriptor.reset();
  EXPECT_FALSE(NetworkTesting::ProbeReadEndOpen(probe));
}

TEST(ReceiveOverNamedPipe, ADescriptorWhoseBlobFailsIsClosed) {
  PipePair pair = MakePipePair();
  ASSERT_NE(pair.Ours, nullptr);
  NetworkTesting::Probe probe = NetworkTesting::MakeProbe();
  const int sent = probe.ReadEnd.Get();
  ASSERT_TRUE(NetworkTesting::SendRawObject(pair.Peer.Get(), SCM_RIGHTS, &sent, sizeof sent));
  // The announced 100 exceeds the limit of 64, so the blob is refused at its length, when the
  // descriptor has already been received.
  const std::string blob = HostLength(100) + "short";
  ASSERT_TRUE(NetworkTesting::SendAll(pair.Peer.Get(), blob.data(), blob.size()));
  shutdown(pair.Peer.Get(), SHUT_WR);
  std::unique_ptr<Network::SocketDescriptor> descriptor;
  std::vector<uint8_t> state;
  EXPECT_EQ(ErrorCodeOf([&] { Network::ReceiveOverNamedPipe(*pair.Ours, descriptor, state, 64); }),
            Network::ErrorPipeReceive);
  // The output stays null because it is assigned only after the blob succeeds; the local holder
  // closes the descriptor during unwinding.
  EXPECT_EQ(descriptor, nullptr);
  EXPECT_FALSE(NetworkTesting::ProbeReadEndOpen(probe));
}

TEST(ReceiveOverNamedPipe, CredentialsThatCannotBeReadRaiseTheReceiveError) {
  PipePair pair = MakePipePair();
  ASSERT_NE(pair.Ours, nullptr);
  // Nothing was sent, so the credentials read meets the end of the stream and fails.
  shutdown(pair.Peer.Get(), SHUT_WR);
  Network::PipeCredentials credentials;
  try {
    Network::ReceiveOverNamedPipe(*pair.Ours, credentials);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Network::ErrorPipeReceive);
    EXPECT_EQ(error.GetText(), String(u"Attempt to receive data from the network socket has failed."));
    // Only the kind of reason is checked, not which errno value it carries.
    EXPECT_EQ(error.GetReason().GetCode(), Common::ErrnoErrorCode);
  }
}

}  // namespace
