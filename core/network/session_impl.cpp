// Sessions: the receive loop, packet dispatch and the channel tables.
#include "session_impl.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>

#include "channel.h"
#include "channel_proxy.h"
#include "common/assert.h"
#include "common/cancellation_disabled.h"
#include "common/catalog.h"
#include "common/error.h"
#include "common/trace.h"
#include "network/session_testing.h"

namespace Network {
namespace {

std::unique_ptr<Common::ThreadAccessor> StartOwnThread(Common::ThreadEntry entry, void* argument) {
  try {
    return std::make_unique<Common::Thread>(entry, argument);
  } catch (const Common::Error&) {
    return nullptr;
  }
}

std::atomic<Testing::ReceiveThreadFactory> ReceiveThreadFactoryInUse{&StartOwnThread};

Common::Error NotEnoughMemory(Common::ErrorLocation location) {
  return Common::Error(Common::ErrorNotEnoughMemory, GetMessage(Common::Msg::NotEnoughMemory),
                       location);
}

}  // namespace

namespace Testing {
void SetReceiveThreadFactory(ReceiveThreadFactory factory) {
  ReceiveThreadFactoryInUse.store(factory != nullptr ? factory : &StartOwnThread);
}
}  // namespace Testing

SessionImpl::SessionImpl(std::unique_ptr<StreamSocket> stream, ChannelListener* listener,
                         const KeepAliveSettings* settings,
                         std::unique_ptr<ChannelBufferAllocator> allocator)
    : Allocator(std::move(allocator)),
      Stream(std::move(stream)),
      SendStream(Stream),
      Listener(listener),
      Checker(settings != nullptr ? settings->Checker : nullptr),
      KeepAlivePeriod(settings != nullptr ? settings->Period : 0) {}

SessionImpl::~SessionImpl() {
  // Closing sends and joins; a destructor must not be unwound meanwhile.
  Common::Detail::CancellationDisabled noStopWhileClosing;
  Close();
  Interrupt();
  StopReceiveThread();
  std::lock_guard guard(ThreadLock);
  Checker.reset();
}

void SessionImpl::Initialize() {
  const std::shared_ptr<StreamSocket> stream = SendStream.lock();
  if (!stream) {
    return;
  }
  stream->SetNoDelay(true);
  std::lock_guard guard(ThreadLock);
  if (IsClosed()) {
    return;
  }
  LoopReference = shared_from_this();
  try {
    ReceiveThread = ReceiveThreadFactoryInUse.load()(&SessionImpl::ReceiveLoop, this);
  } catch (...) {
    LoopReference.reset();
    throw;
  }
  if (!ReceiveThread || ReceiveThread->GetId() == 0) {
    LoopReference.reset();
    {
      std::lock_guard stateGuard(StateLock);
      Closed.store(true, std::memory_order_release);
    }
    const Common::Error error = NotEnoughMemory(TALVERN_LOCATION);
    TraceError(Common::TraceWarning, error);
    throw error;
  }
  if (Checker) {
    Checker->Register(reinterpret_cast<uint64_t>(static_cast<Session*>(this)), weak_from_this(),
                      KeepAlivePeriod);
  }
}

ChannelID SessionImpl::NextChannelId() {
  // Once the counter reached the end it stays there: no later channel of the
  // session is created.
  const ChannelID id = Counter == MaxChannelID ? MaxChannelID : ++Counter;
  if (id == MaxChannelID) {
    TALVERN_ASSERT(id != Network::MaxChannelID);
    return 0;
  }
  return id;
}

std::unique_ptr<StreamSocket> SessionImpl::OpenChannel(const void* data, size_t size, bool wait) {
  std::shared_ptr<Channel> channel;
  std::unique_ptr<StreamSocket> proxy;
  {
    std::lock_guard guard(StateLock);
    if (IsClosed()) {
      return nullptr;
    }
    const ChannelID id = NextChannelId();
    if (id == 0) {
      return nullptr;
    }
    channel = std::make_shared<Channel>(id, shared_from_this());
    proxy = CreateChannelProxy(channel);
    const auto p = Channels.emplace(id, channel);
    TALVERN_ASSERT(p.second);
  }
  uint8_t id[4];
  EncodeChannelID(channel->GetLocalId(), id);
  if (IsClosed() || !SendPacket(SessionPacketType::OpenChannel, {id, sizeof id}, {data, size}) ||
      (wait && !channel->WaitStarted())) {
    RemoveChannel(*channel);
    return nullptr;  // the proxy goes, and with it the channel
  }
  return proxy;
}

void SessionImpl::AddOnEmptyCallback(OnEmptyCallback* callback) {
  std::lock_guard guard(CallbacksLock);
  Callbacks.push_back(callback);
}

void SessionImpl::RemoveOnEmptyCallback(OnEmptyCallback* callback) {
  std::lock_guard guard(CallbacksLock);
  const auto found = std::find(Callbacks.begin(), Callbacks.end(), callback);
  if (found != Callbacks.end()) {
    Callbacks.erase(found);
  }
}

void SessionImpl::Interrupt() {
  if (const std::shared_ptr<StreamSocket> stream = SendStream.lock()) {
    stream->Interrupt();
  }
}

bool SessionImpl::MarkClosed() {
  std::lock_guard guard(StateLock);
  return !Closed.exchange(true, std::memory_order_acq_rel);
}

void SessionImpl::Close() {
  if (!MarkClosed()) {
    return;
  }
  UnregisterFromChecker();
  {
    // A sender stuck on a dead peer holds the send mutex; the interrupt frees
    // it (its packet is lost, the session ends anyway).
    std::unique_lock guard(SendLock, std::try_to_lock);
    if (!guard.owns_lock()) {
      Interrupt();
      guard.lock();
    }
    // The Close packet goes only when it needs no room that a peer that
    // reads nothing would never make; the interrupt also ends the read of
    // the receive thread.
    Interrupt();
    SendPacket(SessionPacketType::Close, {});
  }
  DetachAllChannels();
  Interrupt();
  // The receive thread may wait for room in the pool.
  Allocator->Interrupt();
  StopReceiveThread();
  // Nobody reads the stream any more: a peer that still sends must see its
  // end rather than wait for room for ever.
  DropStream();
}

void SessionImpl::DropStream() {
  std::shared_ptr<StreamSocket> stream;
  {
    std::lock_guard guard(StateLock);
    stream = std::move(Stream);
  }
  // Destroyed here unless a sender still holds it.
}

void SessionImpl::StopReceiveThread() {
  std::unique_ptr<Common::ThreadAccessor> thread;
  {
    std::lock_guard guard(ThreadLock);
    thread = std::move(ReceiveThread);
  }
  if (thread && thread->GetId() != 0 && thread->GetId() != static_cast<uint64_t>(pthread_self())) {
    thread->Wait();
  }
}

bool SessionImpl::SendKeepAlive() {
  std::unique_lock guard(SendLock, std::try_to_lock);
  if (!guard.owns_lock()) {
    return true;  // the stream is busy anyway
  }
  if (IsClosed()) {
    return false;
  }
  const uint8_t zero[4] = {};
  return SendPacket(SessionPacketType::KeepAlive, {zero, sizeof zero});
}

bool SessionImpl::SendData(Channel& channel, const void* data1, size_t size1, const void* data2,
                           size_t size2, const void* data3, size_t size3) {
  const ChannelID id = channel.GetLocalId();
  TALVERN_ASSERT(id);
  if (IsClosed()) {
    return false;
  }
  uint8_t prefix[4];
  EncodeChannelID(id, prefix);
  return SendPacket(SessionPacketType::Data, {prefix, sizeof prefix}, {data1, size1},
                    {data2, size2}, {data3, size3});
}

void SessionImpl::SendStop(Channel& channel) {
  if (!IsClosed()) {
    uint8_t id[4];
    EncodeChannelID(channel.GetLocalId(), id);
    SendPacket(SessionPacketType::Stop, {id, sizeof id});
  }
}

void SessionImpl::SendStopAck(Channel& channel) {
  if (!IsClosed()) {
    uint8_t id[4];
    EncodeChannelID(channel.GetLocalId(), id);
    SendPacket(SessionPacketType::StopAck, {id, sizeof id});
  }
}

void SessionImpl::RemoveChannel(Channel& channel) {
  {
    std::lock_guard guard(StateLock);
    Channels.erase(channel.GetLocalId());
    if (const ChannelID remoteId = channel.GetRemoteId(); remoteId != 0) {
      RemoteChannels.erase(remoteId);
    }
  }
  CheckEmpty();
}

std::shared_ptr<ChannelBuffer> SessionImpl::AllocateForQueue(uint64_t size) {
  return Allocator->Allocate(size, false);
}

bool SessionImpl::SendPacket(SessionPacketType type, PacketPart prefix, PacketPart data1,
                             PacketPart data2, PacketPart data3) {
  std::lock_guard guard(SendLock);
  // A sender that found the session open may have waited here while it
  // closed; once closed only the Close packet goes out, so that no sender
  // blocks on a peer that reads no more after the close's interrupt was
  // taken by another.
  if (type != SessionPacketType::Close && IsClosed()) {
    return false;
  }
  const uint64_t length = uint64_t{prefix.Size} + data1.Size + data2.Size + data3.Size;
  const std::shared_ptr<StreamSocket> stream = SendStream.lock();
  if (!stream || Unframed || length > MaxPacketLength) {
    return false;
  }
  uint8_t header[SessionPacketHeaderSize];
  EncodeSessionPacketHeader({static_cast<uint16_t>(type), static_cast<uint32_t>(length)}, header);
  bool sent = stream->Send(header, sizeof header, prefix.Data, prefix.Size, data1.Data, data1.Size);
  if (sent && (data2.Size != 0 || data3.Size != 0)) {
    // Some streams need their first buffer filled.
    if (data2.Size == 0) {
      std::swap(data2, data3);
    }
    sent = stream->Send(data2.Data, data2.Size, data3.Data, data3.Size, nullptr, 0);
  }
  // A failed send may have left part of its packet on the stream: the peer
  // would read whatever follows as the rest of it, so nothing more goes.
  Unframed = !sent;
  return sent;
}

size_t SessionImpl::Receive(void* data, size_t size, bool partial) {
  if (data == nullptr || size == 0) {
    TALVERN_ASSERT(data && size);
    return 0;
  }
  if (IsClosed()) {
    return 0;
  }
  const std::shared_ptr<StreamSocket> stream = SendStream.lock();
  return stream ? stream->Receive(data, size, nullptr, 0, partial) : 0;
}

uint32_t SessionImpl::ReceiveLoop(void* argument) {
  auto* session = static_cast<SessionImpl*>(argument);
  if (session == nullptr) {
    TALVERN_ASSERT(session);
    return 0;
  }
  // The session stays while its loop runs, whoever drops the other
  // references meanwhile (a channel released on this thread included).
  std::shared_ptr<SessionImpl> self;
  {
    std::lock_guard guard(session->ThreadLock);
    self = std::move(session->LoopReference);
  }
  if (self) {
    self->RunReceiveLoop();
  }
  return 0;
}

void SessionImpl::RunReceiveLoop() {
  try {
    uint8_t buffer[MaxControlPayloadSize];
    for (;;) {
      uint8_t headerBytes[SessionPacketHeaderSize];
      if (Receive(headerBytes, sizeof headerBytes, false) != sizeof headerBytes) {
        break;
      }
      const SessionPacketHeader header = DecodeSessionPacketHeader(headerBytes);
      const auto type = static_cast<SessionPacketType>(header.Type);
      if (type == SessionPacketType::Close) {
        break;
      }
      if (type == SessionPacketType::Data) {
        if (!OnDataPacket(header.Length)) {
          break;
        }
        continue;
      }
      if (header.Length > sizeof buffer) {
        TALVERN_ASSERT(header.Length <= sizeof(buffer));
        break;
      }
      if (header.Length == 0 || Receive(buffer, header.Length, false) != header.Length) {
        break;
      }
      bool wellFormed = true;
      if (type == SessionPacketType::OpenChannel) {
        wellFormed = OnOpenChannelRequest(buffer, header.Length);
      } else if (type == SessionPacketType::OpenChannelReply) {
        wellFormed = OnOpenChannelReply(buffer, header.Length);
      } else if (type == SessionPacketType::Stop) {
        wellFormed = OnStopPacket(buffer, header.Length);
      } else if (type == SessionPacketType::StopAck) {
        wellFormed = OnStopAckPacket(buffer, header.Length);
      } else if (type != SessionPacketType::KeepAlive) {
        TALVERN_ASSERT(!"Invalid packet type.");
        break;
      }
      // A payload that breaks the protocol ends the session; a request
      // that is merely refused does not.
      if (!wellFormed) {
        break;
      }
    }
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const Common::Error& error) {
    TraceError(Common::TraceWarning, error);
  } catch (const std::bad_alloc&) {
    TraceError(Common::TraceWarning, NotEnoughMemory(TALVERN_LOCATION));
  } catch (...) {
    // Nothing a handler throws may leave the thread; the session ends.
  }
  OnDisconnected();
}

bool SessionImpl::OnDataPacket(uint32_t size) {
  if (size < ChannelBuffer::PREFIX_SIZE) {
    TALVERN_ASSERT(size >= ChannelBuffer::PREFIX_SIZE);
    return false;
  }
  std::shared_ptr<ChannelBuffer> buffer = Allocator->Allocate(size, false);
  if (!buffer) {
    return false;  // the session is closing
  }
  uint64_t received = 0;
  bool delivered = false;
  bool skip = false;
  while (received < size) {
    const size_t got =
        Receive(buffer->Data() + received, static_cast<size_t>(size - received), false);
    if (got == 0) {
      break;
    }
    received += got;
    if (received <= ChannelBuffer::PREFIX_SIZE || skip) {
      continue;
    }
    const std::shared_ptr<Channel> channel = FindRemote(DecodeChannelID(buffer->Data()));
    if (!channel) {
      skip = true;  // the rest is still read, and dropped
      continue;
    }
    channel->OnData(buffer, !delivered, received);
    delivered = true;
  }
  return received == size;
}

std::shared_ptr<Channel> SessionImpl::FindRemote(ChannelID id) {
  std::lock_guard guard(StateLock);
  const auto found = RemoteChannels.find(id);
  return found != RemoteChannels.end() ? found->second.lock() : nullptr;
}

bool SessionImpl::OnOpenChannelRequest(const uint8_t* payload, uint32_t size) {
  if (size < sizeof(ChannelID)) {
    TALVERN_ASSERT(size >= sizeof(ChannelID));
    return false;  // no id to answer to
  }
  const ChannelID remoteId = DecodeChannelID(payload);
  std::shared_ptr<Channel> channel;
  std::unique_ptr<StreamSocket> proxy;
  ChannelID id = 0;
  {
    std::lock_guard guard(StateLock);
    if (IsClosed()) {
      return true;
    }
    if (RemoteChannels.find(remoteId) != RemoteChannels.end()) {
      // A second channel under one peer id would take the first one's
      // entry; the request is refused.
      TALVERN_ASSERT(RemoteChannels.find(remoteId) == RemoteChannels.end() &&
                     "Channels ID logic broken");
      return true;
    }
    id = NextChannelId();
    if (id == 0) {
      return true;
    }
    channel = std::make_shared<Channel>(id, shared_from_this());
    proxy = CreateChannelProxy(channel);
    const auto p = Channels.emplace(id, channel);
    TALVERN_ASSERT(p.second);
    RemoteChannels.emplace(remoteId, channel);
  }
  channel->SetRemoteId(remoteId);
  uint8_t reply[8];
  EncodeChannelID(id, reply);
  EncodeChannelID(remoteId, reply + 4);
  if (IsClosed() || !SendPacket(SessionPacketType::OpenChannelReply, {reply, sizeof reply})) {
    RemoveChannel(*channel);
    return true;  // the proxy goes, and with it the channel
  }
  if (Listener != nullptr) {
    Listener->OnNewChannel(*this, proxy, payload + sizeof(ChannelID), size - sizeof(ChannelID));
  }
  return true;
}

bool SessionImpl::OnOpenChannelReply(const uint8_t* payload, uint32_t size) {
  if (size != 2 * sizeof(ChannelID)) {
    TALVERN_ASSERT(size == 2 * sizeof(ChannelID));
    return false;
  }
  const ChannelID id = DecodeChannelID(payload);
  const ChannelID remoteId = DecodeChannelID(payload + 4);
  if (id == 0 || remoteId == 0) {
    TALVERN_ASSERT(id && remoteId);
    return false;
  }
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard guard(StateLock);
    const auto found = Channels.find(remoteId);
    if (found != Channels.end()) {
      channel = found->second.lock();
    }
    // Only a channel of ours that still waits for its confirmation gets the
    // peer's id: a reply for nothing, or a second one, records nothing.
    if (!channel || channel->GetRemoteId() != 0) {
      return true;
    }
    const auto p = RemoteChannels.emplace(id, channel);
    TALVERN_ASSERT(p.second);
    if (!p.second) {
      return true;
    }
  }
  if (!channel->SetRemoteIdAndSignal(id) || channel->IsReleased()) {
    // Not started, or released meanwhile: its release took no remote entry.
    std::lock_guard guard(StateLock);
    const auto found = RemoteChannels.find(id);
    if (found != RemoteChannels.end() && found->second.lock() == channel) {
      RemoteChannels.erase(found);
    }
  }
  return true;
}

