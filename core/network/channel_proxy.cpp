// Channels as byte streams.
#include "channel_proxy.h"

#include <utility>

#include "channel.h"
#include "common/cancellation_disabled.h"

namespace Network {
namespace {

class ChannelProxy final : public StreamSocket {
 public:
  explicit ChannelProxy(std::shared_ptr<Channel> channel) : OwnedChannel(std::move(channel)) {}
  ~ChannelProxy() override {
    // The release waits for running operations and for the peer's
    // confirmation of queued sends, and sends its StopAck: a Terminate that
    // came meanwhile would unwind out of this destructor and end the process.
    // It takes effect at the thread's next cancellation point instead.
    Common::Detail::CancellationDisabled noStopWhileReleasing;
    OwnedChannel->PrepareForDestroy();
  }

  bool SetNoDelay(bool) override { return true; }
  bool SetKeepAlive() override { return true; }
  bool Send(const void* data1, size_t size1, const void* data2, size_t size2, const void* data3,
            size_t size3) override {
    return OwnedChannel->Send(data1, size1, data2, size2, data3, size3);
  }
  size_t Receive(void* buffer1, size_t size1, void* buffer2, size_t size2, bool partial) override {
    return OwnedChannel->Receive(buffer1, size1, buffer2, size2, partial);
  }
  bool Interrupt() override { return OwnedChannel->Interrupt(); }
  void ShutdownSend() override { OwnedChannel->ShutdownSend(); }
  void Serialize(std::vector<uint8_t>&, std::unique_ptr<SocketDescriptor>&) override {}
  Socket* GetImplementation() override {
    const std::shared_ptr<StreamSocket> stream = OwnedChannel->GetSessionStream();
    return stream ? stream->GetImplementation() : nullptr;
  }
  SocketType GetType() override {
    const std::shared_ptr<StreamSocket> stream = OwnedChannel->GetSessionStream();
    return stream ? stream->GetType() : static_cast<SocketType>(0xFFFFFFFF);
  }

 private:
  std::shared_ptr<Channel> OwnedChannel;
};

}  // namespace

std::unique_ptr<StreamSocket> CreateChannelProxy(std::shared_ptr<Channel> channel) {
  return std::make_unique<ChannelProxy>(std::move(channel));
}

}  // namespace Network
