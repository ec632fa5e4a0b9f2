#pragma once

// Helpers of the tests written from the XML layer's documented behaviour: a
// tree as one line that keeps every unit (the Dump of split_read_file.h
// converts texts and so loses what follows a NUL), appending a child,
// saving into memory, and loading from bytes through a file that splits its
// reads.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/text.h"
#include "file/memfile.h"
#include "testing/split_read_file.h"
#include "xml/xml_node.h"
#include "xml/xml_reader.h"
#include "xml/xml_writer.h"

namespace XmlTesting {

// Printable ASCII as it is, a backslash and every other unit as \u{hex}.
inline std::string ExactUnits(const String& text) {
  std::string out;
  for (const char16_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F && unit != u'\\') {
      out += static_cast<char>(unit);
    } else {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(unit));
      out += escaped;
    }
  }
  return out;
}

// Printable ASCII as it is, a backslash and every other byte as \x{hex}.
inline std::string ExactBytes(std::string_view bytes) {
  std::string out;
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    if (value >= 0x20 && value < 0x7F && value != '\\') {
      out += byte;
    } else {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\x{%x}", value);
      out += escaped;
    }
  }
  return out;
}

// The tree in the form of Dump, r a="1"('x' c('') 'y'), with every unit
// kept (ExactUnits). A child whose Parent is not its element shows as
// "!parent", pieces beyond Children + 1 as "!piece", missing ones as
// "!nopiece". Null is "null".
inline std::string Exact(const xml_node* element) {
  if (element == nullptr) {
    return "null";
  }
  std::string out = ExactBytes(element->Name);
  for (const auto& [name, value] : element->Attributes) {
    out += " " + ExactBytes(name) + "=\"" + ExactUnits(value) + "\"";
  }
  out += "(";
  for (size_t i = 0; i <= element->Children.size() || i < element->Text.size(); ++i) {
    if (i > 0 && i - 1 < element->Children.size()) {
      const xml_node* child = element->Children[i - 1].get();
      out += " ";
      if (child != nullptr && child->Parent != element) {
        out += "!parent ";
      }
      out += Exact(child) + " ";
    } else if (i > 0) {
      out += " !piece ";
    }
    out += i < element->Text.size() ? "'" + ExactUnits(element->Text[i]) + "'" : "!nopiece";
  }
  return out + ")";
}

// Appends a child named name whose piece 0 is text, and returns it.
inline xml_node* AppendChild(xml_node* parent, const std::string& name, const String& text = {}) {
  auto child = std::make_unique<xml_node>(name);
  child->Text[0] = text;
  xml_node* added = child.get();
  xml_node_insert_child(parent, parent->Text.size(), std::move(child));
  return added;
}

// What xml_save_document writes into an empty memory file, and the error
// code the file holds afterwards (0 for none).
struct SaveOutcome {
  std::string Bytes;
  uint32_t FileError = 0;
};

inline SaveOutcome SaveToMemory(const xml_node* document, uint32_t flags) {
  const auto file = Common::CreateMemoryFile();
  xml_save_document(document, *file, flags);
  SaveOutcome outcome;
  outcome.FileError = file->HasError() ? file->GetLastError().GetCode() : 0;
  outcome.Bytes.assign(reinterpret_cast<const char*>(file->GetData()), file->GetSize());
  return outcome;
}

// A load of the bytes with reads of at most limit bytes (0: no limit) into a
// document that held a tree before.
struct ExactLoad {
  bool Loaded = false;
  std::string Tree;  // Exact of what the document holds afterwards
  std::unique_ptr<xml_node> Document;
  uint32_t Line = 0;
  uint32_t Column = 0;
  uint32_t FileError = 0;
  uint64_t LargestRequest = 0;  // the most bytes one read asked the file for
};

inline ExactLoad LoadExact(std::string_view bytes, uint64_t limit = 0) {
  SplitReadFile file(bytes, limit);
  ExactLoad outcome;
  outcome.Document = std::make_unique<xml_node>("stale");
  outcome.Loaded = xml_load_document(outcome.Document, file, outcome.Line, outcome.Column);
  outcome.Tree = Exact(outcome.Document.get());
  outcome.FileError = file.ErrorCode();
  outcome.LargestRequest = file.LargestRequest;
  return outcome;
}

}  // namespace XmlTesting
