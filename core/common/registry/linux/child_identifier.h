#pragma once

// Within one key a child is identified by its sort and its name, without
// regard to case: a key and a value may share a name.

#include "common/text.h"
#include "item.h"

namespace Common::Registry {

// "k" followed by the name for a key, "v" followed by it for a value.
String MakeChildIdentifier(Sort sort, const String& name);
// Equal after both are upper-cased, unit by unit.
bool IdentifiersMatch(const String& left, const String& right);

}  // namespace Common::Registry
