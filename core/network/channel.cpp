// Channels: their states, queues, sends and receives.
#include "channel.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/assert.h"
#include "session_impl.h"

namespace Network {
namespace {

using Detail::TransitionTable;

// Runs one channel of a session as two state machines, SystemState for the life of the connection
// and OperationState for the send and receive in progress. Sends made before the peer's
// confirmation are copied into SendQueue, which Start flushes before direct sends through the
// session begin. OnData queues arriving blocks, and Receive drains them, sleeping on DataEvent.
// Stop and Finalize wait for running operations, then signal StoppedEvent. PrepareForDestroy must
// run before destruction. SendLock guards the send queue, ReceiveLock the receive queue and its
// block offsets.
const TransitionTable<SystemStateCount>& SystemTransitions() {
  static const TransitionTable<SystemStateCount> table{
      {SYSTEM_STARTING, SYSTEM_STARTING_NOT_EMPTY},
      {SYSTEM_STARTING_NOT_EMPTY, SYSTEM_STARTING_NOT_EMPTY},
      {SYSTEM_STARTING, SYSTEM_STARTED},
      {SYSTEM_STARTING_NOT_EMPTY, SYSTEM_STARTING_SEND_PENDING},
      {SYSTEM_STARTING_SEND_PENDING, SYSTEM_STARTED},
      {SYSTEM_STARTING, SYSTEM_RECEIVE_CLOSED},
      {SYSTEM_STARTED, SYSTEM_RECEIVE_CLOSED},
      {SYSTEM_SEND_CLOSED, SYSTEM_BOTH_CLOSED},
      {SYSTEM_STARTED, SYSTEM_SEND_CLOSED},
      {SYSTEM_RECEIVE_CLOSED, SYSTEM_BOTH_CLOSED},
      {SYSTEM_STARTING, SYSTEM_REMOTE_STOP},
      {SYSTEM_STARTING_NOT_EMPTY, SYSTEM_REMOTE_STOP},
      {SYSTEM_STARTED, SYSTEM_REMOTE_STOP},
      {SYSTEM_SEND_CLOSED, SYSTEM_REMOTE_STOP},
      {SYSTEM_RECEIVE_CLOSED, SYSTEM_REMOTE_STOP},
      {SYSTEM_BOTH_CLOSED, SYSTEM_REMOTE_STOP},
      {SYSTEM_STOPPING_NOT_EMPTY, SYSTEM_STOPPED},
      {SYSTEM_STARTING, SYSTEM_STOPPING},
      {SYSTEM_STARTING_SEND_PENDING, SYSTEM_STOPPING},
      {SYSTEM_STARTED, SYSTEM_STOPPING},
      {SYSTEM_SEND_CLOSED, SYSTEM_STOPPING},
      {SYSTEM_RECEIVE_CLOSED, SYSTEM_STOPPING},
      {SYSTEM_BOTH_CLOSED, SYSTEM_STOPPING},
      {SYSTEM_REMOTE_STOP, SYSTEM_STOPPING},
      {SYSTEM_STARTING_NOT_EMPTY, SYSTEM_STOPPING_NOT_EMPTY},
      {SYSTEM_STOPPING_NOT_EMPTY, SYSTEM_STOPPING_SEND_PENDING},
      {SYSTEM_STOPPING, SYSTEM_STOPPED},
      {SYSTEM_STOPPING_SEND_PENDING, SYSTEM_STOPPED},
  };
  return table;
}

// Tracks which operations run and how a release waits for them. The CLOSING states mean that a
// release has begun while operations still run, the CLOSE_AFTER states that the last of them has
// ended, and DONE has no way out. A send and a receive may overlap, but two of the same kind have
// no state.
const TransitionTable<OperationStateCount>& OperationTransitions() {
  static const TransitionTable<OperationStateCount> table{
      {OPERATION_INITIAL, OPERATION_IDLE},
      {OPERATION_INITIAL, OPERATION_DONE},
      {OPERATION_IDLE, OPERATION_DONE},
      {OPERATION_IDLE, OPERATION_RECEIVING},
      {OPERATION_SENDING, OPERATION_SENDING_RECEIVING},
      {OPERATION_RECEIVING, OPERATION_IDLE},
      {OPERATION_SENDING_RECEIVING, OPERATION_SENDING},
      {OPERATION_IDLE, OPERATION_SENDING},
      {OPERATION_RECEIVING, OPERATION_SENDING_RECEIVING},
      {OPERATION_SENDING, OPERATION_IDLE},
      {OPERATION_SENDING_RECEIVING, OPERATION_RECEIVING},
      {OPERATION_RECEIVING, OPERATION_CLOSING_RECEIVING},
      {OPERATION_SENDING, OPERATION_CLOSING_SENDING},
      {OPERATION_SENDING_RECEIVING, OPERATION_CLOSING_BOTH},
      {OPERATION_CLOSING_BOTH, OPERATION_CLOSING_SENDING},
      {OPERATION_CLOSING_BOTH, OPERATION_CLOSING_RECEIVING},
      {OPERATION_CLOSING_RECEIVING, OPERATION_CLOSE_AFTER_RECEIVE},
      {OPERATION_CLOSING_SENDING, OPERATION_CLOSE_AFTER_SEND},
      {OPERATION_CLOSE_AFTER_RECEIVE, OPERATION_DONE},
      {OPERATION_CLOSE_AFTER_SEND, OPERATION_DONE},
  };
  return table;
}

bool IsStarting(uint32_t state) {
  return state == SYSTEM_STARTING || state == SYSTEM_STARTING_NOT_EMPTY ||
         state == SYSTEM_STARTING_SEND_PENDING;
}

// SYSTEM_REMOTE_STOP is left out on purpose: after the session has detached, Receive may still
// hand out what is queued.
bool IsReleasing(uint32_t state) {
  return state == SYSTEM_STOPPING || state == SYSTEM_STOPPING_NOT_EMPTY ||
         state == SYSTEM_STOPPING_SEND_PENDING || state == SYSTEM_STOPPED;
}

// Copies what the block has beyond the reader's offset into one destination.
void CopyOut(ChannelBuffer& buffer, uint8_t*& destination, size_t& wanted, uint64_t& available,
             size_t& copied) {
  // The minimum is taken in 64 bits. The cast back loses nothing, since the result is at most
  // wanted, which is a size_t.
  const size_t count = static_cast<size_t>(std::min<uint64_t>(available, wanted));
  if (count != 0) {
    // ReadOffset stays put until both destinations are served, so copied supplies the second one's
    // position. If the first took 4 bytes, the second starts at ReadOffset + 4.
    std::memcpy(destination, buffer.Data() + buffer.ReadOffset + copied, count);
    destination += count;
    wanted -= count;
    available -= count;
    copied += count;
  }
}

}  // namespace

// OPERATION_INITIAL holds back operations in BeginOperation until Start, or a detach of the
// session, moves the state on.
Channel::Channel(ChannelID localId, std::shared_ptr<SessionImpl> session)
    : Session(std::move(session)),
      LocalId(localId),
      SystemState(SystemTransitions(), SYSTEM_STARTING),
      OperationState(OperationTransitions(), OPERATION_INITIAL) {}

// The destructor only checks. The release can block and calls back into the session, so the owner
// has to run PrepareForDestroy first.
Channel::~Channel() { TALVERN_ASSERT(PreparedForDestroy && "Object is not ready for destroy."); }

// True from the moment a release begins, not only once it has completed.
bool Channel::IsReleased() const { return IsReleasing(SystemState.GetState()); }

std::shared_ptr<StreamSocket> Channel::GetSessionStream() {
  return Session ? Session->GetStream() : nullptr;
}

// Waits on the operation state while another operation of this channel is
// starting or ending; false when the channel was released meanwhile.
bool Channel::BeginOperation(uint32_t idle, uint32_t busy, uint32_t running, uint32_t bothRunning) {
  for (;;) {
    // For a send, idle is OPERATION_IDLE and busy is OPERATION_RECEIVING: from idle it goes to
    // OPERATION_SENDING, beside a running receive to OPERATION_SENDING_RECEIVING. Each success
    // must be paired with EndSend or EndReceive, or a later release waits forever.
    if (OperationState.TryMoves({{idle, running}, {busy, bothRunning}}) != -1) {
      return true;
    }
    const uint32_t current = OperationState.GetState();
    // Not started yet, or an operation of the same kind still runs (a second
    // reader or sender): wait for its end rather than spin.
    if (current == OPERATION_INITIAL || current == running || current == bothRunning) {
      OperationState.WaitForChange(current);
      continue;
    }
    // The state became startable between the failed move and the read, so try again at once. What
    // remains after this test are the closing and done states.
    if (current == idle || current == busy) {
      continue;
    }
    return false;
  }
}

bool Channel::Send(const void* data1, size_t size1, const void* data2, size_t size2,
                   const void* data3, size_t size3) {
  // One send is one packet, whose length must fit its header.
  if (uint64_t{size1} + size2 + size3 > MaxPacketLength - ChannelBuffer::PREFIX_SIZE) {
    return false;
  }
  {
    // Start holds the same lock while it flushes and moves to SYSTEM_STARTED, so a send either
    // gets into the queue before the flush or goes out directly after it. This keeps the order of
    // the bytes.
    std::lock_guard guard(SendLock);
    if (SystemState.GetState() == SYSTEM_STARTING_SEND_PENDING) {
      StartedEvent.Wait();
    } else if (SystemState.TryMoves({{SYSTEM_STARTING, SYSTEM_STARTING_NOT_EMPTY},
                                     {SYSTEM_STARTING_NOT_EMPTY, SYSTEM_STARTING_NOT_EMPTY}}) !=
               -1) {
      const uint64_t total = uint64_t{size1} + size2 + size3;
      // The state has already moved to SYSTEM_STARTING_NOT_EMPTY although nothing is queued. That
      // does no harm, as FlushSendQueue answers true for an empty queue and Start goes on.
      if (total == 0) {
        return true;
      }
      std::shared_ptr<ChannelBuffer> buffer = Session->AllocateForQueue(total);
      if (!buffer) {
        return false;
      }
      uint8_t* next = buffer->Data();
      for (const auto& [data, size] : {std::pair{data1, size1}, {data2, size2}, {data3, size3}}) {
        if (size != 0) {
          std::memcpy(next, data, size);
          next += size;
        }
      }
      // True from here means that the bytes are copied and queued, not that they went out. The
      // caller may reuse its buffers at once.
      buffer->DataSize = total;
      SendQueue.push_back(std::move(buffer));
      return true;
    }
  }
  const uint32_t state = SystemState.GetState();
  // Only these two states leave this side's sending half open. A peer that has finished sending
  // can still receive.
  if (state != SYSTEM_STARTED && state != SYSTEM_RECEIVE_CLOSED) {
    return false;
  }
  if (!BeginOperation(OPERATION_IDLE, OPERATION_RECEIVING, OPERATION_SENDING,
                      OPERATION_SENDING_RECEIVING)) {
    return false;
  }
  bool sent = false;
  // The operation must end on an exception too, since Finalize waits for it without a time limit.
  try {
    sent = Session->SendData(*this, data1, size1, data2, size2, data3, size3);
  } catch (...) {
    EndSend();
    throw;
  }
  EndSend();
  return sent;
}

// The last of moves is the one that ends the last operation a release
// waits for.
void Channel::EndOperation(std::initializer_list<Detail::Move> moves) {
  // TryMoves gives the index of the move it made. When a release meets a send and a receive, the
  // state is OPERATION_CLOSING_BOTH: EndSend makes move 2, to OPERATION_CLOSING_RECEIVING, and
  // signals nothing; EndReceive then makes move 3, to OPERATION_CLOSE_AFTER_RECEIVE, and sets the
  // event.
  if (OperationState.TryMoves(moves) == static_cast<int>(moves.size()) - 1) {
    OperationsDoneEvent.Set();
  }
}

void Channel::EndSend() {
  EndOperation({{OPERATION_SENDING, OPERATION_IDLE},
                {OPERATION_SENDING_RECEIVING, OPERATION_RECEIVING},
                {OPERATION_CLOSING_BOTH, OPERATION_CLOSING_RECEIVING},
                {OPERATION_CLOSING_SENDING, OPERATION_CLOSE_AFTER_SEND}});
}

void Channel::EndReceive() {
  EndOperation({{OPERATION_RECEIVING, OPERATION_IDLE},
                {OPERATION_SENDING_RECEIVING, OPERATION_SENDING},
                {OPERATION_CLOSING_BOTH, OPERATION_CLOSING_SENDING},
                {OPERATION_CLOSING_RECEIVING, OPERATION_CLOSE_AFTER_RECEIVE}});
}

// A reader that comes before the peer's confirmation waits for it; an
// Interrupt wakes that wait too. False when interrupted.
bool Channel::WaitUntilStarted() {
  while (IsStarting(SystemState.GetState())) {
    if (Interrupted.exchange(false, std::memory_order_acq_rel)) {
      return false;
    }
    // Interrupt sets DataEvent, not StartedEvent, so both are waited for. Waking proves nothing by
    // itself; the loop reads the state and the flag again.
    std::unique_ptr<Common::WaitForAnyEventHelper> waits[] = {
        Common::CreateWaitForAnyEventHelper(StartedEvent),
        Common::CreateWaitForAnyEventHelper(DataEvent)};
    Common::WaitForAnyEvent(waits, 2);
  }
  return true;
}

size_t Channel::Receive(void* buffer1, size_t size1, void* buffer2, size_t size2, bool partial) {
  if (size1 + size2 == 0) {
    return 0;
  }
  if (buffer2 == nullptr) {
    size2 = 0;
  }
  // Whatever the state after the start, data that came meanwhile (also
  // before the peer's Stop) are still handed out.
  if (!WaitUntilStarted() || IsReleasing(SystemState.GetState())) {
    return 0;
  }
  if (!BeginOperation(OPERATION_IDLE, OPERATION_SENDING, OPERATION_RECEIVING,
                      OPERATION_SENDING_RECEIVING)) {
    return 0;
  }
  uint8_t* next1 = static_cast<uint8_t*>(buffer1);
  uint8_t* next2 = static_cast<uint8_t*>(buffer2);
  size_t placed = 0;
  try {
    for (;;) {
      // The pointers and sizes are advanced by reference, so both sizes at 0 mean full buffers.
      // With buffers of 4 and 6 bytes and blocks carrying 7 and 5, the first pass places 4 + 3;
      // without partial, the second places 3, giving 10 and leaving 2 in the block.
      const size_t got = ReadFromQueue(next1, size1, next2, size2);
      if (got != 0) {
        placed += got;
        if (partial || size1 + size2 == 0) {
          break;
        }
        continue;
      }
      // Looked at only when the queue gave nothing, so queued bytes go out before an interrupt
      // counts. The exchange clears the flag: one Interrupt ends one wait, and bytes already
      // placed are still returned.
      if (Interrupted.exchange(false, std::memory_order_acq_rel)) {
        break;
      }
      const uint32_t state = SystemState.GetState();
      // These are the started states in which the peer may still send. In the others waiting could
      // not bring more data.
      if (state == SYSTEM_STARTED || state == SYSTEM_SEND_CLOSED) {
        DataEvent.Wait();
        continue;
      }
      if (state == SYSTEM_RECEIVE_CLOSED || state == SYSTEM_BOTH_CLOSED ||
          state == SYSTEM_REMOTE_STOP || state == SYSTEM_STOPPING) {
        break;
      }
      if (state == SYSTEM_STARTING_NOT_EMPTY || state > SYSTEM_STOPPING_SEND_PENDING) {
        TALVERN_ASSERT(!"State login is broken");
        break;
      }
      TALVERN_ASSERT(!"State logic broken");
      placed = 0;
      break;
    }
  } catch (...) {
    EndReceive();
    throw;
  }
  EndReceive();
  return placed;
}

// Serves at most the front block and returns 0 when it has nothing new. Of a block with 10 unread
// bytes, buffers of 4 and 3 take 7, and ReadOffset advances by 7 for the next call.
size_t Channel::ReadFromQueue(uint8_t*& buffer1, size_t& size1, uint8_t*& buffer2, size_t& size2) {
  std::lock_guard guard(ReceiveLock);
  if (ReceiveQueue.empty()) {
    return 0;
  }
  ChannelBuffer* const buffer = ReceiveQueue.front().get();
  // The sender's channel id is never handed out.
  if (buffer->ReadOffset == 0) {
    buffer->ReadOffset = ChannelBuffer::PREFIX_SIZE;
  }
  TALVERN_ASSERT(buffer->WriteOffset >= buffer->ReadOffset);
  uint64_t available =
      buffer->WriteOffset >= buffer->ReadOffset ? buffer->WriteOffset - buffer->ReadOffset : 0;
  size_t copied = 0;
  CopyOut(*buffer, buffer1, size1, available, copied);
  TALVERN_ASSERT(size1 == 0 || available == 0);
  CopyOut(*buffer, buffer2, size2, available, copied);
  TALVERN_ASSERT(size2 == 0 || available == 0);
  // A block leaves the queue only when it has arrived whole and been read whole. One that is
  // drained but incomplete stays in front, because later pieces only raise its WriteOffset.
  if (available == 0 && buffer->WriteOffset == buffer->DataSize) {
    ReceiveQueue.pop_front();
  } else {
    buffer->ReadOffset += copied;
  }
  return copied;
}

// A block is queued with its first piece and then grows in place, so a reader can take bytes
// before the packet is complete. totalReceived is the running total for the block, prefix
// included, not the size of this piece.
void Channel::OnData(const std::shared_ptr<ChannelBuffer>& block, bool firstPiece,
                     uint64_t totalReceived) {
  // Data after this side's own half close are still the peer's to send.
  const uint32_t state = SystemState.GetState();
  if (state != SYSTEM_STARTED && state != SYSTEM_SEND_CLOSED) {
    return;
  }
  {
    std::lock_guard guard(ReceiveLock);
    ChannelBuffer* const buffer = block.get();
    if (!buffer) {
      TALVERN_ASSERT(buffer);
      return;
    }
    if (firstPiece) {
      ReceiveQueue.push_back(block);
    }
    TALVERN_ASSERT(*reinterpret_cast<ChannelID*>(buffer + 1) == RemoteId ||
                   SystemState.GetState() != SYSTEM_STARTED);
    TALVERN_ASSERT(buffer->WriteOffset >= buffer->ReadOffset);
    TALVERN_ASSERT(buffer->WriteOffset < totalReceived);
    buffer->WriteOffset = totalReceived;
  }
  DataEvent.Set();
}

// The peer will send no more. The receive queue is left alone, so a reader first drains it and
// then finds the closed state; DataEvent wakes one that is already waiting.
void Channel::OnRemoteStop() {
  TALVERN_ASSERT(SystemState.GetState() != SYSTEM_REMOTE_STOP && "State logic broken");
  TALVERN_ASSERT(SystemState.GetState() != SYSTEM_STARTING_SEND_PENDING && "State logic broken");
  TALVERN_ASSERT(SystemState.GetState() != SYSTEM_STOPPING_SEND_PENDING && "State logic broken");
  TALVERN_ASSERT(SystemState.GetState() != SYSTEM_STARTING_NOT_EMPTY && "State logic broken");
  TALVERN_ASSERT(SystemState.GetState() != SYSTEM_STOPPING_NOT_EMPTY && "State logic broken");
  if (SystemState.TryMoves({{SYSTEM_STARTING, SYSTEM_RECEIVE_CLOSED},
                            {SYSTEM_STARTED, SYSTEM_RECEIVE_CLOSED},
                            {SYSTEM_SEND_CLOSED, SYSTEM_BOTH_CLOSED}}) != -1) {
    DataEvent.Set();
  }
}

void Channel::ShutdownSend() {
  // Only the caller that makes the move sends the stop, so a repeated call sends nothing more.
  if (SystemState.TryMoves({{SYSTEM_STARTED, SYSTEM_SEND_CLOSED},
                            {SYSTEM_RECEIVE_CLOSED, SYSTEM_BOTH_CLOSED}}) != -1) {
    Session->SendStop(*this);
  }
}

bool Channel::Interrupt() {
  // Kept until a receive would wait, so that an Interrupt that comes just
  // before the receive starts, or while a send runs, is not lost.
  Interrupted.store(true, std::memory_order_release);
  DataEvent.Set();
  return true;
}

// Sets no event on success and treats a refused start as a logic error, whereas
// SetRemoteIdAndSignal reports the refusal to its caller.
void Channel::SetRemoteId(ChannelID id) {
  TALVERN_ASSERT(!RemoteId);
  if (!Start()) {
    TALVERN_ASSERT(!"Method called at invalid channel state.");
    return;
  }
  RemoteId.store(id, std::memory_order_release);
}

bool Channel::SetRemoteIdAndSignal(ChannelID id) {
  TALVERN_ASSERT(!RemoteId);
  if (!Start()) {
    return false;
  }
  // The id is stored before the event is set, so a thread woken by it finds the id in place.
  RemoteId.store(id, std::memory_order_release);
  StartedEvent.Set();
  return true;
}

bool Channel::WaitStarted() {
  StartedEvent.Wait();
  // StartedEvent is also set by releases and by a detach, so the state decides whether the start
  // succeeded.
  return SystemState.GetState() == SYSTEM_STARTED;
}

bool Channel::Start() {
  std::unique_lock guard(SendLock);
  if (SystemState.TryMove(SYSTEM_STOPPING_NOT_EMPTY, SYSTEM_STOPPING_SEND_PENDING)) {
    // Released while sends were queued: they go out before the release
    // completes.
    guard.unlock();
    FlushSendQueue();
    Finalize(true);
    guard.lock();
    return true;
  }
  if (SystemState.TryMove(SYSTEM_STARTING_NOT_EMPTY, SYSTEM_STARTING_SEND_PENDING) &&
      !FlushSendQueue()) {
    // The flush failed, so the channel is released here, unless it has already reached
    // SYSTEM_STOPPED.
    if (SystemState.GetState() != SYSTEM_STOPPED) {
      Stop(true);
    }
    return false;
  }
  if (SystemState.TryMoves({{SYSTEM_STARTING, SYSTEM_STARTED},
                            {SYSTEM_STARTING_SEND_PENDING, SYSTEM_STARTED}}) == -1) {
    return false;
  }
  // Fails when OnSessionDetached has already moved the operation state on; the start then counts
  // as lost although SYSTEM_STARTED was reached.
  return OperationState.TryMove(OPERATION_INITIAL, OPERATION_IDLE);
}

// Always empties the queue. After the first failure the rest is dropped unsent, so the peer never
// gets later data without the earlier: if the second of three blocks fails, the third is not tried
// and the result is false.
bool Channel::FlushSendQueue() {
  bool allSent = true;
  while (!SendQueue.empty()) {
    std::shared_ptr<ChannelBuffer> buffer = std::move(SendQueue.front());
    SendQueue.pop_front();
    if (allSent) {
      allSent = Session->SendData(*this, buffer->Data(), static_cast<size_t>(buffer->DataSize),
                                  nullptr, 0, nullptr, 0);
    }
  }
  return allSent;
}

// Blocks until the channel is stopped. Of several concurrent callers, the one whose move succeeds
// does the work and the others wait for StoppedEvent. It must not be called from within a running
// Send or Receive of the same channel, whose end it would await.
bool Channel::Stop(bool notify) {
  for (;;) {
    const uint32_t state = SystemState.GetState();
    switch (state) {
      case SYSTEM_STARTING:
      case SYSTEM_STARTING_SEND_PENDING:
      case SYSTEM_STARTED:
      case SYSTEM_SEND_CLOSED:
      case SYSTEM_RECEIVE_CLOSED:
      case SYSTEM_BOTH_CLOSED:
      case SYSTEM_REMOTE_STOP:
        // The move fails when another thread changed the state after it was read; the loop then
        // decides anew from the current state.
        if (!SystemState.TryMove(state, SYSTEM_STOPPING)) {
          continue;
        }
        Finalize(notify);
        return true;
      case SYSTEM_STARTING_NOT_EMPTY:
        if (!SystemState.TryMove(state, SYSTEM_STOPPING_NOT_EMPTY)) {
          continue;
        }
        // The queued sends wait for the peer's confirmation (or the
        // session's end), which completes the release.
        StartedEvent.Set();
        break;
      default:
        break;
    }
    StoppedEvent.Wait();
    TALVERN_ASSERT(SystemState.GetState() == SYSTEM_STOPPED);
    return true;
  }
}

void Channel::Finalize(bool notify) {
  // From OPERATION_IDLE or OPERATION_INITIAL this reaches OPERATION_DONE at once. Otherwise it
  // marks the running operations as closing, which also keeps BeginOperation from admitting new
  // ones.
  OperationState.TryMoves({{OPERATION_IDLE, OPERATION_DONE},
                           {OPERATION_RECEIVING, OPERATION_CLOSING_RECEIVING},
                           {OPERATION_SENDING, OPERATION_CLOSING_SENDING},
                           {OPERATION_SENDING_RECEIVING, OPERATION_CLOSING_BOTH},
                           {OPERATION_INITIAL, OPERATION_DONE}});
  if (OperationState.GetState() != OPERATION_DONE) {
    // Wakes a receive sleeping on DataEvent, which then sees the release and ends.
    DataEvent.Set();
    OperationsDoneEvent.Wait();
    if (OperationState.TryMoves({{OPERATION_CLOSE_AFTER_RECEIVE, OPERATION_DONE},
                                 {OPERATION_CLOSE_AFTER_SEND, OPERATION_DONE}}) == -1) {
      TALVERN_ASSERT(!"State logic broken");
    }
  }
  if (notify) {
    Session->RemoveChannel(*this);
    Session->SendStopAck(*this);
  }
  // Cleared only after the session calls above, which are handed this channel while its id is
  // still set.
  RemoteId.store(0, std::memory_order_release);
  {
    std::lock_guard guard(ReceiveLock);
    ReceiveQueue.clear();
  }
  StartedEvent.Set();
  if (SystemState.TryMoves({{SYSTEM_STOPPING, SYSTEM_STOPPED},
                            {SYSTEM_STOPPING_SEND_PENDING, SYSTEM_STOPPED}}) == -1) {
    TALVERN_ASSERT(!"State logic broken");
  }
  // Set after the move to SYSTEM_STOPPED, since the waiters in Stop assert that state when they
  // wake.
  StoppedEvent.Set();
}

void Channel::OnSessionDetached() {
  const uint32_t state = SystemState.GetState();
  // A release is already under way or complete, and the thread running Finalize brings it to its
  // end.
  if (state == SYSTEM_STOPPING || state == SYSTEM_STOPPED) {
    return;
  }
  TALVERN_ASSERT(SystemState.GetState() != SYSTEM_REMOTE_STOP && "State logic broken");
  TALVERN_ASSERT(SystemState.GetState() != SYSTEM_STARTING_SEND_PENDING && "State logic broken");
  TALVERN_ASSERT(SystemState.GetState() != SYSTEM_STOPPING_SEND_PENDING && "State logic broken");
  // Frees operations that BeginOperation holds in OPERATION_INITIAL, as no start may come any
  // more.
  OperationState.TryMove(OPERATION_INITIAL, OPERATION_IDLE);
  // The case labels below are positions in this list, so the two must be changed together.
  switch (SystemState.TryMoves({{SYSTEM_STARTING, SYSTEM_REMOTE_STOP},
                                {SYSTEM_STARTING_NOT_EMPTY, SYSTEM_REMOTE_STOP},
                                {SYSTEM_STARTED, SYSTEM_REMOTE_STOP},
                                {SYSTEM_SEND_CLOSED, SYSTEM_REMOTE_STOP},
                                {SYSTEM_RECEIVE_CLOSED, SYSTEM_REMOTE_STOP},
                                {SYSTEM_BOTH_CLOSED, SYSTEM_REMOTE_STOP},
                                {SYSTEM_STOPPING_NOT_EMPTY, SYSTEM_STOPPED}})) {
    case 0:
    case 1:
      StartedEvent.Set();
      break;
    case 2:
    case 3:
    case 4:
    case 5:
      DataEvent.Set();
      // A start that lost its last move to this detach signalled nothing; an
      // opener waiting for it learns the end here.
      StartedEvent.Set();
      break;
    case 6:
      // The peer's confirmation can no longer come, so the Stop waiting with queued sends is let
      // go here. Those sends are discarded later by PrepareForDestroy.
      StoppedEvent.Set();
      break;
    default:
      break;
  }
}

// Must run before the destructor and may block in Stop. After a detach it releases without
// notifying the session.
void Channel::PrepareForDestroy() {
  const uint32_t state = SystemState.GetState();
  if (state == SYSTEM_REMOTE_STOP) {
    Stop(false);
  } else if (state != SYSTEM_STOPPED) {
    Stop(true);
  }
  // The blocks belong to the session's allocator, which goes with the
  // session: none may outlive the reference that keeps it.
  {
    std::lock_guard guard(SendLock);
    SendQueue.clear();
  }
  {
    std::lock_guard guard(ReceiveLock);
    ReceiveQueue.clear();
  }
  Session.reset();
  PreparedForDestroy = true;
}

}  // namespace Network
