#pragma once

// Folders of PEM certificate files.
//
// A store is opened on a "file" URI (network/ssl/uri.h). The path's part up
// to its last "/" is the store's directory, which must exist (or is made,
// with the create flag); the rest names what is listed: nothing (the path
// ends with "/") for the whole directory tree, a sub-directory for its
// tree, a file for that file, and a fragment the one certificate of that
// file with that thumbprint. A relative path is taken from the process's
// working directory.
//
// A file written by a store holds the private key block (unencrypted, when a
// key is given) and then the certificate block, is named by the upper-case
// SHA-1 thumbprint and ".pem" unless a name is given, and has the mode
// 0600. Reading accepts any PEM file; files that do not load are skipped.
//
// A store and its iterators belong to one thread at a time and take no
// lock. Nothing coordinates processes that install into and read one folder.
// Failures are thrown as Common::Error. The order of the virtual operations
// is part of the contract.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/text.h"
#include "network/ssl/certificate.h"
#include "network/ssl/uri.h"

namespace Network {

class CertificateFolder {
 public:
  // A new store on the same URI and flags.
  virtual std::unique_ptr<CertificateFolder> Clone() const = 0;
  // The URI's text.
  virtual String GetLocation() const = 0;
  virtual const Uri& GetUri() const = 0;
  // The sub-folders of the store's directory, each as a store.
  virtual std::unique_ptr<CertIterator<CertificateFolder>> CreateFolderIterator() = 0;
  // The certificates of the URI as they are now.
  virtual std::unique_ptr<CertificateIterator> CreateCertificateIterator() = 0;
  // Writes the certificate (DER) with the key, when given, into the store's
  // directory, as fileName (a plain name: no "/", not "." or "..") or as
  // the thumbprint and ".pem"; an earlier file of that name is replaced
  // only once the new one is complete. Returns the installed certificate.
  virtual std::unique_ptr<CertificateObject> InstallCertificate(const uint8_t* der, size_t size,
                                                                const KeyData* key,
                                                                const char16_t* fileName) = 0;
  // Removes every file of the URI that holds a certificate with this
  // thumbprint, with everything else that file held. Empty does nothing.
  virtual void UninstallCertificate(const uint8_t* thumbprint, size_t size) = 0;
  virtual ~CertificateFolder() = default;
};

// A store on uri. Throws 0x303F8 for a scheme other than "file" (exactly),
// 0x303F9 when the store's directory is missing and create is false,
// 0x303FA when it cannot be made. subFolders is handed on to the stores of
// sub-folders.
std::unique_ptr<CertificateFolder> OpenCertificateFolder(const Uri& uri, bool create,
                                                         bool subFolders);

}  // namespace Network