bool SessionImpl::OnStopPacket(const uint8_t* payload, uint32_t size) {
  if (size != sizeof(ChannelID)) {
    TALVERN_ASSERT(size == sizeof(ChannelID));
    return false;
  }
  if (const std::shared_ptr<Channel> channel = FindRemote(DecodeChannelID(payload))) {
    channel->OnRemoteStop();
  }
  return true;
}

bool SessionImpl::OnStopAckPacket(const uint8_t* payload, uint32_t size) {
  if (size != sizeof(ChannelID)) {
    TALVERN_ASSERT(size == sizeof(ChannelID));
    return false;
  }
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard guard(StateLock);
    const auto found = RemoteChannels.find(DecodeChannelID(payload));
    if (found == RemoteChannels.end()) {
      return true;
    }
    channel = found->second.lock();
    RemoteChannels.erase(found);
    // A channel that a close detached meanwhile is not detached twice.
    if (!channel || Channels.erase(channel->GetLocalId()) == 0) {
      return true;
    }
  }
  channel->OnSessionDetached();
  CheckEmpty();
  return true;
}

void SessionImpl::CheckEmpty() {
  // The callbacks mutex comes first: a callback may call into the session,
  // which takes the state mutex.
  std::lock_guard callbacksGuard(CallbacksLock);
  {
    std::lock_guard guard(StateLock);
    if (!Channels.empty()) {
      return;
    }
  }
  const std::vector<OnEmptyCallback*> callbacks = Callbacks;
  for (OnEmptyCallback* callback : callbacks) {
    callback->OnEmpty();
  }
}

