#pragma once

// Codes of the network transport's errors and traces (facility 3).

#include <cstdint>

namespace Network {

inline constexpr uint32_t NetworkFacility = 0x3;

// A socket stopper could not make its self-pipe; the system error is the reason.
inline constexpr uint32_t ErrorSocketStopperCreate = 0x3042E;
// A socket stopper's wait failed (traced only).
inline constexpr uint32_t ErrorSocketStopperWait = 0x3042F;

}  // namespace Network
