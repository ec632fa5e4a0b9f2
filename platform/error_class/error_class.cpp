// Defines the one virtual function of Common::Error. Being the class's key
// function, it makes this library the single home of the class's virtual table
// and type information, so an error thrown in one library of the process is
// caught as the same type in every other.
#include "common/error.h"

void Common::Error::DummyVirtualMethod() {}
