#pragma once

// The message catalog: every user-visible text is a message of one UTF-16
// catalog, named by its message id. The catalog is built in for English and
// replaced by the translated one when the resource library reports a
// language. Every text pointer ever returned stays valid until exit.

#include <cstdint>
#include <string>
#include <vector>

#include "common/messages.h"  // generated: the message ids
#include "common/text.h"

// The text of the message in the current catalog, or null when none is
// current or the id is not below Common::MessageCount. The first call
// subscribes to the resource library's language events (when that fails, the
// next call tries again); each event loads the catalog of the new language, or
// selects the built-in one when that has none or it is malformed. At exit the
// subscription ends and the resource module is closed; an event that still
// arrives after that leaves the catalog as it is. Never changes errno. Any
// thread.
const char16_t* GetMessage(uint32_t messageId);

// Replaces "{0}", "{1}", ... by the arguments of that index, left to right;
// inserted text is never searched again; the first placeholder without an
// argument ends the formatting, leaving it and the rest as they are.
String FormatMessage(const String& text, const std::vector<String>& arguments);
std::string FormatMessageA(const std::string& text, const std::vector<std::string>& arguments);
