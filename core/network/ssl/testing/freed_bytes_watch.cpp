/*
 * Replaces the global allocation functions so that blocks returned through the sized deletes are
 * searched for a byte pattern before they are freed. A watch publishes its pattern through one
 * atomic pointer, which the deletes read on whatever thread they run, and hits go to a shared
 * counter that a new watch resets.
 */
#include "testing/freed_bytes_watch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace TlsTesting {
namespace {

std::atomic<const std::vector<uint8_t>*> Active{nullptr};
std::atomic<size_t> Hits{0};

// A block counts once however often it holds the pattern, and one shorter than the pattern cannot
// match.
void Inspect(const void* block, size_t size) noexcept {
  const std::vector<uint8_t>* watched = Active.load(std::memory_order_acquire);
  if (watched && !watched->empty() && block &&
      memmem(block, size, watched->data(), watched->size()) != nullptr) {
    Hits.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

FreedBytesWatch::FreedBytesWatch(std::vector<uint8_t> watched) : Watched(std::move(watched)) {
  Hits.store(0);
  Active.store(&Watched, std::memory_order_release);
}

// Runs before Watched is destroyed, so freeing the pattern's own storage is not a hit.
FreedBytesWatch::~FreedBytesWatch() { Active.store(nullptr, std::memory_order_release); }

size_t FreedBytesWatch::Found() const { return Hits.load(); }

}  // namespace TlsTesting

// The replacements pair malloc with free, as the library's own do.
void* operator new(size_t size) {
  // malloc(0) may return null, which would look like exhausted memory.
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    return block;
  }
  throw std::bad_alloc();
}

void* operator new[](size_t size) { return operator new(size); }

void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }

void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

void operator delete(void* block) noexcept { std::free(block); }

void operator delete[](void* block) noexcept { std::free(block); }

void operator delete(void* block, size_t size) noexcept {
  TlsTesting::Inspect(block, size);
  std::free(block);
}

void operator delete[](void* block, size_t size) noexcept {
  TlsTesting::Inspect(block, size);
  std::free(block);
}
