// Pipes used as byte streams.
#include "network/pipe_socket.h"

#include <atomic>

#include "common/cancellation_disabled.h"
#include "counted_receive.h"
#include "network/live_socket_set.h"
#include "network/socket_descriptor.h"

namespace Network {
namespace {

constexpr uint8_t PipeStateTag = static_cast<uint8_t>(SocketType::Pipe);

class PipeSocket final : public InterruptibleSocket {
 public:
  // Registered before it takes the pipe, so that a failed registration
  // leaves the pipe to be destroyed with the caller's holder.
  explicit PipeSocket(std::unique_ptr<Pipe>& pipe) {
    RegisterSocket(this);
    OwnedPipe = std::move(pipe);
    Counted = dynamic_cast<Detail::CountedReceive*>(OwnedPipe.get());
  }

  ~PipeSocket() override {
    Common::Detail::CancellationDisabled noStopWhileClosing;
    OwnedPipe->Interrupt();
    UnregisterSocket(this);
    // The pipe goes with the member.
  }

  bool SetNoDelay(bool) override { return true; }
  bool SetKeepAlive() override { return true; }

  bool Send(const void* data1, size_t size1, const void* data2, size_t size2, const void* data3,
            size_t size3) override {
    if (SendShut.load(std::memory_order_acquire) || !OwnedPipe->Send(data1, size1)) {
      return false;
    }
    if (data2 != nullptr && size2 != 0 && !OwnedPipe->Send(data2, size2)) {
      return false;
    }
    return data3 == nullptr || size3 == 0 || OwnedPipe->Send(data3, size3);
  }

  size_t Receive(void* buffer1, size_t size1, void* buffer2, size_t size2, bool) override {
    // Each buffer takes one receive of all its bytes; the first must be full
    // before the second is read.
    const size_t first = ReceiveInto(buffer1, size1);
    if (first != size1 || first == 0 || buffer2 == nullptr || size2 == 0) {
      return first;
    }
    return first + ReceiveInto(buffer2, size2);
  }

  bool Interrupt() override { return OwnedPipe->Interrupt(); }

  void ShutdownSend() override {
    if (!SendShut.exchange(true, std::memory_order_acq_rel)) {
      OwnedPipe->Shutdown();
    }
  }

  void Serialize(std::vector<uint8_t>& out,
                 std::unique_ptr<SocketDescriptor>& descriptor) override {
    out.assign(1, PipeStateTag);
    OwnedPipe->Detach(out, descriptor);
  }

  Socket* GetImplementation() override { return nullptr; }
  SocketType GetType() override { return SocketType::Pipe; }

 private:
  // What a receive that was cut short placed is counted, so a stream loses
  // no byte it took; a pipe without the counted receive (one made elsewhere)
  // can only tell whole buffers.
  size_t ReceiveInto(void* buffer, size_t size) {
    return Counted ? Counted->ReceiveCounted(buffer, size) : OwnedPipe->Receive(buffer, size);
  }

  std::unique_ptr<Pipe> OwnedPipe;
  Detail::CountedReceive* Counted = nullptr;  // the pipe itself, when it counts
  std::atomic<bool> SendShut{false};
};

}  // namespace
}  // namespace Network

std::unique_ptr<Network::StreamSocket> CreatePipeSocket(std::unique_ptr<Network::Pipe> pipe) {
  return std::make_unique<Network::PipeSocket>(pipe);
}
