#pragma once

// The properties a target checks beside the sanitizers' own.

#include <cstdio>
#include <cstdlib>

namespace FuzzSeeds {

// Stops the run when a property does not hold; a finding like a crash.
inline void Require(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
  }
}

}  // namespace FuzzSeeds
