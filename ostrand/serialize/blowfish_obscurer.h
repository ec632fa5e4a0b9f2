#pragma once

// The Blowfish obscurer over a given set of values, for the process state
// and the test seam.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "serialize/obscurer.h"

namespace Serialization {

// An ObscurerConfiguration checked and laid out as the cipher uses it. Plain
// arrays: the values stay readable while static objects are destroyed.
struct ObscurerValues {
  std::array<uint8_t, 17> Key;  // the 16 characters and their terminating zero
  std::array<uint8_t, 8> InitialisationVector;
  std::array<char16_t, 11> Prefix;
};

// The values of a configuration, or nullopt when a value has the wrong
// length or a character outside ASCII.
std::optional<ObscurerValues> ObscurerValuesOf(const ObscurerConfiguration& configuration);
ObscurerConfiguration ObscurerConfigurationOf(const ObscurerValues& values);

std::unique_ptr<Obscurer> MakeBlowfishObscurer(const ObscurerValues& values);

}  // namespace Serialization
