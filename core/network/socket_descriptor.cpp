// A holder of one descriptor in transit.
#include "network/socket_descriptor.h"

#include <utility>

#include "common/cancellation_disabled.h"
#include "common/safe_close.h"

namespace {

class SocketDescriptorDefault final : public Network::SocketDescriptor {
 public:
  explicit SocketDescriptorDefault(int descriptor) : Descriptor(descriptor) {}
  ~SocketDescriptorDefault() override {
    // close is a cancellation point, and a destructor must not unwind.
    Common::Detail::CancellationDisabled noStopWhileClosing;
    if (Descriptor != -1) {
      SafeClose(Descriptor);
    }
  }

  bool IsValid() override { return Descriptor != -1; }
  int32_t Get() override { return Descriptor; }
  int32_t Release() override { return std::exchange(Descriptor, -1); }
  int64_t Get64() override { return Descriptor; }

 private:
  int32_t Descriptor;
};

}  // namespace

std::unique_ptr<Network::SocketDescriptor> CreateSocketDescriptor(int descriptor) {
  return std::make_unique<SocketDescriptorDefault>(descriptor);
}
