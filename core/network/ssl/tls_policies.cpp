/*
 * Turns a socket's policy numbers and role into handshake choices: whether it needs a certificate
 * of its own, whether it verifies its peer, and which OpenSSL cipher string goes on its
 * connection. The functions keep no state. An unknown certificate policy trips an assertion and
 * then counts as false.
 */
#include "common/assert.h"
#include "ssl_socket.h"

namespace Network {
namespace {

constexpr uint16_t ClientSide = 0;
constexpr uint16_t ServerSide = 1;

}  // namespace

bool NeedsCertificate(uint32_t certificatePolicy, uint16_t role) {
  switch (certificatePolicy) {
    case 0:
      return false;
    case 1:
      return role == ClientSide;
    case 2:
      return role == ServerSide;
    case 3:
      return true;
    default:
      TALVERN_ASSERT(!"wrong certificate policy supplied!");
      return false;
  }
}

// The mirror of NeedsCertificate: the side that verifies under policy 1 or 2 is the one whose peer
// needs a certificate, so both switches must change together.
bool NeedsVerification(uint32_t certificatePolicy, uint16_t role) {
  switch (certificatePolicy) {
    case 0:
      return false;
    case 1:
      return role == ServerSide;
    case 2:
      return role == ClientSide;
    case 3:
      return true;
    default:
      TALVERN_ASSERT(!"wrong certificate policy supplied!");
      return false;
  }
}

const char* CipherListOf(uint32_t cipherPolicy, bool aes256First) {
  // The "ALL" lists would otherwise take in the anonymous suites, with which
  // a peer could skip the certificate verification these policies ask for.
  switch (cipherPolicy) {
    case 1:
      return aes256First ? "ADH-AES256-SHA:ADH-AES128-SHA" : "ADH-AES128-SHA:ADH-AES256-SHA";
    case 2:
      return aes256First ? "AES256:AES128:!ADH:ALL:!aNULL" : "AES128:AES256:!ADH:ALL:!aNULL";
    case 3:
      return aes256First ? "DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:ALL:!aNULL"
                         : "DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA:ALL:!aNULL";
    // Null makes SetCipherList leave the connection's list as it is; policy 0 and unknown policies
    // end here without an assertion.
    default:
      return nullptr;
  }
}

}  // namespace Network
