// Node blocks, the stock kind operations and the out-of-memory node.
#include <atomic>
#include <cstring>
#include <new>

#include "alloc_failure.h"
#include "common/error.h"
#include "common/error_node_builder.h"
#include "error_kinds.h"

#ifndef TALVERN_BUILD_NUMBER
#define TALVERN_BUILD_NUMBER "1"
#endif

namespace Common {

namespace {

constexpr char ModuleName[] = "$module";

// The out-of-memory node starts with one reference of its own, so releasing
// the handles that share it never brings it to 0.
ErrorNode OutOfMemoryNode = {
    1, OutOfMemoryErrorCode, nullptr, &Detail::CodeOnlyKind, 0, nullptr, nullptr,
    0, sizeof(ErrorNode),    0,
};

}  // namespace

ErrorNode* AllocateNodeBlock(uint32_t size) noexcept {
  if (size < sizeof(ErrorNode) || Detail::InjectedAllocationFailure()) {
    return nullptr;
  }
  // Global operator new[] gives storage aligned for any fundamental type, so
  // the head and the UTF-16 text after it are suitably aligned.
  void* block = ::operator new[](size, std::nothrow);
  return static_cast<ErrorNode*>(block);
}

void FreeNodeBlock(ErrorNode* node) noexcept { ::operator delete[](static_cast<void*>(node)); }

ErrorNode* ErrorNode::GetOutOfMemoryNode() { return &OutOfMemoryNode; }

void ErrorNode::AddRef() {
  std::atomic_ref<uint64_t>(RefCount).fetch_add(1, std::memory_order_relaxed);
}

void ErrorNode::ReleaseChain(ErrorNode* node) {
  // Iterative, so a long chain cannot exhaust the stack. Being noexcept, an
  // exception from a kind's Destroy ends the process.
  [](ErrorNode* current) noexcept {
    while (current) {
      if (std::atomic_ref<uint64_t>(current->RefCount).fetch_sub(1, std::memory_order_acq_rel) !=
          1) {
        return;
      }
      ErrorNode* reason = current->Reason;
      current->Kind->Destroy(current);
      current = reason;
    }
  }(node);
}

const void* ErrorNode::Resolve(uintptr_t field) const {
  if (field == 0) {
    return nullptr;
  }
  if (field < BlockSize) {
    return reinterpret_cast<const char*>(this) + field;
  }
  return reinterpret_cast<const void*>(field);
}

void FillNodeHead(ErrorNode* node, uint32_t code, const ErrorNodeKind* kind,
                  const ErrorLocation& location, uint32_t blockSize) {
  node->RefCount = 1;
  node->Code = code;
  node->Reason = nullptr;
  node->Kind = kind;
  node->LocationId = location.Id;
  node->File = location.File;
  node->Function = location.Function;
  node->Line = location.Line;
  node->BlockSize = blockSize;
  node->Text = 0;
}

ErrorNode* SharedOutOfMemoryNode() {
  OutOfMemoryNode.AddRef();
  return &OutOfMemoryNode;
}

namespace StockKind {

void Destroy(ErrorNode* node) { FreeNodeBlock(node); }

ErrorNode* Clone(const ErrorNode* node) {
  ErrorNode* copy = AllocateNodeBlock(node->BlockSize);
  if (!copy) {
    return nullptr;
  }
  std::memcpy(static_cast<void*>(copy), node, node->BlockSize);
  copy->RefCount = 1;
  copy->Reason = nullptr;
  return copy;
}

void GetText(const ErrorNode* node, String& text) {
  auto* units = static_cast<const char16_t*>(node->Resolve(node->Text));
  if (units) {
    text.assign(units);
  } else {
    text.clear();
  }
}

uint64_t GetNumber(const ErrorNode*, const char*) { return 0; }

const char16_t* GetWide(const ErrorNode*, const char*) { return nullptr; }

const char* GetAnsi(const ErrorNode*, const char* name) {
  return name && std::strcmp(name, ModuleName) == 0 ? ModuleIdentity() : nullptr;
}

std::string GetParamNames(const ErrorNode*) { return ModuleName; }

const char* ModuleIdentity() { return "talvern_vemo64_" TALVERN_BUILD_NUMBER; }

}  // namespace StockKind

}  // namespace Common
