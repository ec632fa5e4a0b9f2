// Framed messages read from a pipe.
#include "network/pipe_receive.h"

#include <cerrno>

#include "adopt_descriptor.h"
#include "common/catalog.h"
#include "common/error.h"
#include "network/error_codes.h"

namespace Network {

// Reads a four-byte length in host byte order, then exactly that many bytes. A refused length
// leaves blob untouched, but a body that falls short throws after the resize, so blob must not be
// used then.
void ReceiveOverNamedPipe(Pipe& pipe, std::vector<uint8_t>& blob, uint32_t maxSize) {
  uint32_t length = 0;
  if (pipe.Receive(&length, sizeof length) != sizeof length || length > maxSize) {
    throw Common::Error(ErrorPipeReceive, TALVERN_LOCATION);
  }
  blob.resize(length);
  // A length of zero is a complete message, so no second read is made for it.
  if (length != 0 && pipe.Receive(blob.data(), length) != length) {
    throw Common::Error(ErrorPipeReceive, TALVERN_LOCATION);
  }
}

void ReceiveOverNamedPipe(Pipe& pipe, std::unique_ptr<SocketDescriptor>& descriptor,
                          std::vector<uint8_t>& blob, uint32_t maxSize) {
  int32_t received = -1;
  if (!pipe.ReceiveObject(PipeObjectType::HandOverDescriptor, &received, sizeof received)) {
    throw Common::Error(ErrorPipeReceive, TALVERN_LOCATION);
  }
  // Held from here, so that a blob that fails closes it.
  std::unique_ptr<SocketDescriptor> holder =
      Detail::AdoptDescriptor(received, CreateSocketDescriptor);
  ReceiveOverNamedPipe(pipe, blob, maxSize);
  // Handed over last: the caller's descriptor changes only once the blob has arrived too.
  descriptor = std::move(holder);
}

void ReceiveOverNamedPipe(Pipe& pipe, PipeCredentials& credentials) {
  PipeCredentials received;
  if (!pipe.ReceiveObject(PipeObjectType::Credentials, &received, sizeof received)) {
    // Saved before the error is built, because the calls below may overwrite errno.
    const int error = errno;
    Common::Error failure(ErrorPipeReceive, GetMessage(Common::Msg::ReceiveFromNetworkSocketFailed),
                          TALVERN_LOCATION);
    Common::AddPosixError(failure, error);
    throw failure;
  }
  // Reached only on success, so a failed call leaves credentials as they were.
  credentials = received;
}

}  // namespace Network
