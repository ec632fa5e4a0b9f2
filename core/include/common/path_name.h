#pragma once

// The parts of a '/'-separated path that names are built from.

#include "common/text.h"

// The part after the last '/', or the whole path when it has none.
String GetPathFileName(const String& path);