void SessionImpl::DetachAllChannels() {
  {
    std::unique_lock guard(StateLock);
    while (!Channels.empty()) {
      const auto first = Channels.begin();
      const std::shared_ptr<Channel> channel = first->second.lock();
      Channels.erase(first);
      guard.unlock();
      if (channel) {
        channel->OnSessionDetached();
      }
      guard.lock();
    }
    RemoteChannels.clear();
  }
  CheckEmpty();
}

void SessionImpl::UnregisterFromChecker() {
  std::shared_ptr<SessionChecker> checker;
  {
    std::lock_guard guard(ThreadLock);
    checker = std::move(Checker);
  }
  if (checker) {
    checker->Unregister(reinterpret_cast<uint64_t>(static_cast<Session*>(this)));
  }
}

void SessionImpl::OnDisconnected() {
  if (!MarkClosed()) {
    return;
  }
  UnregisterFromChecker();
  DetachAllChannels();
  // A send blocked on a peer that ended the session (it sent Close but
  // reads no more) would keep the stream, and its channel's release, waiting
  // for ever: the interrupt fails it, and Close will not come to do it.
  Interrupt();
  DropStream();
}

}  // namespace Network

std::shared_ptr<Network::Session> CreateSession(
    std::unique_ptr<Network::StreamSocket> stream, Network::ChannelListener* listener,
    const Network::KeepAliveSettings* settings,
    std::unique_ptr<Network::ChannelBufferAllocator> allocator) {
  auto session = std::make_shared<Network::SessionImpl>(std::move(stream), listener, settings,
                                                        std::move(allocator));
  session->Initialize();
  return session;
}
