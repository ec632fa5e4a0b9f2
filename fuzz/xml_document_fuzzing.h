#pragma once

// What the XML document targets share: loading bytes as a file's bytes
// reach the loader, walking the tree as its callers do, and the properties
// every load must keep, each checked by stopping the run when it breaks.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file/file_utilities.h"
#include "file/memfile.h"
#include "fuzz/require.h"
#include "testing/exact_tree.h"
#include "testing/split_read_file.h"
#include "xml/base64_text.h"
#include "xml/xml_node.h"
#include "xml/xml_reader.h"

namespace FuzzSeeds {

// The outcome of one load, comparable with XmlTesting::LoadExact's.
struct MemoryLoad {
  bool Loaded = false;
  std::unique_ptr<xml_node> Document;
  uint32_t Line = 0;
  uint32_t Column = 0;
  uint32_t FileError = 0;
};

// Loads bytes from a memory file, as the deserializer loads a body and the
// registry a key file: the whole input there, read from position 0.
inline MemoryLoad LoadFromMemory(std::string_view bytes) {
  MemoryLoad outcome;
  const std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
  Require(file != nullptr, "a memory file is made");
  Write(*file, bytes.data(), bytes.size());
  file->SeekSet(0);
  outcome.Loaded = xml_load_document(outcome.Document, *file, outcome.Line, outcome.Column);
  outcome.FileError = file->HasError() ? TakeLastError(*file).GetCode() : 0;
  return outcome;
}

// Reads every attribute by name and every element's Base64 text, as
// callers do, and checks the tree's invariants on the way, whether it was
// loaded whole or only in part. Without recursion: the walk must not
// depend on the readers' depth limit.
inline void WalkDocument(const xml_node* root) {
  std::vector<const xml_node*> pending;
  if (root != nullptr) {
    Require(root->Parent == nullptr, "the root has no parent");
    pending.push_back(root);
  }
  while (!pending.empty()) {
    const xml_node* element = pending.back();
    pending.pop_back();
    Require(element->Text.size() == element->Children.size() + 1,
            "an element has one piece more than children");
    for (const auto& [name, value] : element->Attributes) {
      Require(xml_node_get_attribute(element, name, u"\uFFFF-none") == value,
              "an attribute is found by its name");
    }
    if (const std::unique_ptr<ri_file> decoded = xml_decode_base64_text(element)) {
      std::vector<uint8_t> bytes(decoded->GetSize() + 1);
      uint64_t done = 0;
      decoded->Read(bytes.data(), bytes.size(), done);
      Require(done == decoded->GetSize() && !decoded->HasError(),
              "decoded Base64 text reads whole");
    }
    for (const auto& child : element->Children) {
      Require(child != nullptr && child->Parent == element, "a child's parent is its element");
      pending.push_back(child.get());
    }
  }
}

// Whether an element of the tree stands for a comment, which the text form
// writes as a comment and the text reader drops.
inline bool HoldsComment(const xml_node* root) {
  std::vector<const xml_node*> pending;
  if (root != nullptr) {
    pending.push_back(root);
  }
  while (!pending.empty()) {
    const xml_node* element = pending.back();
    pending.pop_back();
    if (element->Name == "!--") {
      return true;
    }
    for (const auto& child : element->Children) {
      pending.push_back(child.get());
    }
  }
  return false;
}

// Reads in pieces of a few bytes give the same outcome as whole reads.
inline void RequireSplitReadsAgree(std::string_view bytes, const MemoryLoad& whole) {
  const XmlTesting::ExactLoad split = XmlTesting::LoadExact(bytes, 1 + bytes.size() % 7);
  Require(split.Loaded == whole.Loaded, "split reads load as whole reads do");
  Require(split.Tree == XmlTesting::Exact(whole.Document.get()),
          "split reads build the tree whole reads build");
  Require(split.Line == whole.Line && split.Column == whole.Column,
          "split reads stop where whole reads stop");
  Require(split.FileError == whole.FileError, "split reads leave the error whole reads leave");
}

}  // namespace FuzzSeeds
