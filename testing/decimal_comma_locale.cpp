#include "testing/decimal_comma_locale.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <clocale>
#include <cstdio>
#include <memory>
#include <mutex>

#include "testing/temp_dir.h"

extern char** environ;

namespace Testing {

namespace {

constexpr const char* LocaleName = "de_DE.UTF-8";

// Builds the locale into a directory that lives until exit; null when the
// sources or the tool are missing. The build is bounded by timeout(1).
const TempDir* BuildLocale() {
  static std::unique_ptr<TempDir> directory;
  static std::once_flag once;
  std::call_once(once, [] {
    auto candidate = std::make_unique<TempDir>();
    const std::string target = *candidate / LocaleName;
    const char* argv[] = {"timeout", "60",    "localedef",    "-i",   "de_DE",
                          "-f",      "UTF-8", target.c_str(), nullptr};
    pid_t child = 0;
    int status = 0;
    if (posix_spawnp(&child, "timeout", nullptr, nullptr, const_cast<char**>(argv), environ) == 0 &&
        waitpid(child, &status, 0) == child && WIFEXITED(status) &&
        WEXITSTATUS(status) <= 1) {  // 1: built, with warnings
      directory = std::move(candidate);
    }
  });
  return directory.get();
}

bool SelectLocale() {
  if (std::setlocale(LC_NUMERIC, LocaleName) != nullptr) {
    return true;
  }
  const TempDir* directory = BuildLocale();
  if (directory == nullptr) {
    return false;
  }
  // The locale's data is loaded by setlocale itself, so LOCPATH is needed
  // only for this one call.
  setenv("LOCPATH", directory->Path().c_str(), 1);
  const bool selected = std::setlocale(LC_NUMERIC, LocaleName) != nullptr;
  unsetenv("LOCPATH");
  return selected;
}

}  // namespace

DecimalCommaLocale::DecimalCommaLocale() {
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  if (SelectLocale()) {
    char text[16];
    std::snprintf(text, sizeof text, "%g", 0.5);
    if (std::string(text) == "0,5") {
      Previous = previous;
      return;
    }
  }
  std::setlocale(LC_NUMERIC, previous.c_str());
}

DecimalCommaLocale::~DecimalCommaLocale() {
  if (Active()) {
    std::setlocale(LC_NUMERIC, Previous.c_str());
  }
}

}  // namespace Testing
