/*
 * Narrows a read by path to text: the value is read into a local variant and moved out only when
 * it holds a String, so a failure leaves the caller's text as it was.
 */
#include "common/registry/read_value.h"

#include <variant>

#include "common/registry/registry.h"
#include "registry_error.h"

namespace Common {

Error RegistryReadValue(uint32_t root, const String& path, const String& valueName, String& text,
                        uint8_t flags) {
  RegistryValue value;
  if (Error error = RegistryReadValueFromPath(root, path, valueName, value, flags)) {
    return error;
  }
  String* stored = std::get_if<String>(&value);
  if (!stored) {
    return Registry::MakeRegistryError(RegistryErrorTypeMismatch, TALVERN_LOCATION);
  }
  text = std::move(*stored);
  return NoError;
}

}  // namespace Common
