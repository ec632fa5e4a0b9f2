// The registry's error kinds and the texts of its codes.
#include "registry_error.h"

#include <array>

#include "common/catalog.h"
#include "common/error_node_builder.h"
#include "common/registry/registry_errors.h"

namespace Common::Registry {

namespace {

// The array is a template argument of the kind, so it has to be a constant with static storage.
// Its entries correspond in number and order to the arguments passed to Build.
constexpr ErrorParam KeyParams[] = {
    {"Key", ErrorParamType::Wide},
};
using KeyError = NamedParamKind<KeyParams>;

constexpr ErrorParam ValueParams[] = {
    {"Value", ErrorParamType::Wide},
};
using ValueError = NamedParamKind<ValueParams>;

struct CodeMessage {
  uint32_t Code;
  uint32_t MessageId;
};

// The size is written out. A row more than it does not compile; a size larger than the rows leaves
// zeroed entries, and code 0 would then find message 0 instead of no text.
constexpr std::array<CodeMessage, 11> CodeMessages = {{
    {RegistryErrorNotSupported, Msg::RegistryNotSupported},
    {RegistryErrorInvalidInitializer, Msg::RegistryInvalidInitializer},
    {RegistryErrorReadValue, Msg::RegistryReadValueFailed},
    {RegistryErrorInvalidType, Msg::RegistryInvalidValueType},
    {RegistryErrorDeletedItem, Msg::RegistryDeletedItem},
    {RegistryErrorDeletedEntry, Msg::RegistryDeletedEntry},
    {RegistryErrorCreateDirectory, Msg::RegistryCreateDirectoryFailed},
    {RegistryErrorRemoveTag, Msg::RegistryRemoveTagFailed},
    {RegistryErrorSubkeyNotFound, Msg::RegistrySubkeyNotFound},
    {RegistryErrorValueNotFound, Msg::RegistryValueNotFound},
    {RegistryErrorTypeMismatch, Msg::RegistryTypeMismatch},
}};

}  // namespace

// Compares the code with each row in turn, so codes need neither be sorted nor adjacent.
const char16_t* RegistryErrorText(uint32_t code) noexcept {
  for (const CodeMessage& entry : CodeMessages) {
    if (entry.Code == code) {
      return GetMessage(entry.MessageId);
    }
  }
  return nullptr;
}

// For a code outside the table the error is still built, with a null text.
Error MakeRegistryError(uint32_t code, ErrorLocation location) noexcept {
  return Error(code, RegistryErrorText(code), location);
}

// Build receives a pointer without a length, so a name counts up to its first zero character.
Error MakeRegistryError(uint32_t code, const String& valueName, ErrorLocation location) noexcept {
  return ValueError::Build(code, location, RegistryErrorText(code), valueName.c_str());
}

Error MakeRegistryKeyError(uint32_t code, const String& keyPath, ErrorLocation location) noexcept {
  return KeyError::Build(code, location, RegistryErrorText(code), keyPath.c_str());
}

}  // namespace Common::Registry
