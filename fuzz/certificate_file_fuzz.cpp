// A PEM file of certificates and keys as it lies in a certificate folder:
// the bytes are written as the one file of a directory made once per
// process, and read as callers read it. A store on the file lists its
// certificates, each read through every accessor; each is listed again
// alone by its thumbprint as the fragment; the directory is parsed as a
// trusted folder and every certificate of the file is tested against it.
// Each input leaves the directory empty and the thread's OpenSSL error
// queue as it found it. Any assertion is a finding.
#include <openssl/err.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/utf_conversion.h"
#include "fuzz/assertion_finding.h"
#include "fuzz/certificate_reading.h"
#include "fuzz/require.h"
#include "network/ssl/certificate.h"
#include "network/ssl/certificate_folder.h"
#include "network/ssl/uri.h"
#include "trusted_folder.h"

namespace {

using FuzzSeeds::ReadAll;
using FuzzSeeds::Require;
using FuzzSeeds::Try;

std::string& Directory() {
  static std::string directory;
  return directory;
}

std::string FilePath() { return Directory() + "/certificates.pem"; }

void RemoveDirectory() {
  unlink(FilePath().c_str());
  rmdir(Directory().c_str());
}

void WriteFile(const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(FilePath().c_str(), "wb");
  Require(file != nullptr, "the file is made");
  const bool written = std::fwrite(data, 1, size, file) == size;
  Require(std::fclose(file) == 0 && written, "the file is written");
}

std::unique_ptr<Network::CertificateIterator> List(const String& fragment) {
  const std::unique_ptr<Network::Uri> location =
      Network::MakeFileUri(Utf8ToUtf16(FilePath()), fragment);
  return Network::OpenCertificateFolder(*location, false, true)->CreateCertificateIterator();
}

void ReadFile() {
  std::unique_ptr<Network::CertificateIterator> listed;
  try {
    listed = List(String());
  } catch (const Common::Error&) {
    Require(ERR_peek_error() == 0, "a refused file leaves the OpenSSL error queue empty");
    return;
  }
  std::shared_ptr<const Network::TrustedFolder> trusted;
  Try([&] {
    trusted = Network::ParseTrustedFolder(*Network::MakeFileUri(Utf8ToUtf16(Directory() + "/")));
  });
  for (; listed->Valid(); listed->Next()) {
    Network::CertificateObject& certificate = *listed->Current();
    ReadAll(certificate);
    if (trusted) {
      Try([&] { (void)Network::ChainsToTrustedFolder(certificate, *trusted); });
    }
    Try([&] {
      const String thumbprint = Network::ThumbprintText(certificate);
      const std::unique_ptr<Network::CertificateIterator> alone = List(thumbprint);
      Require(alone->Valid(), "a listed certificate is found by its thumbprint");
      for (; alone->Valid(); alone->Next()) {
        Require(Network::ThumbprintText(*alone->Current()) == thumbprint,
                "a fragment lists only its certificate");
      }
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No configuration of the machine changes what a certificate reads as.
  setenv("OPENSSL_CONF", "/dev/null", 0);
  FuzzSeeds::AbortOnAssertions();
  char pattern[] = "/tmp/fuzz_certificate_file_XXXXXX";
  Require(mkdtemp(pattern) != nullptr, "a temporary directory is made");
  Directory() = pattern;
  std::atexit(RemoveDirectory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteFile(data, size);
  Try(ReadFile);
  ERR_clear_error();
  unlink(FilePath().c_str());
  return 0;
}
