#pragma once

// Sessions: one stream (TCP, TLS or pipe socket) multiplexed into channels
// that either side may open. Each session has one receive thread that reads
// the stream, dispatches packets to channels and notices when the stream
// breaks; sends run on the callers' threads, one packet at a time.
//
// Threads and locks: the receive thread runs all packet dispatch,
// ChannelListener::OnNewChannel and the channel callbacks with no session
// lock held. OnEmptyCallback::OnEmpty runs on the thread that removed the
// last channel (the receive thread, a thread that releases a channel, or the
// closing thread) with the session's callbacks mutex held, and no other
// session lock. The session's locks are recursive, so a callback may call
// back into its session on the same thread.
//
// A peer's protocol violation is reported as an assertion and ends the
// session (it is disconnected); it never throws.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/non_copyable.h"
#include "network/channel_buffer.h"
#include "network/session_checker.h"
#include "network/stream_socket.h"

namespace Network {

class Session;

// Told of every channel the peer opens, on the session's receive thread. The
// order of the virtual operations is part of the contract.
class ChannelListener : Common::NonCopyable {
 public:
  virtual ~ChannelListener() = default;
  // The peer opened channel with size bytes of opening data. The listener
  // may take the channel out of the holder; whatever it leaves there is
  // destroyed after the call, which releases the channel. A Common::Error or
  // std::bad_alloc thrown from here is traced and ends the session.
  virtual void OnNewChannel(Session& session, std::unique_ptr<StreamSocket>& channel,
                            const void* data, size_t size) = 0;

 protected:
  ChannelListener() = default;
};

// The order of the virtual operations is part of the contract.
class Session : Common::NonCopyable {
 public:
  // Told each time the session has no channel left, also at its close or
  // disconnection when it never had one.
  class OnEmptyCallback : Common::NonCopyable {
   public:
    virtual ~OnEmptyCallback() = default;
    virtual void OnEmpty() = 0;

   protected:
    OnEmptyCallback() = default;
  };

  // Closes the session when it is still open and joins its receive thread.
  virtual ~Session() = default;

  // Opens a channel towards the peer with size bytes of opening data. With
  // wait, returns once the peer confirmed it; without, at once, and sends
  // made before the confirmation are queued. Null when the session is closed,
  // the request cannot be sent, the ids are used up, or (with wait) the
  // session ends before the confirmation. The channel is a stream of its own:
  // one reader and one sender may use it at a time.
  virtual std::unique_ptr<StreamSocket> OpenChannel(const void* data, size_t size, bool wait) = 0;
  // Borrowed: the callback must stay until it is removed.
  virtual void AddOnEmptyCallback(OnEmptyCallback* callback) = 0;
  // Removes the first entry equal to callback; waits for a running OnEmpty.
  virtual void RemoveOnEmptyCallback(OnEmptyCallback* callback) = 0;
  // Interrupts the stream, so that the receive thread's read returns.
  virtual void Interrupt() = 0;
  // Sends the peer a Close packet, detaches every channel (their reads end),
  // joins the receive thread (not when called on it) and lets the stream go,
  // so that the peer sees its end. Once; later calls do nothing. Safe from
  // any thread, also while a send blocks on a dead peer.
  virtual void Close() = 0;
  // Sends a KeepAlive packet. True without sending when another send is in
  // progress; false when the session is closed or the send failed.
  virtual bool SendKeepAlive() = 0;
  // The session object itself, the identity by which owners tell sessions
  // apart.
  virtual Session* GetSelf() = 0;

 protected:
  Session() = default;
};

// How a session is probed while it lives: the checker (may be null) and the
// period in milliseconds.
struct KeepAliveSettings {
  std::shared_ptr<SessionChecker> Checker;
  uint32_t Period = 0;
};

}  // namespace Network

// Takes the stream and the allocator of the session's incoming data, starts
// the receive thread and registers with the checker of settings (which may
// be null, as may listener; the listener is borrowed and must outlive the
// session's receive thread). Throws Common::Error code 2 "Not enough memory."
// when the receive thread cannot be started; the session is closed and
// destroyed then.
std::shared_ptr<Network::Session> CreateSession(
    std::unique_ptr<Network::StreamSocket> stream, Network::ChannelListener* listener,
    const Network::KeepAliveSettings* settings,
    std::unique_ptr<Network::ChannelBufferAllocator> allocator);
