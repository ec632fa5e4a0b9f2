#pragma once

// One byte stream inside a session. The channel keeps the data that arrived
// for it, holds back what was sent before the peer confirmed it, and
// coordinates starting, half-closing, releasing and the loss of its session
// through two state machines (channel_state.h).
//
// Threads: one reader and one sender may use a channel at the same time,
// beside the session's receive thread (OnData, OnRemoteStop, SetRemoteId,
// SetRemoteIdAndSignal, OnSessionDetached, which a closing thread may call
// too) and the thread that releases it (PrepareForDestroy). The receive
// mutex guards the receive queue and the offsets of its blocks; the send
// mutex guards the queue of early sends and the starting moves, so that no
// send is queued after the queue was flushed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>

#include "channel_state.h"
#include "common/event.h"
#include "common/mutex.h"
#include "network/channel_buffer.h"
#include "network/session_packet.h"
#include "network/stream_socket.h"

namespace Network {

class SessionImpl;

enum ChannelSystemState : uint32_t {
  SYSTEM_STOPPED = 0,
  SYSTEM_STARTING = 1,
  SYSTEM_STARTING_NOT_EMPTY = 2,
  SYSTEM_STARTING_SEND_PENDING = 3,
  SYSTEM_STARTED = 4,
  SYSTEM_SEND_CLOSED = 5,
  SYSTEM_RECEIVE_CLOSED = 6,
  SYSTEM_BOTH_CLOSED = 7,
  SYSTEM_REMOTE_STOP = 8,
  SYSTEM_STOPPING = 9,
  SYSTEM_STOPPING_NOT_EMPTY = 10,
  SYSTEM_STOPPING_SEND_PENDING = 11,
};

enum ChannelOperationState : uint32_t {
  OPERATION_DONE = 0,
  OPERATION_INITIAL = 1,
  OPERATION_IDLE = 2,
  OPERATION_RECEIVING = 3,
  OPERATION_SENDING = 4,
  OPERATION_SENDING_RECEIVING = 5,
  OPERATION_CLOSING_RECEIVING = 6,
  OPERATION_CLOSING_SENDING = 7,
  OPERATION_CLOSING_BOTH = 8,
  OPERATION_CLOSE_AFTER_RECEIVE = 9,
  OPERATION_CLOSE_AFTER_SEND = 10,
};

inline constexpr uint32_t SystemStateCount = 12;
inline constexpr uint32_t OperationStateCount = 11;

class Channel {
 public:
  // Holds the session until PrepareForDestroy.
  Channel(ChannelID localId, std::shared_ptr<SessionImpl> session);
  // Requires PrepareForDestroy (asserts otherwise).
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  ChannelID GetLocalId() const { return LocalId; }
  ChannelID GetRemoteId() const { return RemoteId.load(std::memory_order_acquire); }
  // Released, or being released.
  bool IsReleased() const;

  // The stream operations of the channel's proxy.
  bool Send(const void* data1, size_t size1, const void* data2, size_t size2, const void* data3,
            size_t size3);
  size_t Receive(void* buffer1, size_t size1, void* buffer2, size_t size2, bool partial);
  // Wakes the receive that waits now, or the next one that would wait, once.
  bool Interrupt();
  void ShutdownSend();
  // The session's stream, for the proxy's questions about it; null once the
  // session lost it.
  std::shared_ptr<StreamSocket> GetSessionStream();

  // Called by the session. SetRemoteId starts a channel the peer opened;
  // SetRemoteIdAndSignal one this side opened, on the peer's confirmation
  // (true when it started).
  void SetRemoteId(ChannelID id);
  bool SetRemoteIdAndSignal(ChannelID id);
  // A piece of a data packet: buffer holds received bytes of it so far.
  void OnData(const std::shared_ptr<ChannelBuffer>& block, bool firstPiece, uint64_t totalReceived);
  void OnRemoteStop();
  void OnSessionDetached();
  // On the thread that opened the channel: waits for the peer's confirmation
  // (or the channel's end); true when the channel started.
  bool WaitStarted();

  // By the proxy's destructor: releases the channel (telling the peer unless
  // it released its end first) and lets the session go.
  void PrepareForDestroy();

 private:
  bool Start();
  bool FlushSendQueue();
  bool Stop(bool notify);
  void Finalize(bool notify);
  size_t ReadFromQueue(uint8_t*& buffer1, size_t& size1, uint8_t*& buffer2, size_t& size2);
  bool BeginOperation(uint32_t idle, uint32_t busy, uint32_t running, uint32_t bothRunning);
  void EndOperation(std::initializer_list<Detail::Move> moves);
  void EndReceive();
  void EndSend();
  bool WaitUntilStarted();

  std::shared_ptr<SessionImpl> Session;
  const ChannelID LocalId;
  std::atomic<ChannelID> RemoteId{0};
  bool PreparedForDestroy = false;
  std::deque<std::shared_ptr<ChannelBuffer>> SendQueue;     // guarded by SendLock
  std::deque<std::shared_ptr<ChannelBuffer>> ReceiveQueue;  // guarded by ReceiveLock
  Detail::StateObject<SystemStateCount> SystemState;
  Detail::StateObject<OperationStateCount> OperationState;
  std::atomic<bool> Interrupted{false};
  Common::Mutex ReceiveLock;
  Common::Mutex SendLock;
  Common::Event DataEvent{false, false};
  Common::Event StartedEvent{true, false};
  Common::Event OperationsDoneEvent{true, false};
  Common::Event StoppedEvent{true, false};
};

}  // namespace Network
