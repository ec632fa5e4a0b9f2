// Binary XML from a file or a peer, through the loader that every caller
// uses: any stream after the magic loads or is refused with an error in
// the file, never an assertion; a tree is walked as callers walk it,
// whether it loaded whole or only in part; reads split anywhere give the
// same outcome; and what loads is written back, as text (which must read
// back as the same tree) and in binary form once more (which must read back
// and write again to the same bytes).
#include <cstddef>
#include <cstdint>
#include <cstring>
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
  // Text is the other target's; an input without the magic is not kept.
  if (size < 4 || std::memcmp(data, "BXML", 4) != 0) {
    return -1;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const FuzzSeeds::MemoryLoad loaded = FuzzSeeds::LoadFromMemory(bytes);
  FuzzSeeds::WalkDocument(loaded.Document.get());
  FuzzSeeds::RequireSplitReadsAgree(bytes, loaded);
  // Names from a stream may hold any bytes: the text writer refuses those
  // that are no XML names, and writes the rest, which must read back as the
  // same tree, except for comments and what a text held after a NUL unit.
  const XmlTesting::SaveOutcome text = XmlTesting::SaveToMemory(loaded.Document.get(), 0);
  if (text.FileError == 0 && loaded.Document != nullptr) {
    const XmlTesting::ExactLoad fromText = XmlTesting::LoadExact(text.Bytes);
    Require(fromText.Loaded, "the text form loads");
    const std::string tree = XmlTesting::Exact(loaded.Document.get());
    Require(fromText.Tree == tree || tree.find("\\u{0}") != std::string::npos ||
                FuzzSeeds::HoldsComment(loaded.Document.get()),
            "the text form reads back as the same tree");
  }
  (void)XmlTesting::SaveToMemory(loaded.Document.get(), XmlSaveIndented);
  if (!loaded.Loaded) {
    (void)XmlTesting::SaveToMemory(loaded.Document.get(), XmlSaveBinary);
    return 0;
  }
  Require(loaded.Document != nullptr, "a loaded document has a root");

  // The first rewrite may lose what a text held after a NUL unit; from
  // then on the form is fixed.
  const XmlTesting::SaveOutcome first =
      XmlTesting::SaveToMemory(loaded.Document.get(), XmlSaveBinary);
  if (first.FileError != 0) {
    return 0;  // more than 255 attributes: no binary form
  }
  const XmlTesting::ExactLoad reread = XmlTesting::LoadExact(first.Bytes);
  Require(reread.Loaded, "a written stream loads");
  const XmlTesting::SaveOutcome second =
      XmlTesting::SaveToMemory(reread.Document.get(), XmlSaveBinary);
  Require(second.FileError == 0 && second.Bytes == first.Bytes,
          "a stream read back writes the same bytes");
  return 0;
}
