#include "certificate_loading.h"

#include <openssl/pem.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "file/file_name_conversion.h"
#include "file/posix_dir.h"
#include "file_bio.h"
#include "network/ssl/error_codes.h"
#include "network/ssl/ssl_error.h"

namespace Network {
namespace {

String PathTextOf(i_dir& directory) {
  const char16_t* text = directory.GetPathText();
  return text == nullptr ? String() : String(text);
}

// A regular file, or a symbolic link that leads to one now. Opening anything
// else for reading could block (a FIFO) or read without end (a device).
bool IsRegularFile(uint32_t type, const String& path) {
  if (type == EntryTypeRegular) {
    return true;
  }
  if (type != EntryTypeSymbolicLink) {
    return false;
  }
  const std::optional<std::string> native = FileNameToNative(path.c_str());
  struct stat status {};
  return native && stat(native->c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The entry the iterator stands on: a real directory is walked, a regular
// file read with the given fragment as its filter; anything else is skipped.
void LoadEntry(i_dir& directory, i_dir::iterator& entry, const String& fragment,
               CertificateList& list) {
  const uint32_t type = entry.GetType();
  if (type == EntryTypeDirectory) {
    const std::unique_ptr<i_dir> subDirectory(directory.OpenSubDir(&entry));
    LoadCertificatesFromDir(subDirectory.get(), list);
    return;
  }
  const String path = PathTextOf(directory) + entry.GetName();
  if (!IsRegularFile(type, path)) {
    return;
  }
  const std::unique_ptr<ri_file> file(directory.OpenFile(&entry, false));
  if (!file || directory.HasError()) {
    return;
  }
  const std::unique_ptr<Uri> location = MakeFileUri(path, fragment);
  LoadCertificatesFromFile(*file, *location, list);
}

}  // namespace

std::unique_ptr<CertIteratorImpl> EnumCertificatesForFileScheme(const Uri* uri, bool recursive) {
  (void)recursive;
  if (uri == nullptr) {
    throw Common::Error(ErrorCertificateNoData, TALVERN_LOCATION);
  }
  if (uri->GetScheme() != u"file") {
    throw Common::Error(ErrorBadLocation, TALVERN_LOCATION);
  }
  const std::unique_ptr<posix_dir> current = posix_dir::OpenCurrentDir();
  if (!current) {
    throw std::bad_alloc();
  }
  const char16_t* finalName = uri->GetPath().c_str();
  const std::unique_ptr<i_dir> directory(current->OpenDirOfFile(&finalName));
  if (!directory) {
    throw Common::Error(ErrorBadLocation, TALVERN_LOCATION);
  }
  CertificateList list;
  if (*finalName == u'\0') {
    LoadCertificatesFromDir(directory.get(), list);
  } else {
    const std::unique_ptr<i_dir::iterator> entry(directory->GetIterator(finalName));
    if (entry && !entry->HasError()) {
      LoadEntry(*directory, *entry, uri->GetFragment(), list);
    }
  }
  return std::make_unique<CertIteratorImpl>(std::move(list));
}

void LoadCertificatesFromDir(i_dir* directory, CertificateList& list) {
  if (directory == nullptr) {
    throw Common::Error(ErrorBadLocation, TALVERN_LOCATION);
  }
  // Sub-directories are walked once this listing is closed: an open listing
  // holds a descriptor, and one per level of a deep tree would take up the
  // process's descriptors.
  std::vector<std::unique_ptr<i_dir>> subDirectories;
  {
    const std::unique_ptr<i_dir::iterator> entries(directory->GetIterator());
    if (!entries) {
      return;
    }
    // The end of the directory shows as the iterator's error.
    for (; !entries->HasError(); entries->Next()) {
      try {
        if (entries->GetType() == EntryTypeDirectory) {
          subDirectories.emplace_back(directory->OpenSubDir(entries.get()));
        } else {
          LoadEntry(*directory, *entries, String(), list);
        }
      } catch (const Common::Error&) {
        // A file that does not load is no certificate of the folder.
      }
    }
  }
  for (const std::unique_ptr<i_dir>& subDirectory : subDirectories) {
    if (subDirectory) {
      LoadCertificatesFromDir(subDirectory.get(), list);
    }
  }
}

void LoadCertificatesFromFile(ri_file& file, const Uri& location, CertificateList& list) {
  const std::shared_ptr<BIO> bio = CreateFileBio(file);
  if (!bio) {
    throw Common::Error(ErrorCertificateNoBio, TALVERN_LOCATION);
  }
  // No password callback: encrypted keys stay undecrypted, nobody is asked.
  const X509InfoStackPtr entries(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  if (!entries) {
    throw RaiseSslError(Common::Error(ErrorCertificateNoData, TALVERN_LOCATION));
  }
  const String& fragment = location.GetFragment();
  for (int index = 0; index < sk_X509_INFO_num(entries.get()); ++index) {
    const X509_INFO* entry = sk_X509_INFO_value(entries.get(), index);
    if (entry->x509 == nullptr) {
      continue;
    }
    X509Ptr certificate(X509_dup(entry->x509));
    if (!certificate) {
      throw Common::Error(ErrorCertificateCopy, TALVERN_LOCATION);
    }
    EvpPkeyPtr key;
    if (entry->x_pkey != nullptr && entry->x_pkey->dec_pkey != nullptr) {
      key = CopyPrivateKey(entry->x_pkey->dec_pkey);
    }
    auto object = std::make_unique<CertificateObjectImpl>(std::move(certificate), std::move(key),
                                                          &location, 0);
    if (!fragment.empty() && ThumbprintText(*object) != fragment) {
      continue;
    }
    list.push_back(std::move(object));
  }
}

}  // namespace Network
