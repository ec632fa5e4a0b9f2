#pragma once

#include <cstdint>

namespace Common {

// Sleeps the calling thread for the given milliseconds. A signal handled on
// the way does not shorten it: the sleep goes on for the time that remains.
void Sleep(uint32_t milliseconds);

}  // namespace Common
