// The resource library: resource files per module and language, and the
// language event subscriptions.
#include "resource_api.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "resource_api_testing.h"

// OpenModule sets the root once and nothing here changes it later. It needs no lock of its own; a
// handle just has to outlive the LoadFile calls that use it.
struct ResourceApi::ModuleHandle {
  std::string DefaultRoot;  // the "resources" folder beside the module
};

namespace {

// Lock guards the other fields. Functions copy what they need while they hold it, so file reads
// and handler calls run after it is released.
struct State {
  std::mutex Lock;
  std::string RootOverride;  // empty: each module's default root
  std::string Language;      // empty: none
  std::vector<ResourceApi::LanguageHandler> Handlers;
  // Each refused SubscribeLanguageEvents call takes one off; a null handler returns before the
  // count is touched.
  uint32_t SubscriptionsToFail = 0;
};

// Handles given out and not yet closed, for the tests; read at exit too.
constinit std::atomic<size_t> OpenModules{0};

// Never destroyed, so handlers and modules may still be used from exit
// handlers and static destructors of other libraries.
State& GetState() {
  // The language runs this initializer once even when threads race to it, so they all share one
  // State.
  static State* state = new State;
  return *state;
}

// Native bytes of a UTF-16 path as the module path functions spell it.
std::string NativePath(const char16_t* path) {
  std::string out;
  for (const char16_t* unit = path; *unit != 0; ++unit) {
    char32_t value = *unit;
    if (value < 0x80) {
      out.push_back(static_cast<char>(value));
    } else if (value >= 0xF880 && value <= 0xF8FF) {
      // 0xF8E9 - 0xF800 gives the byte 0xE9. This range must be tested before the last branch,
      // which would turn the unit into three bytes.
      out.push_back(static_cast<char>(value - 0xF800));
    } else if (value < 0x800) {
      // Two bytes carry 11 bits: 0x00E9 becomes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (value >> 6)));
      out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
      // Three bytes carry 16 bits: 0x20AC becomes 0xE2 0x82 0xAC.
      out.push_back(static_cast<char>(0xE0 | (value >> 12)));
      out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
  }
  return out;
}

// Returns null on failure and sets size only on success. An empty file gives a non-null array of
// length 0, which tells it apart from a failure.
std::unique_ptr<uint8_t[]> ReadWholeFile(const std::string& path, uint32_t& size) {
  // Opening at the end lets tellg report the length; the seekg below must go back to the start
  // before reading.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) {
    return nullptr;
  }
  std::streamoff length = file.tellg();
  // tellg answers -1 on failure, and the upper limit keeps the later cast to uint32_t exact.
  if (length < 0 || static_cast<uint64_t>(length) > std::numeric_limits<uint32_t>::max()) {
    return nullptr;
  }
  auto data = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(length));
  file.seekg(0);
  // Reading fewer than length bytes sets the fail state, so a file that shrank after it was
  // measured gives null, not partial data.
  if (!file.read(reinterpret_cast<char*>(data.get()), length)) {
    return nullptr;
  }
  size = static_cast<uint32_t>(length);
  return data;
}

void CallHandlers(const std::vector<ResourceApi::LanguageHandler>& handlers) {
  for (ResourceApi::LanguageHandler handler : handlers) {
    handler();
  }
}

}  // namespace

ResourceApi::ModuleHandle* ResourceApi::OpenModule(const char16_t* path) {
  if (path == nullptr || *path == 0) {
    return nullptr;
  }
  try {
    std::string native = NativePath(path);
    // "/x/a.so" gives "/x/resources", "/a.so" gives "/resources", and "a.so", with no slash, gives
    // "./resources".
    size_t slash = native.rfind('/');
    std::string folder = slash == std::string::npos ? "." : native.substr(0, slash);
    auto* module = new ModuleHandle{folder + "/resources"};
    // Counted only after the allocation succeeded. Relaxed order is enough because the counter
    // publishes no other data.
    OpenModules.fetch_add(1, std::memory_order_relaxed);
    return module;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

uint8_t* ResourceApi::LoadFile(ModuleHandle* module, const char* fileName, void* /*reserved*/,
                               uint32_t* size) {
  if (module == nullptr || fileName == nullptr || size == nullptr) {
    return nullptr;
  }
  try {
    std::string root;
    std::string language;
    {
      State& state = GetState();
      std::lock_guard lock(state.Lock);
      // The override is looked up at each load, so it also reaches handles opened earlier. Root
      // and language are copied under one lock and so belong together.
      root = state.RootOverride.empty() ? module->DefaultRoot : state.RootOverride;
      language = state.Language;
    }
    if (language.empty()) {
      return nullptr;
    }
    uint32_t loadedSize = 0;
    std::unique_ptr<uint8_t[]> data =
        ReadWholeFile(root + "/" + language + "/" + fileName, loadedSize);
    if (!data) {
      return nullptr;
    }
    *size = loadedSize;
    // The caller now owns the array. *size is written only on this path, which keeps it untouched
    // on failure.
    return data.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void ResourceApi::CloseModule(ModuleHandle* module) {
  if (module != nullptr) {
    OpenModules.fetch_sub(1, std::memory_order_relaxed);
    delete module;
  }
}

void ResourceApi::SubscribeLanguageEvents(LanguageHandler handler) {
  if (handler == nullptr) {
    return;
  }
  try {
    State& state = GetState();
    // The lock ends with the try block, so the handler below runs unlocked and its own exceptions
    // do not reach this catch.
    std::lock_guard lock(state.Lock);
    if (state.SubscriptionsToFail > 0) {
      --state.SubscriptionsToFail;
      return;
    }
    state.Handlers.push_back(handler);
  } catch (const std::bad_alloc&) {
    return;  // not registered, so not called either
  }
  handler();
}

void ResourceApi::UnsubscribeLanguageEvents(LanguageHandler handler) {
  State& state = GetState();
  std::lock_guard lock(state.Lock);
  // Only the first match goes; a handler registered twice is still called once per change.
  auto found = std::find(state.Handlers.begin(), state.Handlers.end(), handler);
  if (found != state.Handlers.end()) {
    state.Handlers.erase(found);
  }
}

void ResourceApi::SetResourceRoot(const char* root) {
  State& state = GetState();
  std::lock_guard lock(state.Lock);
  state.RootOverride = root ? root : "";
}

void ResourceApi::SetLanguage(const char* language) {
  std::vector<LanguageHandler> handlers;
  {
    State& state = GetState();
    std::lock_guard lock(state.Lock);
    state.Language = language ? language : "";
    // A copy, so that handlers run without the lock and may subscribe,
    // unsubscribe or load files themselves.
    handlers = state.Handlers;
  }
  // The loop walks the copy: a handler removed meanwhile is still called this round, and one added
  // meanwhile waits for the next change.
  CallHandlers(handlers);
}

void ResourceApi::Testing::FailSubscriptions(uint32_t count) {
  State& state = GetState();
  std::lock_guard lock(state.Lock);
  // Replaces what is left of an earlier count instead of adding to it.
  state.SubscriptionsToFail = count;
}

size_t ResourceApi::Testing::OpenModuleCount() {
  return OpenModules.load(std::memory_order_relaxed);
}

std::vector<ResourceApi::LanguageHandler> ResourceApi::Testing::RegisteredHandlers() {
  State& state = GetState();
  std::lock_guard lock(state.Lock);
  return state.Handlers;
}
