#pragma once

// The platform's Linux support library, as far as the library uses it.
//
// Every function may be called from any thread.

namespace DodovAz {

// Prepares the platform's network layer; the library calls it before it
// creates a socket or converts an address. Calling it again does nothing
// more. The library passes (true, true) and relies on nothing it returns.
bool NetDHCPInit(bool, bool);

}  // namespace DodovAz
