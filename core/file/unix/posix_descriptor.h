#pragma once

// The owner of a descriptor opened through the platform's DodovAzOpen.

#include <utility>

// Closes the descriptor it holds with DodovAzClose when it goes, with the
// thread's cancellation disabled, so that the destructor never unwinds. -1
// stands for none. Movable, not copyable; one thread at a time.
class PosixDescriptor {
 public:
  explicit PosixDescriptor(int descriptor) noexcept : Descriptor(descriptor) {}
  PosixDescriptor(PosixDescriptor&& other) noexcept : Descriptor(other.Release()) {}
  PosixDescriptor& operator=(PosixDescriptor&&) = delete;
  ~PosixDescriptor();

  int Get() const { return Descriptor; }
  // Gives the descriptor up to the caller, who closes it.
  int Release() { return std::exchange(Descriptor, -1); }

 private:
  int Descriptor;
};
