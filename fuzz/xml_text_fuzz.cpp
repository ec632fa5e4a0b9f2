// XML text from a file or a peer: any bytes load or are refused, without
// an assertion; a tree is walked as callers walk it, whether it loaded
// whole or only in part; reads split anywhere give the same outcome; and
// what loads is written back in every layout, the compact one reading back
// as the very same tree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/assertion_finding.h"
#include "fuzz/xml_document_fuzzing.h"
#include "testing/exact_tree.h"
#include "xml/xml_writer.h"

using FuzzSeeds::Require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSeeds::AbortOnAssertions();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const FuzzSeeds::MemoryLoad loaded = FuzzSeeds::LoadFromMemory(bytes);
  FuzzSeeds::WalkDocument(loaded.Document.get());
  FuzzSeeds::RequireSplitReadsAgree(bytes, loaded);
  if (!loaded.Loaded) {
    // A part of a tree is still a tree that its owner may write.
    (void)XmlTesting::SaveToMemory(loaded.Document.get(), 0);
    return 0;
  }
  Require(loaded.Document != nullptr, "a loaded document has a root");
  const std::string tree = XmlTesting::Exact(loaded.Document.get());

  const XmlTesting::SaveOutcome compact = XmlTesting::SaveToMemory(loaded.Document.get(), 0);
  Require(compact.FileError == 0, "a loaded tree is written compact");
  const XmlTesting::ExactLoad reread = XmlTesting::LoadExact(compact.Bytes);
  Require(reread.Loaded, "the compact form loads");
  Require(reread.Tree == tree, "the compact form reads back as the same tree");

  // The registry's layout changes mixed content by the spaces it adds, but
  // must load.
  const XmlTesting::SaveOutcome indented = XmlTesting::SaveToMemory(
      loaded.Document.get(), XmlSaveIndented | XmlSaveByteOrderMark | XmlSaveNoDeclaration);
  Require(indented.FileError == 0, "a loaded tree is written indented");
  Require(XmlTesting::LoadExact(indented.Bytes).Loaded, "the indented form loads");

  // More than 255 attributes have no binary form; every other tree has,
  // and reads back from it unchanged unless a text is cut at a NUL unit.
  const XmlTesting::SaveOutcome binary =
      XmlTesting::SaveToMemory(loaded.Document.get(), XmlSaveBinary);
  if (binary.FileError == 0) {
    const XmlTesting::ExactLoad fromBinary = XmlTesting::LoadExact(binary.Bytes);
    Require(fromBinary.Loaded, "the binary form loads");
    Require(fromBinary.Tree == tree || tree.find("\\u{0}") != std::string::npos,
            "the binary form reads back as the same tree");
  }
  return 0;
}
