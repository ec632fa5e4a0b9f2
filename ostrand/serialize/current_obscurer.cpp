// The process-wide obscurer state: the values in effect, the default
// obscurer and the thread slot.

#include <memory>
#include <mutex>

#include "blowfish_obscurer.h"
#include "common/tls.h"
#include "serialize/obscurer.h"
#include "serialize/obscurer_testing.h"

namespace Serialization {

namespace {

// Both ends of every connection must use the same three values, so a change
// here breaks every peer that keeps the old ones.
const ObscurerConfiguration BuiltInConfiguration{"q7Rv2LxK9pWm4TzE", "h3Ns8QdY", u"Vb6Jr1Gk0Xo"};

std::shared_ptr<Obscurer> AcquireDefault();

// What GetCurrentObscurer hands out for the default. It is never destroyed,
// so a thread that holds it while the process exits, or asks for it later,
// still has a valid object; each call holds the obscurer behind it for its
// own duration, so the exit handler may drop that one at any time.
class DefaultObscurer final : public Obscurer {
 public:
  String ObscureString(const String& text) override {
    return AcquireDefault()->ObscureString(text);
  }
  String UnobscureString(const String& text) override {
    return AcquireDefault()->UnobscureString(text);
  }
  ByteVector ObscureBytes(const ByteVector& bytes) override {
    return AcquireDefault()->ObscureBytes(bytes);
  }
  ByteVector UnobscureBytes(const ByteVector& bytes) override {
    return AcquireDefault()->UnobscureBytes(bytes);
  }
};

// Every field but Handle is guarded by Lock.
struct ObscurerState {
  std::mutex Lock;
  ObscurerValues Values = ObscurerValuesOf(BuiltInConfiguration).value();
  // Made on first use; from then on Values stay as they are.
  std::shared_ptr<Obscurer> Default;
  // Set by the exit handler, which freed the slot and dropped the default;
  // calls after it run on an obscurer of their own over the same values.
  bool Exited = false;
  int32_t Slot = Common::Tls::OUT_OF_INDEXES;
  DefaultObscurer Handle;
};

ObscurerState& State() {
  // Threads may still obscure while the process exits, after every static
  // object has gone: the state is never freed (the default obscurer is).
  static ObscurerState* const state = new ObscurerState;
  return *state;
}

// Lock held.
std::shared_ptr<Obscurer> DefaultOf(ObscurerState& state) {
  if (!state.Default && !state.Exited) {
    state.Default = MakeBlowfishObscurer(state.Values);
  }
  return state.Default ? state.Default : MakeBlowfishObscurer(state.Values);
}

std::shared_ptr<Obscurer> AcquireDefault() {
  ObscurerState& state = State();
  std::lock_guard guard(state.Lock);
  return DefaultOf(state);
}

// Allocates the thread slot when the library is loaded; when it is unloaded
// or the process exits, frees the slot and drops the default obscurer.
class ObscurerLifetime {
 public:
  ObscurerLifetime() {
    ObscurerState& state = State();
    std::lock_guard guard(state.Lock);
    state.Slot = Common::Tls::Alloc();
  }
  ObscurerLifetime(const ObscurerLifetime&) = delete;
  ObscurerLifetime& operator=(const ObscurerLifetime&) = delete;
  ~ObscurerLifetime() {
    ObscurerState& state = State();
    std::shared_ptr<Obscurer> dropped;
    std::lock_guard guard(state.Lock);
    state.Exited = true;
    if (state.Slot != Common::Tls::OUT_OF_INDEXES) {
      Common::Tls::Free(state.Slot);
      state.Slot = Common::Tls::OUT_OF_INDEXES;
    }
    dropped = std::move(state.Default);
  }
};

ObscurerLifetime lifetime;

}  // namespace

ObscurerConfiguration GetObscurerConfiguration() {
  ObscurerState& state = State();
  std::lock_guard guard(state.Lock);
  return ObscurerConfigurationOf(state.Values);
}

bool SetObscurerConfiguration(const ObscurerConfiguration& configuration) {
  const std::optional<ObscurerValues> values = ObscurerValuesOf(configuration);
  if (!values) {
    return false;
  }
  ObscurerState& state = State();
  std::lock_guard guard(state.Lock);
  if (state.Default || state.Exited) {
    return false;
  }
  state.Values = *values;
  return true;
}

std::unique_ptr<Obscurer> CreateBlowfishObscurer() {
  ObscurerState& state = State();
  std::unique_lock guard(state.Lock);
  const ObscurerValues values = state.Values;
  guard.unlock();
  return MakeBlowfishObscurer(values);
}

Obscurer& GetCurrentObscurer() {
  ObscurerState& state = State();
  std::lock_guard guard(state.Lock);
  // Read under the lock: once the exit handler freed the slot, its index may
  // name another slot of the process.
  if (state.Slot != Common::Tls::OUT_OF_INDEXES) {
    if (void* own = Common::Tls::GetValue(state.Slot)) {
      return *static_cast<Obscurer*>(own);
    }
  }
  DefaultOf(state);  // made on first use
  return state.Handle;
}

String ObscureWithCurrentObscurer(const String& text) {
  return GetCurrentObscurer().ObscureString(text);
}

bool SetThreadObscurerForTesting(Obscurer* obscurer) {
  ObscurerState& state = State();
  std::lock_guard guard(state.Lock);
  return state.Slot != Common::Tls::OUT_OF_INDEXES && Common::Tls::SetValue(state.Slot, obscurer);
}

}  // namespace Serialization
