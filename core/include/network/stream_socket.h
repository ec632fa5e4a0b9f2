#pragma once

// The byte stream that every connection of the system runs over: accepted TCP
// connections, unix-domain pipes, TLS sockets and the channels of a session.
//
// A stream is used by at most one sending and one receiving thread at a time
// (two concurrent senders, or two receivers, are not supported); Interrupt may
// come from any thread. No operation throws but for std::bad_alloc where
// memory runs out: failure is the result.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/non_copyable.h"

class Socket;

namespace Network {

class SocketDescriptor;

// What GetType answers; the same numbers tag the streams of a socket
// hand-over record.
enum class SocketType : uint32_t {
  Tls = 1,
  Tcp = 2,
  Pipe = 4,
};

// The order of the virtual operations is part of the contract.
class StreamSocket : Common::NonCopyable {
 public:
  virtual ~StreamSocket() = default;

  // Switches the transport's send coalescing off (on = true) or back on.
  // True when the transport took the setting.
  virtual bool SetNoDelay(bool on) = 0;
  // Switches the transport's keep-alive probes on. True when it took it.
  virtual bool SetKeepAlive() = 0;
  // Sends the three buffers one after the other as one stream of
  // size1 + size2 + size3 bytes. True when every byte went out; false when the
  // stream failed or a send was interrupted, after which an unknown part of
  // the bytes may have gone out. A buffer of size 0 may be null.
  virtual bool Send(const void* data1, size_t size1, const void* data2, size_t size2,
                    const void* data3, size_t size3) = 0;
  // Fills buffer1, then buffer2, and returns the number of bytes placed. With
  // partial, it returns after the first read that delivers anything; without,
  // only when both buffers are full, the stream has ended, the stream failed
  // or the receive was interrupted. Bytes placed are always counted: a
  // receive that ends early reports what it took from the stream.
  virtual size_t Receive(void* buffer1, size_t size1, void* buffer2, size_t size2,
                         bool partial) = 0;
  // Wakes a send and a receive that block now, or the next of each to block,
  // once; they return failure (a receive returns the bytes it placed). Safe
  // from any thread. Returns true.
  virtual bool Interrupt() = 0;
  // No more data will be sent: the peer sees the end of the stream.
  virtual void ShutdownSend() = 0;
  // Gives up the descriptor for a hand-over to another process: out is
  // replaced by the stream's state record and descriptor receives the
  // descriptor (whatever it held is released). The stream is left without a
  // descriptor; every later operation fails.
  virtual void Serialize(std::vector<uint8_t>& out,
                         std::unique_ptr<SocketDescriptor>& descriptor) = 0;
  // The object that owns the operating-system descriptor, or null for a
  // stream without one. Borrowed: it lives as long as the stream.
  virtual Socket* GetImplementation() = 0;
  virtual SocketType GetType() = 0;

 protected:
  StreamSocket() = default;
};

// A stream whose blocking waits Interrupt can break. Adds nothing.
class InterruptibleSocket : public StreamSocket {
 protected:
  InterruptibleSocket() = default;
};

}  // namespace Network
