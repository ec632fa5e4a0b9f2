#pragma once

// For fuzz targets whose parsers refuse malformed input with an error: an
// assertion that input reaches is a finding, so it stops the run with the
// report, as a sanitizer would, instead of being logged and carried on.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "common/assert_testing.h"

namespace FuzzSeeds {

// From now on every assertion report aborts the process, except those whose
// expression is one of expected (reports that the documented behaviour
// makes for some inputs; they must stay quiet, so they only keep a copy).
// Call once, from LLVMFuzzerInitialize, before the first report.
inline void AbortOnAssertions(std::initializer_list<const char*> expected = {}) {
  // The mode is read at the first report; "debug" only keeps a copy.
  setenv("KORVANE_SAFE_ASSERT", "debug", 1);
  Common::Testing::SetAssertionObserver(
      [expectedExpressions = std::vector<const char*>(expected)](
          const char* expression, const char* file, int line, const char* report) {
        for (const char* allowed : expectedExpressions) {
          if (expression != nullptr && std::strcmp(expression, allowed) == 0) {
            return;
          }
        }
        std::fprintf(stderr, "assertion reached: %s (%s:%d)\n", report ? report : "",
                     file ? file : "", line);
        std::abort();
      });
}

}  // namespace FuzzSeeds
