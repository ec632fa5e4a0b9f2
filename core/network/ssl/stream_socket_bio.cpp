#include "stream_socket_bio.h"

#include "openssl_ptr.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace Network {
namespace {

int StreamSocketWrite(BIO* bio, const char* data, int size) {
  auto* buffers = static_cast<TlsTransportBuffers*>(BIO_get_data(bio));
  return buffers ? buffers->Write(bio, data, size) : -1;
}

int StreamSocketRead(BIO* bio, char* buffer, int size) {
  auto* buffers = static_cast<TlsTransportBuffers*>(BIO_get_data(bio));
  return buffers ? buffers->Read(bio, buffer, size) : -1;
}

long StreamSocketControl(BIO* bio, int command, long number, void*) {
  switch (command) {
    case BIO_CTRL_RESET:
      return 1;
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(bio, static_cast<int>(number));
      return 1;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
    case BIO_C_SET_FD:
    case BIO_C_GET_FD:
      return 1;
    default:
      return 0;
  }
}

// The buffers belong to the socket, not to the BIO.
int StreamSocketDestroy(BIO*) { return 1; }

BIO_METHOD* StreamSocketBioMethod() {
  // Made once, after OpenSSL initialised, so it goes before OpenSSL's own
  // clean-up at exit.
  static const BioMethodPtr method = [] {
    BioMethodPtr made(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "stream_socket"));
    if (made && (BIO_meth_set_write(made.get(), StreamSocketWrite) != 1 ||
                 BIO_meth_set_read(made.get(), StreamSocketRead) != 1 ||
                 BIO_meth_set_ctrl(made.get(), StreamSocketControl) != 1 ||
                 BIO_meth_set_destroy(made.get(), StreamSocketDestroy) != 1)) {
      made.reset();
    }
    return made;
  }();
  return method.get();
}

}  // namespace

void TlsTransportBuffers::AppendInbound(const uint8_t* data, size_t size) {
  std::lock_guard guard(InboundLock);
  if (InboundStart == Inbound.size()) {
    Inbound.clear();
    InboundStart = 0;
  }
  Inbound.insert(Inbound.end(), data, data + size);
  ++InboundArrivals;
}

uint64_t TlsTransportBuffers::Arrivals() const {
  std::lock_guard guard(InboundLock);
  return InboundArrivals;
}

void TlsTransportBuffers::TakeOutbound(std::vector<uint8_t>& spare) {
  spare.clear();
  Outbound.swap(spare);
}

void TlsTransportBuffers::Clear() {
  Outbound.clear();
  std::lock_guard guard(InboundLock);
  Inbound.clear();
  InboundStart = 0;
}

int TlsTransportBuffers::Read(BIO* bio, char* buffer, int size) noexcept {
  BIO_clear_retry_flags(bio);
  if (size <= 0) {
    return 0;
  }
  try {
    std::lock_guard guard(InboundLock);
    const size_t available = Inbound.size() - InboundStart;
    if (available == 0) {
      WantedBytes = static_cast<size_t>(size);
      SeenArrivals = InboundArrivals;
      BIO_set_retry_read(bio);
      return -1;
    }
    const size_t count = std::min(available, static_cast<size_t>(size));
    std::memcpy(buffer, Inbound.data() + InboundStart, count);
    InboundStart += count;
    return static_cast<int>(count);
  } catch (...) {
    // A lock that cannot be taken; no C++ exception may cross OpenSSL.
    return -1;
  }
}

int TlsTransportBuffers::Write(BIO* bio, const char* data, int size) noexcept {
  BIO_clear_retry_flags(bio);
  if (size <= 0) {
    return 0;
  }
  try {
    // As bytes, so that the copy is one block move.
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    Outbound.insert(Outbound.end(), bytes, bytes + size);
  } catch (...) {
    // Out of memory: the write fails without a retry flag, which fails the
    // TLS call. No C++ exception may cross OpenSSL.
    return -1;
  }
  return size;
}

BIO* CreateStreamSocketBio(TlsTransportBuffers& buffers) {
  BIO_METHOD* method = StreamSocketBioMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (bio) {
    BIO_set_data(bio, &buffers);
    BIO_set_init(bio, 1);
  }
  return bio;
}

int AttachStreamSocketBio(SSL* connection, TlsTransportBuffers& buffers) {
  BIO* bio = CreateStreamSocketBio(buffers);
  if (!bio) {
    // OpenSSL 3 keeps no function codes: the entry names library and reason.
    ERR_raise(ERR_LIB_SSL, ERR_R_BUF_LIB);
    return 0;
  }
  SSL_set_bio(connection, bio, bio);
  return 1;
}

}  // namespace Network
