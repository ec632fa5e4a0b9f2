#pragma once

// The listening side of unix-domain pipes: a socket file that local clients
// connect to, and an accept thread that reads each client's handshake and
// hands the pipe to a handler.

#include <memory>
#include <string>

#include "common/error.h"
#include "common/non_copyable.h"

namespace Network {

class Pipe;

// The callbacks of a listener's accept thread, which the connectivity layer
// implements. They run on the accept thread, one connection at a time: the
// next client is accepted after they return. The order of the virtual
// operations is part of the contract.
class PipeHandler : Common::NonCopyable {
 public:
  virtual ~PipeHandler() = default;

  // A pipe whose client sent the handshake. The handler may take the pipe
  // out of the holder; whatever it leaves there is destroyed after the call.
  virtual void ConnectionEstablished(std::unique_ptr<Pipe>& pipe) = 0;
  // A Common::Error that serving a connection raised (ConnectionEstablished
  // included); the connection has been closed and the thread goes on.
  virtual void OnError(const Common::Error& error) = 0;
  // The listener never calls this; a handler's owner may stop it through it.
  virtual void OnStop() {}

 protected:
  PipeHandler() = default;
};

// The order of the virtual operations is part of the contract. BeginListen
// and EndListen may be called from any thread but the accept thread.
class PipeListener : Common::NonCopyable {
 public:
  // Ends listening first when it listens.
  virtual ~PipeListener() = default;

  // Removes a stale socket file, binds the path, gives the file mode 0770,
  // listens with a backlog of 128 and starts the accept thread. Throws
  // Common::Error ErrorPipeCreate (a path longer than 107 characters, or the
  // socket, the bind or the mode failed) or ErrorPipeListen, with the system
  // error as reason where there is one; the listener then stays idle. Called
  // once, and again only after EndListen.
  virtual void BeginListen() = 0;
  // Closes the listening socket, wakes a handshake that waits for its client,
  // and joins the accept thread (after a running handler call has returned).
  // The socket file stays. Nothing when not listening; from a handler call
  // (on the accept thread) it asserts and does nothing.
  virtual void EndListen() = 0;

 protected:
  PipeListener() = default;
};

}  // namespace Network

// An idle listener on name: a name that does not begin with "/" lives under
// "/var/run", an absolute one is used as it is. handler is borrowed and must
// outlive the listener; a null handler asserts. Throws std::bad_alloc.
std::unique_ptr<Network::PipeListener> CreatePipeListener(const std::string& name,
                                                          Network::PipeHandler* handler);
