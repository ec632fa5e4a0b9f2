// The network initialisation has nothing to prepare on a plain machine: the
// sockets the library makes work without it.
#include "linux_support.h"

bool DodovAz::NetDHCPInit(bool, bool) { return true; }
