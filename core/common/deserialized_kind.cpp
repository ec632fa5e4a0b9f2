// The node kind of errors read back from their serialized form: its block
// builder and its lookups. The layout is described in deserialized_kind.h.
#include "common/utf_conversion.h"
#include "deserialized_kind.h"

#include <cstring>
#include <new>

#include "error_kinds.h"

namespace Common::Detail {

namespace {

constexpr size_t HeadSize = sizeof(ErrorNode);
constexpr size_t PositionSize = sizeof(uint32_t);

const uint8_t* BytesOf(const ErrorNode* node) { return reinterpret_cast<const uint8_t*>(node); }

uint32_t TableEntry(const ErrorNode* node, size_t index) {
  uint32_t position;
  std::memcpy(&position, BytesOf(node) + HeadSize + index * PositionSize, sizeof position);
  return position;
}

// The index of the first parameter called name, or count when there is none.
size_t FindParameter(const ErrorNode* node, const char* name) {
  const size_t count = DeserializedParameterCount(node);
  if (!name) {
    return count;
  }
  const size_t nameLength = std::strlen(name);
  const char* current = DeserializedNameList(node);
  for (size_t index = 0; index < count; ++index) {
    const char* end = current;
    while (*end != ',' && *end != '\0') {
      ++end;
    }
    if (static_cast<size_t>(end - current) == nameLength &&
        std::memcmp(current, name, nameLength) == 0) {
      return index;
    }
    if (*end == '\0') {
      break;
    }
    current = end + 1;
  }
  return count;
}

DeserializedValue ValueOf(const ErrorNode* node, const char* name) {
  const size_t index = FindParameter(node, name);
  return index < DeserializedParameterCount(node) ? DeserializedValueAt(node, index)
                                                  : DeserializedValue{};
}

uint64_t GetNumber(const ErrorNode* node, const char* name) {
  return ValueOf(node, name).GetNumber();
}

const char* GetAnsi(const ErrorNode* node, const char* name) {
  return ValueOf(node, name).GetAnsi();
}

const char16_t* GetWide(const ErrorNode* node, const char* name) {
  return ValueOf(node, name).GetWide();
}

std::string GetParamNames(const ErrorNode* node) { return DeserializedNameList(node); }

}  // namespace

const ErrorNodeKind DeserializedKind = {
    StockKind::Destroy, StockKind::Clone, StockKind::GetText, GetNumber, GetAnsi, GetWide,
    GetParamNames,
};

const char* DeserializedValue::GetAnsi() const {
  return Type == 'A' ? reinterpret_cast<const char*>(Data) : nullptr;
}

const char16_t* DeserializedValue::GetWide() const {
  // The builder places every 'W' text at an even position of the block.
  return Type == 'W' ? reinterpret_cast<const char16_t*>(Data) : nullptr;
}

uint64_t DeserializedValue::GetNumber() const {
  uint64_t number = 0;
  for (int i = 7; Type == 'N' && i >= 0; --i) {
    number = number << 8 | Data[i];
  }
  return number;
}

// The table holds the name list's position and one position per parameter,
// and ends where the text begins.
size_t DeserializedParameterCount(const ErrorNode* node) {
  return (node->Text - HeadSize) / PositionSize - 1;
}

const char* DeserializedNameList(const ErrorNode* node) {
  return reinterpret_cast<const char*>(BytesOf(node) + TableEntry(node, 0));
}

DeserializedValue DeserializedValueAt(const ErrorNode* node, size_t index) {
  const uint32_t position = TableEntry(node, index + 1);
  if (position >= node->BlockSize) {
    return {};
  }
  return {static_cast<char>(BytesOf(node)[position]), BytesOf(node) + position + 1};
}

bool DeserializedNodeBuilder::Fits(size_t more) const {
  return more <= MaxDeserializedNodeSize - Block.GetSize();
}

bool DeserializedNodeBuilder::Start(uint32_t code, uint64_t locationId, std::string_view utf8Text,
                                    std::string_view nameList, size_t parameterCount) {
  Block.Clear();
  Code = code;
  LocationId = locationId;
  ParameterCount = parameterCount;
  ValuesAdded = 0;
  File = nullptr;
  Function = nullptr;
  Line = 0;
  if (parameterCount > MaxDeserializedParameters ||
      !Utf8ToUtf16(Converted, utf8Text.data(), utf8Text.size())) {
    return false;
  }
  // Each term is bounded by the input, so the sum cannot wrap in 64 bits.
  const uint64_t tableSize = (static_cast<uint64_t>(parameterCount) + 1) * PositionSize;
  const uint64_t textSize = (static_cast<uint64_t>(Converted.size()) + 1) * sizeof(char16_t);
  const uint64_t size = HeadSize + tableSize + textSize + nameList.size() + 1;
  if (size > MaxDeserializedNodeSize) {
    return false;
  }
  // The head is filled in by Finish; the table as the data behind it is added.
  Block.Append(nullptr, HeadSize + tableSize);
  Block.Append(Converted.data(), Converted.size() * sizeof(char16_t));
  Block.Append(nullptr, sizeof(char16_t));
  const auto nameListPosition = static_cast<uint32_t>(Block.GetSize());
  Block.Overwrite(HeadSize, &nameListPosition, PositionSize);
  Block.Append(nameList.data(), nameList.size());
  Block.Append(nullptr, 1);
  return true;
}

bool DeserializedNodeBuilder::AddValue(char type, const void* data, size_t size,
                                       size_t terminatorSize, size_t padding) {
  if (ValuesAdded >= ParameterCount || size > MaxDeserializedNodeSize ||
      !Fits(padding + 1 + size + terminatorSize)) {
    return false;
  }
  Block.Append(nullptr, padding);
  const auto position = static_cast<uint32_t>(Block.GetSize());
  Block.Append(&type, 1);
  Block.Append(data, size);
  Block.Append(nullptr, terminatorSize);
  ++ValuesAdded;
  Block.Overwrite(HeadSize + ValuesAdded * PositionSize, &position, PositionSize);
  return true;
}

bool DeserializedNodeBuilder::AddNumber(uint64_t value) {
  uint8_t bytes[8];
  for (auto& byte : bytes) {
    byte = static_cast<uint8_t>(value);
    value >>= 8;
  }
  return AddValue('N', bytes, sizeof bytes, 0);
}

bool DeserializedNodeBuilder::AddAnsi(std::string_view text) {
  return AddValue('A', text.data(), text.size(), 1);
}

bool DeserializedNodeBuilder::AddWide(std::string_view utf8Text) {
  if (!Utf8ToUtf16(Converted, utf8Text.data(), utf8Text.size())) {
    return false;
  }
  // The text follows the type letter; it must start at an even position.
  const size_t padding = Block.GetSize() % 2 == 0 ? 1 : 0;
  return AddValue('W', Converted.data(), Converted.size() * sizeof(char16_t), sizeof(char16_t),
                  padding);
}

ErrorNode* DeserializedNodeBuilder::Finish() {
  if (ValuesAdded != ParameterCount) {
    return nullptr;
  }
  // Interned before the block exists, so a failure there leaks nothing.
  const char* file = File ? InternSourceName(File) : nullptr;
  const char* function = Function ? InternSourceName(Function) : nullptr;
  const auto size = static_cast<uint32_t>(Block.GetSize());
  ErrorNode* node = AllocateNodeBlock(size);
  if (!node) {
    throw std::bad_alloc();
  }
  std::memcpy(static_cast<void*>(node), Block.GetData(), size);
  FillNodeHead(node, Code, &DeserializedKind, ErrorLocation{LocationId, file, function, Line},
               size);
  node->Text = HeadSize + (ParameterCount + 1) * PositionSize;
  return node;
}

}  // namespace Common::Detail
