// A hand-over record from another local process, read as the agent pipe's
// receiver reads it: over a descriptor of its own (one end of a socketpair
// made per input), then the rebuilt socket is asked for its kind and handed
// over again. The other end is closed before the record is read, so the
// handshake of a TLS record fails at once instead of waiting for a peer.
// Every descriptor of the input, the record's own and any the rebuilt
// socket opened, must be closed when it is done, and no thread left.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/error.h"
#include "common/error_text.h"
#include "fuzz/assertion_finding.h"
#include "fuzz/process_resources.h"
#include "network/socket_descriptor.h"
#include "network/ssl/socket_handover.h"
#include "network/stream_socket.h"

namespace {

bool IsOpen(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }

void ReadRecord(const uint8_t* data, size_t size, int descriptor) {
  // The record in a block of exactly its size, so that a read past it is
  // caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) {
    std::memcpy(copy.get(), data, size);
  }
  const uint8_t* position = copy.get();
  std::unique_ptr<Network::SocketDescriptor> holder = CreateSocketDescriptor(descriptor);
  try {
    std::unique_ptr<Network::StreamSocket> socket =
        Network::DeserializeSocket(position, copy.get() + size, holder, nullptr);
    if (position < copy.get() || position > copy.get() + size) {
      std::abort();  // the reader moved outside the record
    }
    if (socket) {
      (void)socket->GetType();
      std::vector<uint8_t> record;
      std::unique_ptr<Network::SocketDescriptor> again = CreateSocketDescriptor(-1);
      socket->Serialize(record, again);
    }
  } catch (const Common::Error& error) {
    (void)Common::GetErrorText(error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No configuration of the machine changes what a record does.
  setenv("OPENSSL_CONF", "/dev/null", 0);
  // A record's certificate policy out of range is reported; any other
  // assertion is a finding.
  FuzzSeeds::AbortOnAssertions({"!\"wrong certificate policy supplied!\""});
  signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t descriptorsBefore = FuzzSeeds::OpenDescriptorCount();
  const size_t threadsBefore = FuzzSeeds::ThreadCount();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return 0;
  }
  close(pair[1]);
  ReadRecord(data, size, pair[0]);
  if (IsOpen(pair[0])) {
    std::abort();  // the descriptor of the record leaked
  }
  if (FuzzSeeds::OpenDescriptorCount() != descriptorsBefore) {
    std::abort();  // a descriptor that the socket opened leaked
  }
  if (!FuzzSeeds::ThreadsSettleAt(threadsBefore)) {
    std::abort();  // a thread of the socket outlived it
  }
  return 0;
}
