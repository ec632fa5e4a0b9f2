#pragma once

// The error nodes of files that name the files involved: the one-path kind,
// with the narrow parameter "path", and the two-path kind, with "path1" and
// "path2". Both keep the UTF-16 text of an ordinary node and answer every
// other name like the stock kinds ("$module"). The path texts are copied
// into the node.

#include <cstdint>

#include "common/error.h"

// A node of code with text (a catalog text is referenced) and no reason:
// of the two-path kind when path2 is given, of the one-path kind when only
// path1 is, and without parameters when neither is. Code 0 gives the empty
// error; a node that cannot be allocated gives the out-of-memory error.
// Never throws.
Common::Error MakeFilePathError(uint32_t code, const char16_t* text, const char* path1,
                                const char* path2, Common::ErrorLocation location) noexcept;
