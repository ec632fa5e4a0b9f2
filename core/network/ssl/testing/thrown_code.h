#pragma once

// The code of the Common::Error a call throws; 0 when it returns.

#include <cstdint>
#include <functional>

#include "common/error.h"

namespace Testing {

inline uint32_t ThrownCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error.GetCode();
  }
  return 0;
}

}  // namespace Testing
