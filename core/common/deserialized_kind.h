#pragma once

// Building the nodes of errors read back from their serialized form.
//
// Block layout behind the fixed head of ErrorNode:
//   u32 position of the name list, then one u32 position per parameter value
//   (in list order); the node's UTF-16 text with its zero unit; the name list
//   (narrow, comma-separated, zero-terminated); then the values, each starting
//   with its type letter: 'N' and 8 bytes of little-endian number (unaligned),
//   'A' and narrow text with a zero byte, 'W' and UTF-16 text with a zero unit.
// A 'W' value is preceded by one padding byte where that is needed to give its
// UTF-16 text an even position, so GetWide hands out an aligned pointer.
// The text field of the head holds the text's position, so the number of
// parameters is the size of the table between the head and the text. A
// lookup by name answers with the first parameter of that name; a walk by
// position (DeserializedValueAt) gives every parameter its own value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "byte_buffer.h"
#include "common/error.h"
#include "common/text.h"

namespace Common::Detail {

// The largest block the builder makes. A node is refused past it: far above
// any real error, and low enough that every position fits in 32 bits.
inline constexpr uint32_t MaxDeserializedNodeSize = 16u << 20;

// The most parameters a node keeps. Far above what any writer of ours
// produces; it keeps the cost of a peer's node bounded in every reader.
inline constexpr size_t MaxDeserializedParameters = 256;

// A parameter's value as a node of DeserializedKind holds it. Each accessor
// answers only for the value's own type (null or 0 otherwise).
struct DeserializedValue {
  char Type = 0;                  // 'N', 'A', 'W', or 0 for no value
  const uint8_t* Data = nullptr;  // the bytes after the type letter

  const char* GetAnsi() const;
  const char16_t* GetWide() const;
  uint64_t GetNumber() const;
};

// Reading a node of DeserializedKind by position, for walks over all of its
// parameters: their count, the comma-separated name list (as many names as
// parameters) and the value of the parameter at index, in list order.
size_t DeserializedParameterCount(const ErrorNode* node);
const char* DeserializedNameList(const ErrorNode* node);
DeserializedValue DeserializedValueAt(const ErrorNode* node, size_t index);

// Builds one node at a time; may be reused for the next node after Finish or
// a refusal. Every call that returns false refuses the node being built: the
// caller starts again with Start or gives up.
class DeserializedNodeBuilder {
 public:
  // Starts a node: code and location id, the UTF-8 text, and the names of the
  // parameterCount parameters that will follow, already joined by commas
  // (none empty, none holding a comma). False when the text is not valid
  // UTF-8, when there are more than MaxDeserializedParameters parameters or
  // when the node would be too large.
  bool Start(uint32_t code, uint64_t locationId, std::string_view utf8Text,
             std::string_view nameList, size_t parameterCount);

  // The values, in the order of the name list. False when the node would be
  // too large, when a 'W' value is not valid UTF-8, or when more values come
  // than Start announced.
  bool AddNumber(uint64_t value);
  bool AddAnsi(std::string_view text);
  bool AddWide(std::string_view utf8Text);

  // The location of the node. File and function are zero-terminated texts
  // that must stay valid until Finish, which interns them.
  void SetFile(const char* file) { File = file; }
  void SetFunction(const char* function) { Function = function; }
  void SetLine(uint32_t line) { Line = line; }

  // The finished node with count 1 and no reason; every announced value must
  // have been added (else null). File and function become the process-wide
  // interned copies, or null where interning refuses the name. Throws
  // std::bad_alloc when the block cannot be allocated.
  ErrorNode* Finish();

 private:
  bool Fits(size_t more) const;
  // Appends padding zero bytes, then the type letter, the data and
  // terminatorSize zero bytes, and enters the value's position in the table.
  bool AddValue(char type, const void* data, size_t size, size_t terminatorSize,
                size_t padding = 0);

  DynamicBuffer Block;
  String Converted;  // scratch for UTF-8 to UTF-16 conversions
  uint32_t Code = 0;
  uint64_t LocationId = 0;
  size_t ParameterCount = 0;
  size_t ValuesAdded = 0;
  const char* File = nullptr;
  const char* Function = nullptr;
  uint32_t Line = 0;
};

}  // namespace Common::Detail
