#pragma once

// The text form of a whole error chain, for logs and diagnostics.

#include "common/error.h"
#include "common/text.h"

namespace Common {

// The chain as one multi-line text: "Success" for the empty error; otherwise
// each node from the top down, a reason preceded by a line holding only "|".
// A node gives its label ("Error" for the top, "error" for a reason), its code
// in "0x%llx" form and ": " with its text when it has one, then one line each
// for the location id, the file and line (when it has a file), the function
// (when it has one) and every parameter ("name: value"; a number in "0x%llx"
// form). Every other line starts with "| ", also the continuation lines of
// texts and values. The labels come from the current catalog. A
// reason of code 0 ends the text. Only reads the chain; may run on any thread.
String GetErrorText(const Error& error);

}  // namespace Common
