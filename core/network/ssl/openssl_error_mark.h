#pragma once

// Keeps what OpenSSL adds to the calling thread's error queue within a
// scope from outliving it.
//
// Some calls that only test a certificate (X509_verify with the wrong key,
// X509_check_issued or X509_get_ext_d2i on a malformed extension) leave
// entries in the queue even when the test is the answer and nothing failed.
// A TLS handshake reads that queue to tell what went wrong, so entries left
// by a check in its verify callback would later be reported for some other
// call on the same thread. Entries made before the scope stay.

#include <openssl/err.h>

namespace Network {

class OpenSslErrorMark {
 public:
  OpenSslErrorMark() noexcept { ERR_set_mark(); }
  // With nothing queued at the start no mark was set, and the whole queue
  // goes, which is again what the scope added.
  ~OpenSslErrorMark() { ERR_pop_to_mark(); }
  OpenSslErrorMark(const OpenSslErrorMark&) = delete;
  OpenSslErrorMark& operator=(const OpenSslErrorMark&) = delete;
};

}  // namespace Network
