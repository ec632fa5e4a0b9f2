#pragma once

// A value that may be absent, as the serialized "optional_type" elements and
// the typed optional fields of the interfaces carry it. Reading an absent
// value is an error of the caller's protocol, so it throws.

#include <cstdint>
#include <utility>

#include "common/error.h"

namespace Common {

inline constexpr uint32_t ErrorOptionalValueIsNull = 0xAC0001;

namespace Detail {
// Throws Common::Error 0xAC0001 with the catalog text "The optional value is
// null." (or the out-of-memory error) at location.
[[noreturn]] void ThrowOptionalValueIsNull(ErrorLocation location);
}  // namespace Detail

template <typename T>
class Optional {
 public:
  // Null.
  Optional() = default;
  explicit Optional(T value) : Null(0), Value(std::move(value)) {}

  bool IsNull() const { return Null != 0; }

  // The value; throws Common::Error 0xAC0001 when null.
  const T& Get() const {
    if (Null) {
      Detail::ThrowOptionalValueIsNull(TALVERN_LOCATION);
    }
    return Value;
  }
  T& Get() {
    if (Null) {
      Detail::ThrowOptionalValueIsNull(TALVERN_LOCATION);
    }
    return Value;
  }

  void Set(T value) {
    Value = std::move(value);
    Null = 0;
  }
  // Makes it null and drops the value it held.
  void SetNull() {
    Value = T();
    Null = 1;
  }

 private:
  uint8_t Null = 1;  // 1 while there is no value
  T Value{};
};

}  // namespace Common
