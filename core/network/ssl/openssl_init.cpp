#include <openssl/ssl.h>

#include <atomic>
#include <mutex>

#include "common/static_recursive_mutex.h"
#include "ssl_socket.h"

namespace Network {
namespace {

std::atomic<bool> Initialised{false};
// Static storage of zeros: usable from any static constructor.
Common::StaticRecursiveMutex InitLock;

}  // namespace

void InitOpenSsl() {
  if (Initialised.load(std::memory_order_acquire)) {
    return;
  }
  std::lock_guard guard(InitLock);
  if (Initialised.load(std::memory_order_relaxed)) {
    return;
  }
  // OpenSSL 3 initialises itself on first use as well; asking for it here
  // keeps the error strings loaded before the first handshake traces them.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  Initialised.store(true, std::memory_order_release);
}

}  // namespace Network
