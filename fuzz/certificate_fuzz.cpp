// A certificate and key blob as a hand-over record or an installing caller
// hands them over: a 16-bit little-endian length, that many bytes of DER
// certificate, and the rest as the private key blob (key type, DER key).
// The same bytes are also a store's PEM file, read through the file BIO by
// the loader of "file" locations. What decodes is read through every
// accessor of the certificate object, of its copy and of its chain, and
// exported again.
#include <openssl/err.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "certificate_loading.h"
#include "certificate_object_impl.h"
#include "common/error.h"
#include "file/file_utilities.h"
#include "file/memfile.h"
#include "fuzz/assertion_finding.h"
#include "fuzz/certificate_reading.h"
#include "network/ssl/certificate.h"
#include "network/ssl/uri.h"

using FuzzSeeds::ReadAll;
using FuzzSeeds::Try;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No configuration of the machine changes what a certificate reads as.
  setenv("OPENSSL_CONF", "/dev/null", 0);
  FuzzSeeds::AbortOnAssertions();
  return 0;
}

// The input as the whole of a store's file.
void ReadPemFile(const uint8_t* data, size_t size) {
  Try([&] {
    const std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
    Write(*file, data, size);
    file->SeekSet(0);
    const std::unique_ptr<Network::Uri> location = Network::MakeFileUri(u"/store/file.pem");
    Network::CertificateList certificates;
    Network::LoadCertificatesFromFile(*file, *location, certificates);
    for (const auto& certificate : certificates) {
      ReadAll(*certificate);
    }
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReadPemFile(data, size);
  ERR_clear_error();
  if (size < 2) {
    return 0;
  }
  const size_t certificateSize = std::min<size_t>(data[0] | data[1] << 8, size - 2);
  // Each part in a block of exactly its size, so that a read past it is
  // caught.
  const std::vector<uint8_t> der(data + 2, data + 2 + certificateSize);
  const std::vector<uint8_t> blob(data + 2 + certificateSize, data + size);
  Try([&] {
    Network::EvpPkeyPtr key = Network::DecodePrivateKey(blob.data(), blob.size());
    Network::X509Ptr decoded = Network::DecodeCertificate(der.data(), der.size());
    if (!decoded) {
      return;
    }
    const std::unique_ptr<Network::Uri> location = Network::MakeFileUri(u"/store/certificate.pem");
    Network::CertificateObjectImpl certificate(std::move(decoded), std::move(key), location.get(),
                                               0);
    ReadAll(certificate);
    Try([&] { ReadAll(*certificate.Clone()); });
    Try([&] {
      certificate.AddChainCertificate(der.data(), der.size());
      certificate.AddChainCertificate(blob.data(), blob.size());
    });
    const std::unique_ptr<Network::CertificateIterator> chain = certificate.GetChain();
    for (; chain->Valid(); chain->Next()) {
      ReadAll(*chain->Current());
    }
  });
  // The thread's OpenSSL error queue is left as it was found.
  ERR_clear_error();
  return 0;
}
