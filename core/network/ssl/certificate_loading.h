#pragma once

// Reading the certificates that a "file" location names, for the
// certificate file store.
//
// Only regular files are read, also through a symbolic link; FIFOs, sockets
// and devices are skipped, so a listing never blocks on one. A directory
// tree is walked through its real sub-directories only: a symbolic link to a
// directory is not descended, so the walk cannot loop, and it goes only as
// deep as paths that the file system can open, with one directory listing
// (one descriptor) open at a time however deep. Every certificate object made
// here has an absolute location built from the directory's path and the
// entry's name (MakeFileUri, never by parsing), so a "#" or "?" in a file
// name stays part of the path.
//
// Encrypted private keys are not decrypted and no password is asked for: a
// certificate next to one is loaded without a key.
//
// Failures are thrown as Common::Error (network/ssl/error_codes.h). The
// calling thread's OpenSSL error queue is left empty by a failed PEM read.

#include <memory>
#include <vector>

#include "certificate_object_impl.h"
#include "file/dir.h"
#include "file/file.h"
#include "network/ssl/uri.h"

namespace Network {

using CertificateList = std::vector<std::unique_ptr<CertificateObjectImpl>>;

// The certificates that uri names: the tree of its directory when the path
// ends with "/", else of the sub-directory or the one file of that final
// name (with a fragment only the certificate of that thumbprint); a missing
// final name gives none. A relative path is taken from the process's working
// directory. Throws 0x303E9 without uri, 0x30406 for a scheme other than
// "file" or a path that names no directory. Sub-directories are always
// descended; recursive changes nothing.
std::unique_ptr<CertIteratorImpl> EnumCertificatesForFileScheme(const Uri* uri, bool recursive);

// Appends the certificates of the tree under directory. An entry that fails
// to load is skipped. Throws 0x30406 when directory is null.
void LoadCertificatesFromDir(i_dir* directory, CertificateList& list);

// Appends every certificate of the PEM file, with the unencrypted private key
// that OpenSSL pairs with it, each located at location; with a fragment in
// location, only the certificate of that upper-case thumbprint. Throws
// 0x303EB when no BIO can be made, 0x303E9 (OpenSSL's queue as its reasons)
// when the PEM reader fails, 0x303F6 when a certificate cannot be copied.
void LoadCertificatesFromFile(ri_file& file, const Uri& location, CertificateList& list);

}  // namespace Network
