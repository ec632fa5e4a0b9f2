#pragma once

// Test helpers of the XML readers: a file that splits its reads, and a
// load through it whose outcome can be compared whole.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "common/utf_conversion.h"
#include "file/file.h"
#include "xml/xml_node.h"
#include "xml/xml_reader.h"

namespace XmlTesting {

// A readable file over fixed bytes that gives at most Limit bytes per Read
// (0: no limit), as a pipe or a slow device may. It counts what readers ask
// of it.
class SplitReadFile : public i_file {
 public:
  explicit SplitReadFile(std::string_view bytes, uint64_t limit = 0)
      : Bytes(bytes), Limit(limit) {}

  void Read(void* buffer, uint64_t size, uint64_t& done) override {
    done = 0;
    LargestRequest = std::max(LargestRequest, size);
    if (HasError()) {
      ++ReadsAfterError;
      return;
    }
    uint64_t count = std::min<uint64_t>(size, Bytes.size() - Position);
    if (Limit != 0) {
      count = std::min(count, Limit);
    }
    std::memcpy(buffer, Bytes.data() + Position, count);
    Position += count;
    done = count;
  }

  // The last error's code, 0 when none is held.
  uint32_t ErrorCode() const { return HasError() ? GetLastError().GetCode() : 0; }

  std::string Bytes;
  uint64_t Limit;
  uint64_t Position = 0;
  uint64_t LargestRequest = 0;
  int ReadsAfterError = 0;
};

// Each reader case runs with these limits: every split of 1 to 9 bytes,
// then none.
inline constexpr uint64_t ReadLimits[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0};

// A tree as one line: the name, each attribute as ` name="value"`, then in
// parentheses the pieces in single quotes with the children between them:
// r a="1"('x' c('') 'y'). Null is "null".
inline std::string Dump(const xml_node* element) {
  if (element == nullptr) {
    return "null";
  }
  std::string out = element->Name;
  for (const auto& [name, value] : element->Attributes) {
    out += " " + name + "=\"" + Utf16ToUtf8(value) + "\"";
  }
  out += "(";
  for (size_t i = 0; i < element->Text.size(); ++i) {
    if (i > 0) {
      out += " " + (i - 1 < element->Children.size() ? Dump(element->Children[i - 1].get())
                                                      : std::string("?")) +
             " ";
    }
    out += "'" + Utf16ToUtf8(element->Text[i]) + "'";
  }
  return out + ")";
}

// depth elements named a, each holding the next: <a><a></a></a>.
inline std::string NestedElements(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) {
    text += "<a>";
  }
  for (size_t i = 0; i < depth; ++i) {
    text += "</a>";
  }
  return text;
}

struct LoadOutcome {
  bool Loaded = false;
  std::string Tree;  // Dump of what the document holds afterwards
  uint32_t Line = 0;
  uint32_t Column = 0;
  uint32_t FileError = 0;  // the file's error code afterwards, 0 for none

  bool operator==(const LoadOutcome&) const = default;
};

inline LoadOutcome Load(std::string_view bytes, uint64_t limit = 0) {
  SplitReadFile file(bytes, limit);
  // A tree held on entry must go.
  auto document = std::make_unique<xml_node>("stale");
  LoadOutcome outcome;
  outcome.Loaded = xml_load_document(document, file, outcome.Line, outcome.Column);
  outcome.Tree = Dump(document.get());
  outcome.FileError = file.ErrorCode();
  return outcome;
}

inline std::ostream& operator<<(std::ostream& out, const LoadOutcome& outcome) {
  return out << (outcome.Loaded ? "loaded " : "failed ") << outcome.Tree << " at "
             << outcome.Line << ":" << outcome.Column << " error 0x" << std::hex
             << outcome.FileError << std::dec;
}

}  // namespace XmlTesting
