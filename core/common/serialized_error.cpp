// The serialized form of an error chain: its writer and its reader. The
// reader treats the bytes as hostile: every length and position is checked
// against the input before it is used.
#include "common/serialized_error.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "byte_buffer.h"
#include "common/catalog.h"
#include "common/utf_conversion.h"
#include "deserialized_kind.h"
#include "node_parameters.h"

namespace Common {

namespace {

constexpr uint8_t FormatVersion = 1;
// Code and location id: the fixed start of every node.
constexpr size_t NodeHeadSize = 12;
constexpr char TypeAnsi = 'A';
constexpr char TypeWide = 'W';
constexpr char TypeNumber = 'N';
constexpr std::string_view FileName = "$file";
constexpr std::string_view FunctionName = "$func";
constexpr std::string_view LineName = "$line";

// ---- Writing ----

void AppendLittleEndian(Buffer& out, uint64_t value, size_t count) {
  uint8_t bytes[8];
  for (size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  out.Append(bytes, count);
}

void AppendZeroTerminated(Buffer& out, std::string_view text) {
  out.Append(text.data(), text.size());
  out.Append(nullptr, 1);
}

void AppendTextEntry(Buffer& out, std::string_view name, char type, std::string_view text) {
  AppendZeroTerminated(out, name);
  out.Append(&type, 1);
  AppendZeroTerminated(out, text);
}

void AppendNumberEntry(Buffer& out, std::string_view name, uint64_t value) {
  AppendZeroTerminated(out, name);
  out.Append(&TypeNumber, 1);
  AppendLittleEndian(out, value, 8);
}

void WriteNode(Buffer& out, const ErrorNode* node, String& text, std::string& utf8) {
  AppendLittleEndian(out, node->Code, 4);
  AppendLittleEndian(out, node->LocationId, 8);
  node->Kind->GetText(node, text);
  Utf16ToUtf8(utf8, text.data(), text.size());
  AppendZeroTerminated(out, utf8);

  for (Detail::NodeParameters parameter(node); parameter.Next();) {
    if (const char* ansi = parameter.GetAnsi()) {
      AppendTextEntry(out, parameter.Name(), TypeAnsi, ansi);
    } else if (const char16_t* wide = parameter.GetWide()) {
      Utf16ToUtf8(utf8, wide);
      AppendTextEntry(out, parameter.Name(), TypeWide, utf8);
    } else {
      AppendNumberEntry(out, parameter.Name(), parameter.GetNumber());
    }
  }

  if (node->File) {
    AppendTextEntry(out, FileName, TypeAnsi, node->File);
  }
  if (node->Function) {
    AppendTextEntry(out, FunctionName, TypeAnsi, node->Function);
  }
  if (node->Line != 0) {
    AppendNumberEntry(out, LineName, node->Line);
  }
  out.Append(nullptr, 1);
}

// ---- Reading ----

// The input with bounds-checked access. Positions are size_t; nothing here
// reads at or past Size.
struct InputBytes {
  const uint8_t* Bytes;
  size_t Size;

  static constexpr size_t NotFound = std::numeric_limits<size_t>::max();

  // The position of the first zero byte at or after from, or NotFound.
  size_t FindZero(size_t from) const {
    if (from >= Size) {
      return NotFound;
    }
    const void* zero = std::memchr(Bytes + from, 0, Size - from);
    return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - Bytes) : NotFound;
  }

  // count bytes at at, which the caller has checked to lie inside.
  uint64_t LittleEndian(size_t at, size_t count) const {
    uint64_t value = 0;
    for (size_t i = count; i-- > 0;) {
      value = value << 8 | Bytes[at + i];
    }
    return value;
  }

  std::string_view View(size_t from, size_t to) const {
    return {reinterpret_cast<const char*>(Bytes) + from, to - from};
  }
};

enum class EntryStatus { Parameter, EndOfNode, Malformed };

struct Entry {
  std::string_view Name;
  char Type = 0;
  // The text without its zero byte ('A', 'W'; the zero follows it in the
  // input), or the 8 bytes of a number.
  std::string_view Value;
  size_t Next = 0;  // the position after the entry
};

EntryStatus ReadEntry(const InputBytes& input, size_t at, Entry& entry) {
  const size_t nameEnd = input.FindZero(at);
  if (nameEnd == InputBytes::NotFound) {
    return EntryStatus::Malformed;
  }
  if (nameEnd == at) {
    entry.Next = at + 1;
    return EntryStatus::EndOfNode;
  }
  if (input.Size - nameEnd < 2) {  // no type byte
    return EntryStatus::Malformed;
  }
  entry.Name = input.View(at, nameEnd);
  entry.Type = static_cast<char>(input.Bytes[nameEnd + 1]);
  const size_t value = nameEnd + 2;
  switch (entry.Type) {
    case TypeNumber:
      if (input.Size - value < 8) {
        return EntryStatus::Malformed;
      }
      entry.Value = input.View(value, value + 8);
      entry.Next = value + 8;
      return EntryStatus::Parameter;
    case TypeAnsi:
    case TypeWide: {
      const size_t valueEnd = input.FindZero(value);
      if (valueEnd == InputBytes::NotFound) {
        return EntryStatus::Malformed;
      }
      entry.Value = input.View(value, valueEnd);
      entry.Next = valueEnd + 1;
      return EntryStatus::Parameter;
    }
    default:
      return EntryStatus::Malformed;
  }
}

bool IsLocation(const Entry& entry) {
  return ((entry.Name == FileName || entry.Name == FunctionName) && entry.Type == TypeAnsi) ||
         (entry.Name == LineName && entry.Type == TypeNumber);
}

uint64_t NumberOf(const Entry& entry) {
  uint64_t value = 0;
  for (size_t i = 8; i-- > 0;) {
    value = value << 8 | static_cast<uint8_t>(entry.Value[i]);
  }
  return value;
}

// Reads the node at `at`, which has at least NodeHeadSize bytes. Returns the
// node and sets next past it, or returns null when the node cannot be read.
ErrorNode* ReadNode(const InputBytes& input, size_t at, Detail::DeserializedNodeBuilder& builder,
                    std::string& nameList, size_t& next) {
  const auto code = static_cast<uint32_t>(input.LittleEndian(at, 4));
  const uint64_t locationId = input.LittleEndian(at + 4, 8);
  const size_t textStart = at + NodeHeadSize;
  const size_t textEnd = input.FindZero(textStart);
  if (textEnd == InputBytes::NotFound) {
    return nullptr;
  }
  const size_t parametersStart = textEnd + 1;

  // First pass: check every entry and collect the names of the parameters.
  nameList.clear();
  size_t parameterCount = 0;
  Entry entry;
  for (size_t position = parametersStart;; position = entry.Next) {
    EntryStatus status = ReadEntry(input, position, entry);
    if (status == EntryStatus::Malformed) {
      return nullptr;
    }
    if (status == EntryStatus::EndOfNode) {
      break;
    }
    if (IsLocation(entry)) {
      continue;
    }
    // Parameters past the limit are dropped unseen, like names that
    // interning refuses; their entries were checked above.
    if (parameterCount == Detail::MaxDeserializedParameters) {
      continue;
    }
    // Lookups split the name list at commas; such a name would shift every
    // name after it against its value. Our writer never produces one.
    if (entry.Name.find(',') != std::string_view::npos) {
      return nullptr;
    }
    if (!nameList.empty()) {
      nameList += ',';
    }
    nameList += entry.Name;
    ++parameterCount;
    // Refuse early what could never fit, before the list grows further.
    if (nameList.size() + parameterCount * sizeof(uint32_t) > Detail::MaxDeserializedNodeSize) {
      return nullptr;
    }
  }
  const size_t nodeEnd = entry.Next;

  if (!builder.Start(code, locationId, input.View(textStart, textEnd), nameList, parameterCount)) {
    return nullptr;
  }
  // Second pass: the values, now known to be well delimited.
  size_t parametersAdded = 0;
  for (size_t position = parametersStart;
       ReadEntry(input, position, entry) == EntryStatus::Parameter; position = entry.Next) {
    bool added = true;
    if (IsLocation(entry)) {
      // The value's zero byte follows it in the input.
      if (entry.Name == FileName) {
        builder.SetFile(entry.Value.data());
      } else if (entry.Name == FunctionName) {
        builder.SetFunction(entry.Value.data());
      } else {
        builder.SetLine(static_cast<uint32_t>(NumberOf(entry)));
      }
    } else if (parametersAdded == parameterCount) {
      continue;  // dropped in the first pass
    } else {
      ++parametersAdded;
      if (entry.Type == TypeNumber) {
        added = builder.AddNumber(NumberOf(entry));
      } else if (entry.Type == TypeAnsi) {
        added = builder.AddAnsi(entry.Value);
      } else {
        added = builder.AddWide(entry.Value);
      }
    }
    if (!added) {
      return nullptr;
    }
  }
  next = nodeEnd;
  return builder.Finish();
}

Error MalformedError() {
  return Error(ErrorMalformedSerializedError, GetMessage(Msg::MalformedErrorInformation),
               TALVERN_LOCATION);
}

}  // namespace

std::unique_ptr<uint8_t[]> SerializeError(const Error& error, uint32_t& size) {
  DynamicBuffer out;
  out.Append(&FormatVersion, 1);
  String text;
  std::string utf8;
  // The caller's handle keeps the whole chain alive while we walk it.
  for (const ErrorNode* node = error.GetNode(); node; node = node->Reason) {
    WriteNode(out, node, text, utf8);
  }
  if (out.GetSize() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("serialized error exceeds a 32-bit size");
  }
  size = static_cast<uint32_t>(out.GetSize());
  return out.Release();
}

Error DeserializeError(const uint8_t* bytes, uint32_t size) {
  if (size == 0) {
    return Error();  // nothing was sent
  }
  if (!bytes) {
    return MalformedError();
  }
  if (size == 1 && bytes[0] == FormatVersion) {
    return Error();
  }
  const InputBytes input{bytes, size};
  if (bytes[0] != FormatVersion || size < 1 + NodeHeadSize || input.LittleEndian(1, 4) == 0) {
    return MalformedError();
  }
  Error result;
  ErrorNode* last = nullptr;
  Detail::DeserializedNodeBuilder builder;
  std::string nameList;
  size_t position = 1;
  while (input.Size - position >= NodeHeadSize && input.LittleEndian(position, 4) != 0) {
    size_t next = 0;
    ErrorNode* node = ReadNode(input, position, builder, nameList, next);
    if (!node) {
      break;
    }
    // The nodes are ours alone until we return, so the reason is linked in
    // place; result holds the chain, so an exception later frees it.
    if (last) {
      last->Reason = node;
    } else {
      result = Error::Adopt(node);
    }
    last = node;
    position = next;
  }
  return result.IsEmpty() ? MalformedError() : result;
}

}  // namespace Common
