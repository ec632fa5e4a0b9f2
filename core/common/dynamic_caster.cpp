/*
 * Keeps interface pointers under their type names; a null or unregistered name finds null.
 */
#include "common/dynamic_caster.h"

namespace Common {

DynamicCasterImpl::~DynamicCasterImpl() = default;

void* DynamicCasterImpl::DynamicCast(const char* typeName) {
  if (typeName == nullptr) {
    return nullptr;
  }
  const auto found = Interfaces.find(std::string_view(typeName));
  return found == Interfaces.end() ? nullptr : found->second;
}

// The name must not be null. Registering it again replaces the earlier pointer.
void DynamicCasterImpl::RegisterInterface(const char* typeName, void* interface) {
  Interfaces.insert_or_assign(std::string(typeName), interface);
}

}  // namespace Common
