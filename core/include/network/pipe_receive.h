#pragma once

// Reading the framed messages of the pipe protocol: a blob is a 32-bit
// length in host byte order and that many bytes; a descriptor with a blob is
// a hand-over descriptor object and then a blob; credentials are one
// credentials object. Each throws Common::Error ErrorPipeReceive when the
// message cannot be read, or std::bad_alloc.

#include <cstdint>
#include <memory>
#include <vector>

#include "network/pipe.h"
#include "network/socket_descriptor.h"

namespace Network {

// Reads a blob into blob (a length of 0 gives an empty vector). A length
// above maxSize is refused before anything is allocated; the rest of the
// message is then left unread.
void ReceiveOverNamedPipe(Pipe& pipe, std::vector<uint8_t>& blob, uint32_t maxSize);
// Reads a hand-over descriptor into descriptor and then a blob as above; when
// the blob fails, the descriptor received is closed and descriptor is left
// as it was.
void ReceiveOverNamedPipe(Pipe& pipe, std::unique_ptr<SocketDescriptor>& descriptor,
                          std::vector<uint8_t>& blob, uint32_t maxSize);
// Reads the credentials object that the peer sent (the error carries the
// text "Attempt to receive data from the network socket has failed." and the
// system error).
void ReceiveOverNamedPipe(Pipe& pipe, PipeCredentials& credentials);

}  // namespace Network
