#pragma once

// Test seams of the pipe listeners' accept threads.

namespace Network::Testing {

// The next count accepts of every pipe listener fail: with errnoValue as if
// accept had failed so (the client stays pending), or, for errnoValue 0, as
// if memory ran out just after a connection was accepted.
void FailPipeAccepts(int errnoValue, int count);

}  // namespace Network::Testing
