#pragma once

// An OpenSSL BIO that reads lines from a file of the file object model, so
// that OpenSSL's PEM reader can read a certificate file opened through a
// directory object.
//
// The BIO's method "ri_file" (type 0x0402) has only gets and destroy: it is
// for line readers such as PEM_X509_INFO_read_bio. gets reads at most size - 1
// bytes, keeps them up to and including the first line feed, always
// terminates the text inside the buffer and moves the file back to just
// after the line; a size below 2 gives 0. destroy leaves the file open.
// gets is no cancellation point: a thread is never unwound from inside
// OpenSSL's reader.
//
// The file is borrowed: it must outlive the BIO. A BIO is used by one thread
// at a time, like its file.

#include <openssl/bio.h>

#include <memory>

#include "file/file.h"

namespace Network {

// A BIO over file, freed with BIO_free when the last holder goes; empty when
// OpenSSL cannot make it.
std::shared_ptr<BIO> CreateFileBio(ri_file& file);

}  // namespace Network
