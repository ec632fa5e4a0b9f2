// A library with a copy of the runtime of its own, as an add-on has, for the
// tests of errors that cross from one library into another.
#include <cerrno>
#include <cstdint>

#include "common/error.h"

// Throws an error of code whose reason is the errno node of ENOENT; both
// nodes are built by this library's copy of the runtime.
extern "C" __attribute__((visibility("default"))) void talvern_fixture_throw_error(uint32_t code) {
  Common::Error error(code, "thrown by the fixture", TALVERN_LOCATION);
  Common::AddPosixError(error, ENOENT);
  throw error;
}
