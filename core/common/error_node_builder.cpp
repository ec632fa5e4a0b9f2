// Building nodes with fields, and the lookups of kinds with named parameters.
#include "common/error_node_builder.h"

#include <cstring>
#include <limits>

#include "common/catalog.h"
#include "current_catalog.h"

namespace Common {

namespace {

// Every parameter takes one slot of this size right after the head, whatever its type, so slot i
// starts at sizeof(ErrorNode) + i * 8.
constexpr size_t SlotSize = sizeof(uint64_t);
static_assert(sizeof(uintptr_t) <= SlotSize, "a slot holds an address");

// Catalog texts outlive every node, so they are referenced; anything else is
// copied with its terminator.
template <typename Unit>
bool IsReferenced(const Unit* text) {
  // Null counts as referenced: the field then has value 0 and no bytes to copy, and reads back as
  // no text.
  return !text || Detail::IsInCurrentCatalog(text);
}

}  // namespace

NodeField NodeField::Narrow(const char* text) noexcept {
  if (IsReferenced(text)) {
    return NodeField(reinterpret_cast<uintptr_t>(text), nullptr, 0, false);
  }
  // Only the pointer is kept here, so the text must live until BuildNode has copied it. An empty
  // string still has one byte, its terminator, and so stays distinct from null.
  return NodeField(0, text, std::strlen(text) + 1, false);
}

NodeField NodeField::Wide(const char16_t* text) noexcept {
  if (IsReferenced(text)) {
    return NodeField(reinterpret_cast<uintptr_t>(text), nullptr, 0, true);
  }
  return NodeField(0, text, (std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t),
                   true);
}

NodeField NodeField::Number(uint64_t value) noexcept { return NodeField(value, nullptr, 0, false); }

// Returns a node with one reference that the caller owns. On failure that is a reference to the
// shared out-of-memory node, whose code replaces the one passed in.
ErrorNode* BuildNode(uint32_t code, const ErrorNodeKind* kind, const ErrorLocation& location,
                     const NodeField& text, std::span<const NodeField> fields) noexcept {
  const uint64_t fixedSize = sizeof(ErrorNode) + static_cast<uint64_t>(fields.size()) * SlotSize;
  uint64_t size = fixedSize + text.Bytes;
  for (const NodeField& field : fields) {
    size += field.Bytes;
  }
  // The sum is kept in 64 bits because BlockSize has only 32; a larger total is handled like a
  // failed allocation.
  ErrorNode* node = size <= std::numeric_limits<uint32_t>::max()
                        ? AllocateNodeBlock(static_cast<uint32_t>(size))
                        : nullptr;
  if (!node) {
    return SharedOutOfMemoryNode();
  }
  FillNodeHead(node, code, kind, location, static_cast<uint32_t>(size));

  // The head and the slots are a multiple of 8 bytes and every UTF-16 text
  // has an even size, so placing those first keeps each of them aligned.
  char* block = reinterpret_cast<char*>(node);
  size_t position = fixedSize;
  // Yields what the node stores for a field: the value itself when nothing is copied, otherwise
  // the offset of the copy. Such an offset is never 0 and lies below BlockSize, as Resolve
  // requires.
  auto place = [&](const NodeField& field) -> uint64_t {
    if (field.Bytes == 0) {
      return field.Value;
    }
    std::memcpy(block + position, field.Copied, field.Bytes);
    const uint64_t placed = position;
    position += field.Bytes;
    return placed;
  };
  auto placeSlot = [&](size_t index) {
    const uint64_t value = place(fields[index]);
    std::memcpy(block + sizeof(ErrorNode) + index * SlotSize, &value, SlotSize);
  };
  for (bool wide : {true, false}) {
    if (text.IsWide == wide) {
      node->Text = static_cast<uintptr_t>(place(text));
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].IsWide == wide) {
        placeSlot(i);
      }
    }
  }
  return node;
}

// The node does not record how many slots it has, so the index must come from the kind's own
// table. A text slot still needs Resolve.
uint64_t ReadNodeField(const ErrorNode* node, size_t index) {
  uint64_t value;
  std::memcpy(&value, reinterpret_cast<const char*>(node) + sizeof(ErrorNode) + index * SlotSize,
              SlotSize);
  return value;
}

namespace Detail {

// Name and type must both match, so asking for a number under a text's name gives -1.
ptrdiff_t FindParam(std::span<const ErrorParam> params, const char* name, ErrorParamType type) {
  if (!name) {
    return -1;
  }
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i].Type == type && std::strcmp(params[i].Name, name) == 0) {
      return static_cast<ptrdiff_t>(i);
    }
  }
  return -1;
}

std::string JoinParamNames(std::span<const ErrorParam> params) {
  std::string names;
  for (const ErrorParam& param : params) {
    names += param.Name;
    names += ',';
  }
  names += StockKind::GetParamNames(nullptr);
  return names;
}

}  // namespace Detail

}  // namespace Common
