#pragma once

// The toolkit for writing node kinds: how the runtime and every later
// subsystem (files, registry, sockets, serialization) add errors of their own.
//
// A kind with named parameters is a table of them and a few lines:
//
//   constexpr Common::ErrorParam OpenErrorParams[] = {
//       {"path", Common::ErrorParamType::Wide},
//       {"flags", Common::ErrorParamType::Number},
//   };
//   using OpenError = Common::NamedParamKind<OpenErrorParams>;
//
//   return OpenError::Build(code, TALVERN_LOCATION, GetMessage(Msg::CannotOpen),
//                           path.c_str(), flags);
//
// Such a node has a UTF-16 text, answers each parameter of its table in the
// lookup of the parameter's type only (a number in GetNumber, a text in
// GetAnsi or GetWide), answers "$module" like every stock kind, and names its
// parameters in table order followed by "$module". A kind that needs more
// writes its own operations over the block functions below, falling back to
// the stock operations of error.h for everything it does not override.
//
// Everything here may be used on any thread; building a node never throws.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "common/error.h"

namespace Common {

// ---- Blocks ----

// Allocates a node block of size bytes (at least sizeof(ErrorNode)), aligned
// for any fundamental type; null when out of memory or when a test asked
// allocations to fail. The stock Destroy frees it with FreeNodeBlock.
ErrorNode* AllocateNodeBlock(uint32_t size) noexcept;
void FreeNodeBlock(ErrorNode* node) noexcept;

// Fills the fixed fields of a fresh block with count 1 (the reference of the
// handle being built), no reason and no text.
void FillNodeHead(ErrorNode* node, uint32_t code, const ErrorNodeKind* kind,
                  const ErrorLocation& location, uint32_t blockSize);

// The shared out-of-memory node with one more reference, for a builder whose
// block could not be allocated; the handle that adopts it owns the reference.
ErrorNode* SharedOutOfMemoryNode();

// ---- Nodes with fields ----

// One value for a node being built: a text, copied into the block unless it
// lies inside the loaded catalog (which is never freed), or a number.
class NodeField {
 public:
  // Null gives a field that resolves to null.
  static NodeField Narrow(const char* text) noexcept;
  static NodeField Wide(const char16_t* text) noexcept;
  static NodeField Number(uint64_t value) noexcept;

 private:
  friend ErrorNode* BuildNode(uint32_t code, const ErrorNodeKind* kind,
                              const ErrorLocation& location, const NodeField& text,
                              std::span<const NodeField> fields) noexcept;

  NodeField(uint64_t value, const void* copied, size_t bytes, bool wide) noexcept
      : Value(value), Copied(copied), Bytes(bytes), IsWide(wide) {}

  uint64_t Value;      // the number, or the address of a referenced text
  const void* Copied;  // the text to copy with its terminator, when Bytes is not 0
  size_t Bytes;
  bool IsWide;
};

// A node of kind: the fixed head with text in its text field (narrow or wide,
// as the kind's GetText reads it), then one 8-byte slot per field, then the
// copied texts, the UTF-16 ones first so that each stays aligned. Nothing in
// the block points into it, so the stock Clone copies it. Falls back to the
// shared out-of-memory node when the block cannot be allocated.
ErrorNode* BuildNode(uint32_t code, const ErrorNodeKind* kind, const ErrorLocation& location,
                     const NodeField& text, std::span<const NodeField> fields = {}) noexcept;

// Slot index of a node made by BuildNode: a number as given, or the
// pointer-or-position value of a text, for ErrorNode::Resolve.
uint64_t ReadNodeField(const ErrorNode* node, size_t index);

// ---- Kinds with named parameters ----

enum class ErrorParamType : uint8_t { Narrow, Wide, Number };

// One named parameter of a kind; its value is field i of the node for the
// i-th entry of the kind's table.
struct ErrorParam {
  const char* Name;
  ErrorParamType Type;
};

namespace Detail {
// The index of the parameter called name whose type is type, or -1.
ptrdiff_t FindParam(std::span<const ErrorParam> params, const char* name, ErrorParamType type);
// The names joined by commas, then "$module".
std::string JoinParamNames(std::span<const ErrorParam> params);
}  // namespace Detail

// The kind of the parameter table Params, a constexpr array of ErrorParam.
template <const auto& Params>
class NamedParamKind {
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(Params[0])>, ErrorParam>,
                "the parameters of a kind are a constexpr array of ErrorParam");
  static constexpr size_t ParamCount = std::size(Params);

  static const void* TextAt(const ErrorNode* node, ptrdiff_t index) {
    return node->Resolve(static_cast<uintptr_t>(ReadNodeField(node, static_cast<size_t>(index))));
  }
  static uint64_t GetNumber(const ErrorNode* node, const char* name) {
    const ptrdiff_t index = Detail::FindParam(Params, name, ErrorParamType::Number);
    return index < 0 ? 0 : ReadNodeField(node, static_cast<size_t>(index));
  }
  static const char* GetAnsi(const ErrorNode* node, const char* name) {
    const ptrdiff_t index = Detail::FindParam(Params, name, ErrorParamType::Narrow);
    return index < 0 ? StockKind::GetAnsi(node, name)
                     : static_cast<const char*>(TextAt(node, index));
  }
  static const char16_t* GetWide(const ErrorNode* node, const char* name) {
    const ptrdiff_t index = Detail::FindParam(Params, name, ErrorParamType::Wide);
    return index < 0 ? nullptr : static_cast<const char16_t*>(TextAt(node, index));
  }
  static std::string GetParamNames(const ErrorNode*) { return Detail::JoinParamNames(Params); }

  template <ErrorParamType Type, typename Value>
  static NodeField FieldOf(const Value& value) {
    if constexpr (Type == ErrorParamType::Narrow) {
      static_assert(std::is_convertible_v<const Value&, const char*>,
                    "a narrow parameter takes a const char*");
      return NodeField::Narrow(value);
    } else if constexpr (Type == ErrorParamType::Wide) {
      static_assert(std::is_convertible_v<const Value&, const char16_t*>,
                    "a wide parameter takes a const char16_t*");
      return NodeField::Wide(value);
    } else {
      static_assert(std::is_integral_v<Value> && !std::is_same_v<Value, bool>,
                    "a number parameter takes an integer");
      return NodeField::Number(static_cast<uint64_t>(value));
    }
  }

  template <size_t... Index, typename... Values>
  static Error BuildWith(std::index_sequence<Index...>, uint32_t code,
                         const ErrorLocation& location, const char16_t* text,
                         const Values&... values) noexcept {
    const std::array<NodeField, ParamCount> fields = {FieldOf<Params[Index].Type>(values)...};
    return Error::Adopt(BuildNode(code, &Kind, location, NodeField::Wide(text), fields));
  }

 public:
  static constexpr ErrorNodeKind Kind = {
      StockKind::Destroy, StockKind::Clone, StockKind::GetText, GetNumber, GetAnsi, GetWide,
      GetParamNames,
  };

  // A node of this kind with the given UTF-16 text and one value per
  // parameter, in table order; the out-of-memory error when no block can be
  // allocated. Code 0 gives the empty error, as for every constructor.
  template <typename... Values>
  static Error Build(uint32_t code, const ErrorLocation& location, const char16_t* text,
                     const Values&... values) noexcept {
    static_assert(sizeof...(Values) == ParamCount, "one value per parameter of the table");
    if (code == 0) {
      return Error();
    }
    return BuildWith(std::index_sequence_for<Values...>{}, code, location, text, values...);
  }
};

}  // namespace Common
