#pragma once

// The built-in node kinds of the runtime, for the code that builds nodes.

#include <string>

#include "common/error.h"
#include "common/error_node_builder.h"

namespace Common::Detail {

extern const ErrorNodeKind CodeOnlyKind;
extern const ErrorNodeKind NarrowTextKind;  // text is narrow, each byte one unit
extern const ErrorNodeKind WideTextKind;    // text is UTF-16
extern const ErrorNodeKind ErrnoKind;       // fixed size; BlockSize holds the errno value

}  // namespace Common::Detail

namespace Common::Detail {

// Nodes read back from the serialized form (built by DeserializedNodeBuilder):
// the UTF-16 text, and every parameter by the type it travelled with.
extern const ErrorNodeKind DeserializedKind;

// Calls visit(const std::string& name) for each non-empty name of the node's
// comma-separated parameter list, in order; the name is zero-terminated, as
// the kind lookups expect.
template <typename Visit>
void ForEachParamName(const ErrorNode* node, Visit visit) {
  const std::string names = node->Kind->GetParamNames(node);
  std::string name;
  for (size_t start = 0; start <= names.size();) {
    size_t comma = names.find(',', start);
    if (comma == std::string::npos) {
      comma = names.size();
    }
    name.assign(names, start, comma - start);
    start = comma + 1;
    if (!name.empty()) {
      visit(name);
    }
  }
}

}  // namespace Common::Detail
