#pragma once

// Runs a scope with the process's LC_NUMERIC set to a locale that writes
// and reads numbers with a decimal comma, to show that packet and settings
// texts do not depend on the process locale. Such a locale is rarely
// installed, so the first use builds one from the system's locale sources
// into a private directory (localedef). One scope at a time; it changes a
// process-wide setting, so tests that run threads beside it must not read
// numbers through the C library meanwhile.

#include <string>

namespace Testing {

class DecimalCommaLocale {
 public:
  DecimalCommaLocale();
  ~DecimalCommaLocale();
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  // False when no such locale could be had here; the test then skips.
  bool Active() const { return !Previous.empty(); }

 private:
  std::string Previous;  // the LC_NUMERIC to restore; empty when not active
};

}  // namespace Testing
