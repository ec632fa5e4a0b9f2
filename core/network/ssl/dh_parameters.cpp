#include "dh_parameters.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <mutex>

#include "common/catalog.h"
#include "common/messages.h"
#include "common/trace.h"
#include "network/ssl/error_codes.h"
#include "network/ssl/ssl_error.h"

namespace Network {
namespace {

using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<EVP_PKEY_CTX_free>>;

// A named group: nothing is generated, so making it costs next to nothing
// and a handshake never waits for prime generation.
EvpPkeyPtr MakeGroupParameters() {
  EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  char groupName[] = "ffdhe2048";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* made = nullptr;
  if (!context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
      EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_KEY_PARAMETERS,
                        const_cast<OSSL_PARAM*>(params)) <= 0) {
    return nullptr;
  }
  return EvpPkeyPtr(made);
}

struct ProcessParameters {
  std::mutex Lock;
  EvpPkeyPtr Parameters;  // guarded by Lock
};

ProcessParameters& Shared() {
  // Made on first use, after OpenSSL has initialised, so it is destroyed
  // before OpenSSL's own clean-up at exit.
  static ProcessParameters shared;
  return shared;
}

}  // namespace

EvpPkeyPtr DhParameters() noexcept {
  try {
    ProcessParameters& shared = Shared();
    std::lock_guard guard(shared.Lock);
    if (!shared.Parameters) {
      shared.Parameters = MakeGroupParameters();
      if (!shared.Parameters) {
        TraceError(4, RaiseSslError(Common::Error(
                          ErrorSslGeneral, GetMessage(Common::Msg::SslDhParametersFailed),
                          TALVERN_LOCATION)));
        return nullptr;
      }
    }
    if (EVP_PKEY_up_ref(shared.Parameters.get()) != 1) {
      return nullptr;
    }
    return EvpPkeyPtr(shared.Parameters.get());
  } catch (...) {
    // Only a lock that cannot be taken gets here; no forced unwind can
    // start inside (nothing here is a cancellation point).
    return nullptr;
  }
}

}  // namespace Network
