#pragma once

// The built-in node kinds of the runtime, for the code that builds nodes.

#include "common/error.h"
#include "common/error_node_builder.h"

namespace Common::Detail {

extern const ErrorNodeKind CodeOnlyKind;
extern const ErrorNodeKind NarrowTextKind;  // text is narrow, each byte one unit
extern const ErrorNodeKind WideTextKind;    // text is UTF-16
extern const ErrorNodeKind ErrnoKind;       // fixed size; BlockSize holds the errno value

// Nodes read back from the serialized form (built by DeserializedNodeBuilder):
// the UTF-16 text, and every parameter by the type it travelled with.
extern const ErrorNodeKind DeserializedKind;

}  // namespace Common::Detail
