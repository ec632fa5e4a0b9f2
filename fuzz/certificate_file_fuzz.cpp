// PEM files of certificates and keys as they lie in certificate folders:
// a 16-bit little-endian length, that many bytes of the one file of a
// trusted folder, and the rest as a file a store lists. The files are
// written into a directory made once per process and read as callers read
// them. Every certificate the store lists is read through every accessor
// and listed again alone by its thumbprint as the fragment; then, with the
// file's other certificates as its chain, as a peer presents one, it is
// tested against the trusted folder. Each input leaves the directory as it
// found it, and the thread's OpenSSL error queue empty. Any assertion is a
// finding.
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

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

std::string TrustedDirectory() { return Directory() + "/trusted/"; }
std::string TrustedPath() { return TrustedDirectory() + "anchors.pem"; }
std::string ListedPath() { return Directory() + "/listed.pem"; }

void RemoveFiles() {
  unlink(TrustedPath().c_str());
  unlink(ListedPath().c_str());
}

void RemoveDirectory() {
  RemoveFiles();
  rmdir(TrustedDirectory().c_str());
  rmdir(Directory().c_str());
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  Require(file != nullptr, "the file is made");
  const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  Require(std::fclose(file) == 0 && written, "the file is written");
}

std::unique_ptr<Network::CertificateIterator> List(const String& fragment) {
  const std::unique_ptr<Network::Uri> location =
      Network::MakeFileUri(Utf8ToUtf16(ListedPath()), fragment);
  return Network::OpenCertificateFolder(*location, false, true)->CreateCertificateIterator();
}

// The DER bytes of every certificate the store lists.
std::vector<std::vector<uint8_t>> ListedCertificates() {
  std::vector<std::vector<uint8_t>> certificates;
  for (const std::unique_ptr<Network::CertificateIterator> listed = List(String()); listed->Valid();
       listed->Next()) {
    Try([&] {
      std::vector<uint8_t> der;
      listed->Current()->GetCertificate(der, Network::CertificateFormatDer);
      certificates.push_back(std::move(der));
    });
  }
  return certificates;
}

void ReadFiles() {
  std::unique_ptr<Network::CertificateIterator> listed;
  try {
    listed = List(String());
  } catch (const Common::Error&) {
    Require(ERR_peek_error() == 0, "a refused file leaves the OpenSSL error queue empty");
    return;
  }
  std::shared_ptr<const Network::TrustedFolder> trusted;
  Try([&] {
    trusted = Network::ParseTrustedFolder(*Network::MakeFileUri(Utf8ToUtf16(TrustedDirectory())));
  });
  const std::vector<std::vector<uint8_t>> chain = ListedCertificates();
  for (size_t index = 0; listed->Valid(); listed->Next(), ++index) {
    Network::CertificateObject& certificate = *listed->Current();
    ReadAll(certificate);
    Try([&] {
      const String thumbprint = Network::ThumbprintText(certificate);
      const std::unique_ptr<Network::CertificateIterator> alone = List(thumbprint);
      Require(alone->Valid(), "a listed certificate is found by its thumbprint");
      for (; alone->Valid(); alone->Next()) {
        Require(Network::ThumbprintText(*alone->Current()) == thumbprint,
                "a fragment lists only its certificate");
      }
    });
    if (!trusted) {
      continue;
    }
    Try([&] {
      for (size_t link = 0; link < chain.size(); ++link) {
        if (link != index) {
          certificate.AddChainCertificate(chain[link].data(), chain[link].size());
        }
      }
      (void)Network::ChainsToTrustedFolder(certificate, *trusted);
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
  Require(mkdir(TrustedDirectory().c_str(), 0700) == 0, "the trusted folder is made");
  std::atexit(RemoveDirectory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const size_t trustedSize = std::min<size_t>(data[0] | data[1] << 8, size - 2);
  WriteFile(TrustedPath(), data + 2, trustedSize);
  WriteFile(ListedPath(), data + 2 + trustedSize, size - 2 - trustedSize);
  Try(ReadFiles);
  ERR_clear_error();
  RemoveFiles();
  return 0;
}
