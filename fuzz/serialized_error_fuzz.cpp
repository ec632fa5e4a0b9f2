// Serialized errors from a reply, a packet or a platform library: any bytes
// are rebuilt into a chain or refused with the malformed-error node, and a
// caller may then render the chain's text, look every parameter up by name,
// walk the parameters in order and send the chain on. Writing a rebuilt
// chain and reading it back gives the same chain, which writes the same
// bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/error_text.h"
#include "common/serialized_error.h"
#include "common/utf_conversion.h"
#include "fuzz/assertion_finding.h"
#include "node_parameters.h"

namespace {

// What a caller reads of each node: its text, each parameter by name in every
// lookup, and the parameters in order.
void ReadNodes(const Common::Error& error) {
  for (const Common::ErrorNode* node = error.GetNode(); node; node = node->Reason) {
    String text;
    node->Kind->GetText(node, text);
    const std::string names = node->Kind->GetParamNames(node);
    size_t start = 0;
    while (start <= names.size()) {
      size_t comma = names.find(',', start);
      if (comma == std::string::npos) {
        comma = names.size();
      }
      const std::string name = names.substr(start, comma - start);
      (void)node->Kind->GetNumber(node, name.c_str());
      if (const char* ansi = node->Kind->GetAnsi(node, name.c_str())) {
        (void)std::strlen(ansi);
      }
      if (const char16_t* wide = node->Kind->GetWide(node, name.c_str())) {
        (void)std::u16string_view(wide).size();
      }
      start = comma + 1;
    }
    for (Common::Detail::NodeParameters parameter(node); parameter.Next();) {
      (void)parameter.GetNumber();
      if (const char* ansi = parameter.GetAnsi()) {
        (void)std::strlen(ansi);
      }
      if (const char16_t* wide = parameter.GetWide()) {
        (void)std::u16string_view(wide).size();
      }
    }
  }
}

// Everything a reader of the chain can learn from it, node by node: what a
// writer drops shows here although it would drop it again from the copy
// read back, which a comparison of the bytes alone would not show.
std::string Describe(const Common::Error& error) {
  std::string description;
  for (const Common::ErrorNode* node = error.GetNode(); node; node = node->Reason) {
    String text;
    node->Kind->GetText(node, text);
    description += std::to_string(node->Code) + " " + std::to_string(node->LocationId) + " " +
                   (node->File ? node->File : "-") + " " + (node->Function ? node->Function : "-") +
                   " " + std::to_string(node->Line) + " [" + Utf16ToUtf8(text) + "]";
    for (Common::Detail::NodeParameters parameter(node); parameter.Next();) {
      description += " ";
      description += parameter.Name();
      if (const char* ansi = parameter.GetAnsi()) {
        description += "=A" + std::string(ansi);
      } else if (const char16_t* wide = parameter.GetWide()) {
        description += "=W" + Utf16ToUtf8(String(wide));
      } else {
        description += "=N" + std::to_string(parameter.GetNumber());
      }
    }
    description += "\n";
  }
  return description;
}

}  // namespace

// The reader's own malformed-error node names this library's source file;
// interning it before any input fills the process-wide set of names keeps
// the comparison below from depending on the order of inputs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSeeds::AbortOnAssertions();
  const uint8_t malformed[] = {2};
  uint32_t size = 0;
  const std::unique_ptr<uint8_t[]> bytes =
      Common::SerializeError(Common::DeserializeError(malformed, sizeof malformed), size);
  (void)Common::DeserializeError(bytes.get(), size);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) {
    return 0;
  }
  const Common::Error error = Common::DeserializeError(data, static_cast<uint32_t>(size));
  if (size != 0 && error.IsEmpty() && !(size == 1 && data[0] == 1)) {
    std::abort();  // only "nothing sent" and the empty chain are success
  }
  (void)Common::GetErrorText(error);
  ReadNodes(error);
  // A copy that is changed clones its top node and leaves the original intact.
  Common::Error changed = error;
  changed.SetReason(Common::Error());

  uint32_t firstSize = 0;
  const std::unique_ptr<uint8_t[]> first = Common::SerializeError(error, firstSize);
  const Common::Error again = Common::DeserializeError(first.get(), firstSize);
  uint32_t secondSize = 0;
  const std::unique_ptr<uint8_t[]> second = Common::SerializeError(again, secondSize);
  if (firstSize != secondSize || std::memcmp(first.get(), second.get(), firstSize) != 0) {
    std::abort();
  }
  if (Describe(again) != Describe(error)) {
    std::abort();  // the written form lost or changed what the chain held
  }
  return 0;
}
