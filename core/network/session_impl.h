#pragma once

// The session behind Network::Session, and what its channels call of it.
//
// Locks: the state mutex guards the state, both channel tables and the id
// counter; the thread mutex the receive thread's holder and the checker; the
// callbacks mutex the on-empty callbacks; the send mutex serialises packet
// writes. The callbacks mutex is taken before the state mutex, never after
// it; the send mutex and the thread mutex are never taken with the state
// mutex held. All four are recursive.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/mutex.h"
#include "common/thread.h"
#include "network/channel_buffer.h"
#include "network/session.h"
#include "network/session_packet.h"

namespace Network {

class Channel;

// One piece of a packet that goes out as it lies, without being copied.
struct PacketPart {
  const void* Data = nullptr;
  size_t Size = 0;
};

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(std::unique_ptr<StreamSocket> stream, ChannelListener* listener,
              const KeepAliveSettings* settings, std::unique_ptr<ChannelBufferAllocator> allocator);
  ~SessionImpl() override;

  // Starts the receive thread and registers with the checker.
  void Initialize();

  std::unique_ptr<StreamSocket> OpenChannel(const void* data, size_t size, bool wait) override;
  void AddOnEmptyCallback(OnEmptyCallback* callback) override;
  void RemoveOnEmptyCallback(OnEmptyCallback* callback) override;
  void Interrupt() override;
  void Close() override;
  bool SendKeepAlive() override;
  Session* GetSelf() override { return this; }

  // What channels call.
  bool SendData(Channel& channel, const void* data1, size_t size1, const void* data2, size_t size2,
                const void* data3, size_t size3);
  void SendStop(Channel& channel);
  void SendStopAck(Channel& channel);
  void RemoveChannel(Channel& channel);
  // A block for a send queued before the channel started; null when the
  // allocator's waits were interrupted by the session's close.
  std::shared_ptr<ChannelBuffer> AllocateForQueue(uint64_t size);
  std::shared_ptr<StreamSocket> GetStream() { return SendStream.lock(); }

 private:
  using ChannelTable = std::map<ChannelID, std::weak_ptr<Channel>>;

  static uint32_t ReceiveLoop(void* argument);
  void RunReceiveLoop();
  size_t Receive(void* data, size_t size, bool partial);
  bool OnDataPacket(uint32_t size);
  // The packet handlers: false when the payload breaks the protocol, which
  // ends the session.
  bool OnOpenChannelRequest(const uint8_t* payload, uint32_t size);
  bool OnOpenChannelReply(const uint8_t* payload, uint32_t size);
  bool OnStopPacket(const uint8_t* payload, uint32_t size);
  bool OnStopAckPacket(const uint8_t* payload, uint32_t size);
  void OnDisconnected();

  bool SendPacket(SessionPacketType type, PacketPart prefix, PacketPart data1 = {},
                  PacketPart data2 = {}, PacketPart data3 = {});
  // The next channel id, or 0 when they are used up (asserts then). Needs
  // the state mutex.
  ChannelID NextChannelId();
  // The channel recorded under id in table; null when none or released.
  std::shared_ptr<Channel> FindRemote(ChannelID id);
  bool IsClosed() const { return Closed.load(std::memory_order_acquire); }
  // Marks the session closed; false when it already was.
  bool MarkClosed();
  void CheckEmpty();
  void DetachAllChannels();
  void UnregisterFromChecker();
  void StopReceiveThread();
  // Lets the owner's reference to the stream go.
  void DropStream();

  std::unique_ptr<ChannelBufferAllocator> Allocator;
  std::shared_ptr<StreamSocket> Stream;  // the owner's reference, dropped at disconnection
  std::weak_ptr<StreamSocket> SendStream;
  ChannelTable Channels;            // by local id; guarded by StateLock
  ChannelTable RemoteChannels;      // by the peer's id; guarded by StateLock
  std::atomic<bool> Closed{false};  // changed under StateLock; never reopens
  Common::Mutex StateLock;
  Common::Mutex ThreadLock;
  std::unique_ptr<Common::ThreadAccessor> ReceiveThread;  // guarded by ThreadLock
  // Given to the receive thread when it starts; guarded by ThreadLock.
  std::shared_ptr<SessionImpl> LoopReference;
  Common::Mutex CallbacksLock;
  std::vector<OnEmptyCallback*> Callbacks;  // guarded by CallbacksLock
  ChannelListener* const Listener;
  ChannelID Counter = 0;  // the last id issued; guarded by StateLock
  Common::Mutex SendLock;
  bool Unframed = false;                    // a send failed part way; guarded by SendLock
  std::shared_ptr<SessionChecker> Checker;  // guarded by ThreadLock
  const uint32_t KeepAlivePeriod;
};

}  // namespace Network
