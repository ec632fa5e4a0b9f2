#pragma once

// Test seams of the obscurer: the library itself never installs a thread's
// obscurer, and makes obscurers only over the values in effect.

#include <memory>

#include "serialize/obscurer.h"

namespace Serialization {

// A Blowfish obscurer over the given values, whatever is in effect; null
// when SetObscurerConfiguration would refuse them.
std::unique_ptr<Obscurer> CreateBlowfishObscurerForTesting(
    const ObscurerConfiguration& configuration);

// Makes the borrowed obscurer the calling thread's own, which it must
// outlive while it is set; null gives the thread the default again. False
// when the thread's slot could not be set (the slot does not exist, or the
// process is exiting).
bool SetThreadObscurerForTesting(Obscurer* obscurer);

}  // namespace Serialization
