#pragma once

// Case mapping of names that are matched without regard to case.

#include "common/text.h"

// Upper-cases in place with ICU's root locale, so name matching never depends
// on the process locale. False when the case mapping failed.
bool ToUpper(String& text);
