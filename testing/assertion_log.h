#pragma once

// Collects the expressions of the assertions that fail, on any thread, while
// it lives. One log at a time: it installs the process's assertion observer.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/assert_testing.h"

namespace Testing {

class AssertionLog {
 public:
  AssertionLog() {
    Common::Testing::SetAssertionObserver(
        [this](const char* expression, const char*, int, const char*) {
          std::lock_guard<std::mutex> guard(Lock);
          Expressions.emplace_back(expression ? expression : "");
        });
  }
  ~AssertionLog() { Common::Testing::SetAssertionObserver({}); }
  AssertionLog(const AssertionLog&) = delete;
  AssertionLog& operator=(const AssertionLog&) = delete;

  // The expressions collected so far, oldest first; the log starts empty again.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(Lock);
    return std::exchange(Expressions, {});
  }

 private:
  std::mutex Lock;
  std::vector<std::string> Expressions;  // guarded by Lock
};

}  // namespace Testing
