#pragma once

// Handing a descriptor that nobody else holds to the object that will own it.

#include <utility>

#include "common/cancellation_disabled.h"
#include "common/safe_close.h"

namespace Network::Detail {

// Returns make(descriptor); when that throws (memory ran out), the descriptor
// is closed before the exception goes on, so a failure leaks nothing.
template <typename Make>
auto AdoptDescriptor(int descriptor, Make&& make) -> decltype(make(descriptor)) {
  try {
    return std::forward<Make>(make)(descriptor);
  } catch (...) {
    Common::Detail::CancellationDisabled noStopWhileClosing;
    SafeClose(descriptor);
    throw;
  }
}

}  // namespace Network::Detail
