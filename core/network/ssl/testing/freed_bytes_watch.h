#pragma once

// Finds secret bytes that the heap gets back unwiped: while a watch lives,
// every block freed through sized operator delete (the deallocation of
// std::vector and std::string) is searched for the watched bytes. Blocks
// that OpenSSL frees are its own to wipe and are not searched.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace TlsTesting {

class FreedBytesWatch {
 public:
  // One watch at a time.
  explicit FreedBytesWatch(std::vector<uint8_t> watched);
  ~FreedBytesWatch();
  FreedBytesWatch(const FreedBytesWatch&) = delete;
  FreedBytesWatch& operator=(const FreedBytesWatch&) = delete;

  // How many freed blocks held the watched bytes so far.
  size_t Found() const;

 private:
  std::vector<uint8_t> Watched;
};

}  // namespace TlsTesting
