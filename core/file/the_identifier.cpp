// Directory-entry identifiers over one shared block of names.
#include "file/the_identifier.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

// One allocation: this head, then the UTF-16 name with its terminating zero
// unit, then the native bytes. Nothing changes after construction but the
// count.
struct the_identifier::Block {
  std::atomic<uint64_t> RefCount;
  // Into this block, just after the name's terminator; null when none.
  const char* NativeName;

  const char16_t* Name() const { return reinterpret_cast<const char16_t*>(this + 1); }
};

the_identifier::Block& the_identifier::EmptyBlock() {
  // The process holds one reference of its own, so the count never reaches
  // zero and the block is never freed.
  struct Storage {
    Block Head;
    char16_t Terminator;
  };
  static_assert(offsetof(Storage, Terminator) == sizeof(Block));
  static constinit Storage empty{{{1}, nullptr}, u'\0'};
  return empty.Head;
}

the_identifier::the_identifier(const char16_t* name, const char* native, size_t count) {
  const std::u16string_view units = name == nullptr ? std::u16string_view() : name;
  if (units.empty() && count == 0) {
    Shared = &EmptyBlock();
    Shared->RefCount.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const size_t nameBytes = (units.size() + 1) * sizeof(char16_t);
  void* storage = ::operator new(sizeof(Block) + nameBytes + count);
  auto* name16 = reinterpret_cast<char16_t*>(static_cast<std::byte*>(storage) + sizeof(Block));
  if (!units.empty()) {
    std::memcpy(name16, units.data(), units.size() * sizeof(char16_t));
  }
  name16[units.size()] = u'\0';
  char* nativeCopy = reinterpret_cast<char*>(name16 + units.size() + 1);
  if (count > 0) {
    std::memcpy(nativeCopy, native, count);
  }
  Shared = new (storage) Block{{1}, count > 0 ? nativeCopy : nullptr};
}

the_identifier::the_identifier(const the_identifier& other) noexcept
    : file_identifier(), Shared(other.Shared) {
  Shared->RefCount.fetch_add(1, std::memory_order_relaxed);
}

the_identifier::~the_identifier() {
  if (Shared->RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Shared->~Block();
    ::operator delete(Shared);
  }
}

file_identifier* the_identifier::Clone() const { return new (std::nothrow) the_identifier(*this); }

const char16_t* the_identifier::GetName() const { return Shared->Name(); }

const char* the_identifier::GetNativeName() const { return Shared->NativeName; }
