#pragma once

// Codes of the network transport's errors and traces (facility 3).

#include <cstdint>

namespace Network {

inline constexpr uint32_t NetworkFacility = 0x3;

// A socket stopper could not make its self-pipe; the system error is the reason.
inline constexpr uint32_t ErrorSocketStopperCreate = 0x3042E;
// A socket stopper's wait failed (traced only).
inline constexpr uint32_t ErrorSocketStopperWait = 0x3042F;


// A pipe listener could not make, bind or set up its socket file.
inline constexpr uint32_t ErrorPipeCreate = 0x3043C;
// A pipe listener's accept failed; traced, and the listener goes on.
inline constexpr uint32_t ErrorPipeAccept = 0x3043D;
// A pipe listener could not listen on its socket.
inline constexpr uint32_t ErrorPipeListen = 0x3043E;
// A framed message could not be read from a pipe.
inline constexpr uint32_t ErrorPipeReceive = 0x30420;

}  // namespace Network
