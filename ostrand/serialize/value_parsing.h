#pragma once

// How the texts of packet elements become values, independently of the
// process locale: a peer's "0.5" is one half under every LC_NUMERIC.
//
// Each function reads only the text it is given (cost linear in its length)
// and leaves errno as the caller had it. Any thread.

#include <cstdint>
#include <string>

#include "common/text.h"

namespace Serialization {

// The low byte of each unit, up to the first unit whose low byte is 0.
std::string NarrowText(const String& text);

// strtoull in base 10 in the C locale: leading white space, an optional
// sign (a negative number gives its two's complement), the digits up to the
// first other byte; 0 without digits, all ones when out of range. Callers
// cut the result to their width.
uint64_t ParseUnsigned(const std::string& text);
// strtoll in base 10 in the C locale: as ParseUnsigned, out of range giving
// INT64_MAX or INT64_MIN.
int64_t ParseSigned(const std::string& text);
// strtod in the C locale (what "%lf" accepts: leading white space, a sign,
// decimal or hexadecimal forms, inf and nan). False, with value unchanged,
// when no leading part of the text converts.
bool ParseDouble(const std::string& text, double& value);

}  // namespace Serialization
