#include "network/ssl/socket_handover.h"

#include <utility>
#include <vector>

#include "common/catalog.h"
#include "common/error.h"
#include "common/trace.h"
#include "network/interruptible_socket.h"
#include "network/pipe.h"
#include "network/pipe_socket.h"
#include "network/ssl/error_codes.h"
#include "secret_bytes.h"
#include "ssl_socket.h"
#include "tls_socket_record.h"

namespace Network {

namespace {

// Records that wrap another (tags 1 and 3) nest at most this many levels in
// all. Writers of this system nest one; a record is outside input, and
// without a bound its depth would be that of the reading thread's stack.
constexpr int MaxWrapperLevels = 4;

enum RecordTag : uint8_t {
  TagOlderTcp = 0,
  TagTls = 1,
  TagTcp = 2,
  TagWrapper = 3,
  TagPipe = 4,
};

void TraceReading(const char* text) { TraceAssertion(Common::TraceDebug, 3, 0, text); }

[[noreturn]] void ThrowDeserializationFailed(Common::ErrorLocation location) {
  throw Common::Error(ErrorSslGeneral, GetMessage(Common::Msg::DeserializationFailed), location);
}

// The new socket owns the descriptor from the moment it is built; until then
// the holder keeps it, so a failure on the way closes it exactly once.
std::unique_ptr<StreamSocket> TcpSocketOver(SocketDescriptor& descriptor) {
  std::unique_ptr<StreamSocket> socket = CreateInterruptibleSocket(descriptor.Get());
  descriptor.Release();
  return socket;
}

std::unique_ptr<StreamSocket> PipeSocketOver(SocketDescriptor& descriptor) {
  std::unique_ptr<Pipe> pipe = CreatePipeFromDescriptor(descriptor.Get());
  descriptor.Release();
  return CreatePipeSocket(std::move(pipe));
}

std::unique_ptr<StreamSocket> ReadRecord(HandOverReader& reader,
                                         std::unique_ptr<SocketDescriptor>& descriptor,
                                         std::shared_ptr<CheckCertificateCallback> check,
                                         int wrapperLevels);

// The socket of a record that a wrapper nests; it must be one.
std::unique_ptr<StreamSocket> ReadWrappedRecord(HandOverReader& reader,
                                                std::unique_ptr<SocketDescriptor>& descriptor,
                                                std::shared_ptr<CheckCertificateCallback> check,
                                                int wrapperLevels) {
  if (wrapperLevels >= MaxWrapperLevels) {
    ThrowDeserializationFailed(TALVERN_LOCATION);
  }
  std::unique_ptr<StreamSocket> inner =
      ReadRecord(reader, descriptor, std::move(check), wrapperLevels + 1);
  if (!inner) {
    ThrowDeserializationFailed(TALVERN_LOCATION);
  }
  return inner;
}

// A wrapper from older writers stands for a TCP socket over the descriptor
// of whatever it wraps.
std::unique_ptr<StreamSocket> ReadWrapper(HandOverReader& reader,
                                          std::unique_ptr<SocketDescriptor>& descriptor,
                                          std::shared_ptr<CheckCertificateCallback> check,
                                          int wrapperLevels) {
  std::unique_ptr<StreamSocket> inner =
      ReadWrappedRecord(reader, descriptor, std::move(check), wrapperLevels);
  // The record of a TLS socket holds its session and key.
  WipedBytes scratch;
  std::unique_ptr<SocketDescriptor> unwrapped = CreateSocketDescriptor(-1);
  inner->Serialize(scratch.Bytes, unwrapped);
  return TcpSocketOver(*unwrapped);
}

std::unique_ptr<StreamSocket> ReadTls(HandOverReader& reader,
                                      std::unique_ptr<SocketDescriptor>& descriptor,
                                      std::shared_ptr<CheckCertificateCallback> check,
                                      int wrapperLevels) {
  TraceReading("Deserializing SSL socket");
  TlsSocketState state;
  // Writers widen a 16-bit role; its low half decides the side, here and
  // in MakeTlsSocket alike.
  state.Role = static_cast<uint16_t>(reader.ReadUint32());
  ReadTlsStateHead(reader, state);
  // The socket underneath carries the stream only; the peer is checked here.
  std::unique_ptr<StreamSocket> wrapped = ReadWrappedRecord(reader, descriptor, {}, wrapperLevels);
  // A missing certificate path is traced and does not stop the rebuild.
  ReadTlsExtension(reader, state);
  const bool serverSide = state.Role != 0;
  std::unique_ptr<SSLSocket> socket =
      MakeTlsSocket(std::move(state), std::move(wrapped), std::move(check));
  if (serverSide) {
    socket->Accept();
  } else {
    socket->Connect();
  }
  return socket;
}

std::unique_ptr<StreamSocket> ReadRecord(HandOverReader& reader,
                                         std::unique_ptr<SocketDescriptor>& descriptor,
                                         std::shared_ptr<CheckCertificateCallback> check,
                                         int wrapperLevels) {
  switch (reader.ReadByte()) {
    case TagOlderTcp:
      TraceReading("Deserializing Interruptable socket instead of TCP socket");
      return TcpSocketOver(*descriptor);
    case TagTcp:
      TraceReading("Deserializing Interruptable socket");
      return TcpSocketOver(*descriptor);
    case TagPipe:
      TraceReading("Deserializing PipeSocket");
      return PipeSocketOver(*descriptor);
    case TagWrapper:
      return ReadWrapper(reader, descriptor, std::move(check), wrapperLevels);
    case TagTls:
      return ReadTls(reader, descriptor, std::move(check), wrapperLevels);
    default:
      // Kinds of later writers: nothing this system can rebuild.
      return nullptr;
  }
}

}  // namespace

std::unique_ptr<StreamSocket> DeserializeSocket(const uint8_t*& position, const uint8_t* end,
                                                std::unique_ptr<SocketDescriptor>& descriptor,
                                                std::shared_ptr<CheckCertificateCallback> check) {
  InitOpenSsl();
  HandOverReader reader(position, end);
  return ReadRecord(reader, descriptor, std::move(check), 0);
}

}  // namespace Network
