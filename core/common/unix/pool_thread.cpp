// Handles of threads of the platform's thread-pool library.
#include <memory>

#include "common/assert.h"
#include "common/error.h"
#include "common/serialized_error.h"
#include "common/thread.h"
#include "thread_pool.h"

namespace {

struct PoolHandleCloser {
  void operator()(ThreadPoolThread* thread) const { ThreadPoolCloseThread(thread); }
};
using PoolHandle = std::unique_ptr<ThreadPoolThread, PoolHandleCloser>;

class PoolThreadAccessor final : public Common::ThreadAccessor {
 public:
  explicit PoolThreadAccessor(PoolHandle handle) : Handle(std::move(handle)) {}

  // Takes the handle of a thread just started; false when there is none.
  bool Adopt(PoolHandle handle) {
    Handle = std::move(handle);
    return Handle != nullptr;
  }

  void Wait() override {
    uint32_t errorSize = 0;
    ThreadPoolInfiniteWaitForThreadExit(Handle.get(), &errorSize);
    ThrowIfFailed(errorSize, TALVERN_LOCATION);
  }

  bool Wait(uint32_t milliseconds) override {
    uint32_t errorSize = 0;
    const int ended = ThreadPoolWaitForThreadExit(Handle.get(), milliseconds, &errorSize);
    ThrowIfFailed(errorSize, TALVERN_LOCATION);
    return ended != 0;
  }

  void Terminate() override { TALVERN_ASSERT(!"not supported for a pool thread"); }

  uint64_t GetId() override {
    uint32_t errorSize = 0;
    const uint64_t id = ThreadPoolGetThreadId(Handle.get(), &errorSize);
    ThrowIfFailed(errorSize, TALVERN_LOCATION);
    return id;
  }

  void SetPriority(uint32_t /*level*/) override {
    TALVERN_ASSERT(!"not supported for a pool thread");
  }

  uint32_t GetPriority() override {
    uint32_t errorSize = 0;
    const uint32_t level = ThreadPoolGetPriority(Handle.get(), &errorSize);
    ThrowIfFailed(errorSize, TALVERN_LOCATION);
    return level;
  }

  uint32_t GetExitCode() override {
    uint32_t errorSize = 0;
    const uint32_t code = ThreadPoolGetExitCode(Handle.get(), &errorSize);
    ThrowIfFailed(errorSize, TALVERN_LOCATION);
    return code;
  }

 private:
  // A non-zero size reports a failure of the call just made. Its error is
  // thrown as the library serialized it; a report that cannot be read or
  // holds no error is still a failure and is thrown as code 7 at the
  // calling operation (with what the bytes gave as its reason).
  void ThrowIfFailed(uint32_t errorSize, Common::ErrorLocation location) {
    if (errorSize == 0) {
      return;
    }
    auto buffer = std::make_unique<uint8_t[]>(errorSize);
    Common::Error reported;
    if (ThreadPoolReadError(Handle.get(), buffer.get(), errorSize) != 0) {
      reported = Common::DeserializeError(buffer.get(), errorSize);
    }
    if (reported.IsEmpty() || reported.GetCode() == Common::ErrorMalformedSerializedError) {
      Common::Error failure(Common::ErrorCannotCreateThread, location);
      failure.SetReason(reported);
      throw failure;
    }
    throw reported;
  }

  PoolHandle Handle;
};

// The handle's holder is made before the thread starts: once it runs with
// its argument, nothing may fail, since a caller that sees a failure frees
// what the thread uses.
template <typename Create>
std::unique_ptr<Common::ThreadAccessor> StartPoolThread(Create create,
                                                        Common::ErrorLocation location) {
  auto accessor = std::make_unique<PoolThreadAccessor>(PoolHandle());
  if (!accessor->Adopt(PoolHandle(create()))) {
    throw Common::Error(Common::ErrorCannotCreateThread, location);
  }
  return accessor;
}

}  // namespace

std::unique_ptr<Common::ThreadAccessor> CreateThread(Common::ThreadEntry entry, void* argument,
                                                     uint32_t level) {
  return StartPoolThread([&] { return ThreadPoolCreateThread(entry, argument, level); },
                         TALVERN_LOCATION);
}

std::unique_ptr<Common::ThreadAccessor> CreateImpersonatedThread(Common::ThreadEntry entry,
                                                                 void* argument, uint32_t level) {
  return StartPoolThread([&] { return ThreadPoolCreateImpersonatedThread(entry, argument, level); },
                         TALVERN_LOCATION);
}
