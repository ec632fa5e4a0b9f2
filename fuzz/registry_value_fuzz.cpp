// The text of a value element of a key file, as the registry reads it: the
// first byte picks the element's "type" attribute (one of the six type
// names, one in another case, or none), the rest is the element's text as
// UTF-16LE units (a trailing odd byte is dropped). A text that reads must
// be written and read back to the same value (but for a multi-string whose
// last string is empty, which its text form cannot keep), a refusal must be
// one of the two documented codes and leave the caller's value as it was,
// and its text is rendered.
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/error_text.h"
#include "common/registry/registry_errors.h"
#include "common/registry/registry_value.h"
#include "fuzz/assertion_finding.h"
#include "fuzz/require.h"
#include "fuzz/utf16_input.h"
#include "value_text.h"

namespace {

using FuzzSeeds::Require;

const char16_t* const TypeNames[] = {
    u"TString",      u"TMultiString",      u"Tdword", u"Tqword",
    u"TBinaryValue", u"TTypedBinaryValue", u"tdword", u"",
};

// What the text form keeps of a value.
bool TextFormKeeps(const RegistryValue& value) {
  const auto* strings = std::get_if<std::vector<String>>(&value);
  return strings == nullptr || strings->size() == 1 || !strings->back().empty();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSeeds::AbortOnAssertions();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const String typeName = TypeNames[data[0] % std::size(TypeNames)];
  const String stored = FuzzSeeds::Utf16LeText(data + 1, size - 1);

  // The caller's value before the read: a refusal must leave it so.
  const RegistryValue before = Common::TypedBinaryValue{0xC0FFEE, {1, 2, 3}};
  RegistryValue value = before;
  const Common::Error read = Common::Registry::ParseRegistryValue(typeName, stored, value);
  if (read) {
    Require(read.GetCode() == Common::RegistryErrorReadValue ||
                read.GetCode() == Common::RegistryErrorInvalidType,
            "a refused text gives a documented code");
    Require(value == before, "a refused text leaves the value as it was");
    (void)Common::GetErrorText(read);
    return 0;
  }
  String writtenType;
  String writtenText;
  Common::Registry::FormatRegistryValue(value, writtenType, writtenText);
  Require(writtenType == typeName, "a value is written under the type it was read by");
  RegistryValue reread;
  Require(!Common::Registry::ParseRegistryValue(writtenType, writtenText, reread),
          "a written value reads");
  Require(!TextFormKeeps(value) || reread == value, "a written value reads back the same");
  return 0;
}
