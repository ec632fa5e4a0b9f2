// The process-wide message catalog: the current blob, the translated blobs
// loaded so far, the language subscription and the resource module.
#include "common/catalog.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "catalog_blob.h"
#include "common/cancellation_disabled.h"
#include "common/errno_keeper.h"
#include "common/module_path.h"
#include "current_catalog.h"
#include "resource_api.h"

namespace {

using Common::Detail::BuiltinCatalogBlob;

constexpr char CatalogFileName[] = "talvern.msg";

// Readers take the current blob without a lock; a blob, once current, is
// never freed, so texts handed out earlier stay readable.
constinit std::atomic<const uint8_t*> CurrentCatalog{BuiltinCatalogBlob};
// Set once a language notification has been handled.
constinit std::atomic<bool> Subscribed{false};
// Set while one call subscribes, and for good once it succeeded; meanwhile
// other callers read whatever catalog is current, the built-in one until the
// first notification arrives.
constinit std::atomic<bool> SubscriptionStarted{false};
// Serialises reloads (the resource library may notify on several threads at
// once) and the closing of the module at exit against them.
constinit std::mutex ReloadLock;
constinit std::atomic<ResourceApi::ModuleHandle*> ResourceModule{nullptr};
constinit std::atomic<bool> ModuleCloseRegistered{false};
// Set, with ReloadLock held, when exit has closed the module. A notification
// may still arrive afterwards (one that started before the unsubscription);
// it changes nothing, so nothing opens the module again with no one to close it.
constinit bool ClosedAtExit = false;

// Every accepted translated blob, in load order. Never destroyed, not even at
// exit: errors that static destructors or late threads still hold may point
// into any of them. Changed only with ReloadLock held.
std::vector<std::unique_ptr<uint8_t[]>>& LoadedCatalogs() {
  static auto* catalogs = new std::vector<std::unique_ptr<uint8_t[]>>;
  return *catalogs;
}

struct ModuleCloser {
  void operator()(ResourceApi::ModuleHandle* module) const { ResourceApi::CloseModule(module); }
};
using OwnedModule = std::unique_ptr<ResourceApi::ModuleHandle, ModuleCloser>;

// A language handler that started before the unsubscription may still be
// loading through the module; ReloadLock makes the close wait for it.
void CloseResourceModuleAtExit() {
  std::lock_guard lock(ReloadLock);
  ClosedAtExit = true;
  OwnedModule module(ResourceModule.exchange(nullptr, std::memory_order_acq_rel));
}

// The handle of this library's resources, opened on first need; null when the
// resource library does not know this module. Called with ReloadLock held.
ResourceApi::ModuleHandle* GetResourceModule() {
  if (ResourceApi::ModuleHandle* stored = ResourceModule.load(std::memory_order_acquire)) {
    return stored;
  }
  // Lets the resource library set itself up for the process; the call opens
  // no module of ours, so whatever it returns is not kept.
  OwnedModule notKept(ResourceApi::OpenModule(nullptr));
  if (ResourceApi::ModuleHandle* stored = ResourceModule.load(std::memory_order_acquire)) {
    return stored;
  }
  OwnedModule opened;
  try {
    opened.reset(ResourceApi::OpenModule(GetModuleFilePathW().c_str()));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!opened) {
    return nullptr;
  }
  ResourceApi::ModuleHandle* expected = nullptr;
  if (!ResourceModule.compare_exchange_strong(expected, opened.get(), std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
    return expected;  // another thread stored one first; ours closes here
  }
  if (!ModuleCloseRegistered.exchange(true, std::memory_order_acq_rel)) {
    std::atexit(&CloseResourceModuleAtExit);
  }
  return opened.release();
}

// The translated catalog of the current language when the resources hold an
// acceptable one, else the built-in blob. Called with ReloadLock held.
const uint8_t* LoadCatalogOfCurrentLanguage() {
  uint32_t size = 0;
  std::unique_ptr<uint8_t[]> blob(
      ResourceApi::LoadFile(GetResourceModule(), CatalogFileName, nullptr, &size));
  if (!blob || !Common::Detail::IsAcceptableCatalog(blob.get(), size)) {
    return BuiltinCatalogBlob;
  }
  try {
    auto& catalogs = LoadedCatalogs();
    catalogs.reserve(catalogs.size() + 1);
    catalogs.push_back(std::move(blob));
    return catalogs.back().get();
  } catch (const std::bad_alloc&) {
    return BuiltinCatalogBlob;
  }
}

// Also called on the thread of a first lookup, which texts are looked up
// from noexcept code: loading reads files, so a pending stop of that thread
// waits until the catalog is in place.
void OnLanguageChanged() noexcept {
  const Common::Detail::CancellationDisabled uncancellable;
  {
    std::lock_guard lock(ReloadLock);
    if (!ClosedAtExit) {
      CurrentCatalog.store(LoadCatalogOfCurrentLanguage(), std::memory_order_release);
    }
  }
  Subscribed.store(true, std::memory_order_release);
}

void UnsubscribeAtExit() { ResourceApi::UnsubscribeLanguageEvents(&OnLanguageChanged); }

// Subscribes once per process. The resource library calls the handler for the
// current language before SubscribeLanguageEvents returns, and neither
// registers nor calls it when memory runs out: then a later call tries again.
void SubscribeOnce() {
  if (SubscriptionStarted.load(std::memory_order_acquire) ||
      SubscriptionStarted.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  ResourceApi::SubscribeLanguageEvents(&OnLanguageChanged);
  if (!Subscribed.load(std::memory_order_acquire)) {
    SubscriptionStarted.store(false, std::memory_order_release);
    return;
  }
  std::atexit(&UnsubscribeAtExit);
}

}  // namespace

const char16_t* GetMessage(uint32_t messageId) {
  if (!Subscribed.load(std::memory_order_acquire)) {
    // Callers may look texts up between a failing system call and the code
    // that reads errno.
    Common::ErrnoKeeper keepErrno;
    SubscribeOnce();
  }
  // Ids are generated constants; one past the table would read texts as entries.
  if (messageId >= Common::MessageCount) {
    return nullptr;
  }
  const uint8_t* catalog = CurrentCatalog.load(std::memory_order_acquire);
  if (catalog == nullptr) {
    return nullptr;
  }
  return Common::Detail::CatalogText(catalog, messageId);
}

bool Common::Detail::IsInCurrentCatalog(const void* p) {
  const uint8_t* catalog = CurrentCatalog.load(std::memory_order_acquire);
  if (catalog == nullptr || p == nullptr) {
    return false;
  }
  auto address = reinterpret_cast<uintptr_t>(p);
  auto begin = reinterpret_cast<uintptr_t>(catalog);
  return address >= begin && address - begin < ReadCatalogU32(catalog);
}

const uint8_t* Common::Detail::BuiltinCatalog() { return BuiltinCatalogBlob; }
