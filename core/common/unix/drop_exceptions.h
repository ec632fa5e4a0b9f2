#pragma once

// Calls a function and drops whatever it throws, for callers that promise
// not to throw (reports, trace dispatch) around code they do not control.
//
// The unwinding that ends a thread (cancellation by Terminate, or the thread
// ending itself) passes such a handler too, and must reach the thread's
// start: it goes on.

#include <exception>
#include <utility>

namespace Common::Detail {

template <typename Function>
void DropExceptions(Function&& function) {
  try {
    std::forward<Function>(function)();
  } catch (...) {
    // The unwinding that ends a thread is no C++ exception and has no
    // exception object; a handler for abi::__forced_unwind would bind a
    // reference to null, which the undefined-behaviour sanitizer rejects.
    if (!std::current_exception()) {
      throw;
    }
  }
}

}  // namespace Common::Detail
