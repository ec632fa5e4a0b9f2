#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "certificate_loading.h"
#include "certificate_object_impl.h"
#include "common/assert.h"
#include "common/cancellation_disabled.h"
#include "common/catalog.h"
#include "common/error.h"
#include "common/random.h"
#include "common/safe_close.h"
#include "common/trace.h"
#include "file/file_name_conversion.h"
#include "file/file_utilities.h"
#include "file/posix_dir.h"
#include "network/ssl/certificate_folder.h"
#include "network/ssl/error_codes.h"
#include "network/ssl/ssl_error.h"
#include "openssl_ptr.h"
#include "secret_bytes.h"

namespace Network {
namespace {

std::unique_ptr<posix_dir> CurrentDir() {
  std::unique_ptr<posix_dir> current = posix_dir::OpenCurrentDir();
  if (!current) {
    throw std::bad_alloc();
  }
  return current;
}

// An error with errno, as the failed call left it, for its reason.
Common::Error ErrnoError(uint32_t code, const char16_t* text, Common::ErrorLocation location) {
  const int failure = errno;
  Common::Error error =
      text == nullptr ? Common::Error(code, location) : Common::Error(code, text, location);
  Common::AddPosixError(error, failure);
  return error;
}

// A descriptor opened here, closed when it goes.
class OwnedDescriptor {
 public:
  OwnedDescriptor() = default;
  explicit OwnedDescriptor(int descriptor) : Descriptor(descriptor) {}
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  ~OwnedDescriptor() { Close(); }

  int Get() const { return Descriptor; }
  void Reset(int descriptor) {
    Close();
    Descriptor = descriptor;
  }
  // 0, or -1 with errno, for a caller that must know whether it worked.
  int Close() {
    if (Descriptor == -1) {
      return 0;
    }
    Common::Detail::CancellationDisabled noStopWhileClosing;
    return SafeClose(std::exchange(Descriptor, -1));
  }

 private:
  int Descriptor = -1;
};

// A new file beside the target in the same directory, which takes the
// target's place only once it is complete; removed unless it did.
class TemporaryFile {
 public:
  // Throws 0x30406 when no file can be made.
  TemporaryFile(int directory, const std::string& target) : Directory(directory) {
    // A random name, so that files left by a crash do not stand in the way;
    // O_EXCL and O_NOFOLLOW make sure that what is written is a new file.
    for (int attempt = 0; attempt < 8; ++attempt) {
      uint8_t random[8];
      if (!GetRandomBytes(random, sizeof random)) {
        break;
      }
      Name = "." + target + ".";
      for (const uint8_t byte : random) {
        Name += "0123456789abcdef"[byte >> 4];
        Name += "0123456789abcdef"[byte & 0xF];
      }
      Name += ".tmp";
      File.Reset(openat(Directory, Name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (File.Get() != -1) {
        return;
      }
      if (errno != EEXIST) {
        throw ErrnoError(ErrorBadLocation, nullptr, TALVERN_LOCATION);
      }
    }
    Name.clear();
    throw Common::Error(ErrorBadLocation, TALVERN_LOCATION);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    File.Close();
    if (!Committed) {
      unlinkat(Directory, Name.c_str(), 0);
    }
  }

  // Appends the bytes of the memory BIO; throws code with text when they
  // cannot all be written.
  void Write(BIO* bytes, uint32_t code, const char16_t* text) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bytes, &data);
    for (size_t written = 0; size > 0 && written < static_cast<size_t>(size);) {
      const ssize_t done = write(File.Get(), data + written, static_cast<size_t>(size) - written);
      if (done < 0 && errno == EINTR) {
        continue;
      }
      if (done <= 0) {
        errno = done == 0 ? ENOSPC : errno;
        throw ErrnoError(code, text, TALVERN_LOCATION);
      }
      written += static_cast<size_t>(done);
    }
  }

  // Makes the file durable (code with text when that fails) and renames it
  // over target (0x30406 when that fails).
  void Commit(const std::string& target, uint32_t code, const char16_t* text) {
    if (fsync(File.Get()) != 0 || File.Close() != 0) {
      throw ErrnoError(code, text, TALVERN_LOCATION);
    }
    if (renameat(Directory, Name.c_str(), Directory, target.c_str()) != 0) {
      throw ErrnoError(ErrorBadLocation, nullptr, TALVERN_LOCATION);
    }
    Committed = true;
  }

 private:
  const int Directory;
  std::string Name;
  OwnedDescriptor File;
  bool Committed = false;
};

// A name in the store's directory itself: neither a path nor the directory.
bool IsPlainFileName(const String& name) {
  return !name.empty() && name.find(u'/') == String::npos && name != u"." && name != u"..";
}

std::string NativeOrThrow(const String& text) {
  std::optional<std::string> native = FileNameToNative(text.c_str());
  if (!native) {
    throw Common::Error(ErrorBadLocation, TALVERN_LOCATION);
  }
  return std::move(*native);
}

// The key as an unencrypted PEM block, in memory that OpenSSL wipes when the
// BIO is freed. Throws 0x307D2 (0x303FC for an unknown key type).
BioPtr PrivateKeyPem(const KeyData& key, EvpPkeyPtr& decoded) {
  WipedBytes blob;
  key.CopyDataTo(blob.Bytes);
  decoded = DecodePrivateKey(blob.Bytes.data(), blob.Bytes.size());
  BioPtr pem(BIO_new(BIO_s_secmem()));
  if (!decoded || !pem ||
      PEM_write_bio_PrivateKey(pem.get(), decoded.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    throw RaiseSslError(Common::Error(
        ErrorWritePrivateKey, GetMessage(Common::Msg::WritePrivateKeyFailed), TALVERN_LOCATION));
  }
  return pem;
}

BioPtr CertificatePem(X509* certificate) {
  BioPtr pem(BIO_new(BIO_s_mem()));
  if (!pem || PEM_write_bio_X509(pem.get(), certificate) != 1) {
    throw RaiseSslError(Common::Error(
        ErrorWriteCertificate, GetMessage(Common::Msg::WriteCertificateFailed), TALVERN_LOCATION));
  }
  return pem;
}

class CertificateFileStore : public CertificateFolder, public CertificateIterator {
 public:
  CertificateFileStore(const Uri& uri, bool create, bool subFolders);

  std::unique_ptr<CertificateFolder> Clone() const override {
    return std::make_unique<CertificateFileStore>(*Where, Create, SubFolders);
  }
  String GetLocation() const override { return Where->ToString(); }
  const Uri& GetUri() const override { return *Where; }
  std::unique_ptr<CertIterator<CertificateFolder>> CreateFolderIterator() override;
  std::unique_ptr<CertificateIterator> CreateCertificateIterator() override {
    return std::make_unique<CertificateFileStore>(*Where, Create, SubFolders);
  }
  std::unique_ptr<CertificateObject> InstallCertificate(const uint8_t* der, size_t size,
                                                        const KeyData* key,
                                                        const char16_t* fileName) override;
  void UninstallCertificate(const uint8_t* thumbprint, size_t hashSize) override;

  // The certificates found when the store was opened.
  void Next() override { Certificates->Next(); }
  bool Valid() const override { return Certificates->Valid(); }
  CertificateObject* Current() override { return Certificates->Current(); }
  const CertificateObject* Current() const override {
    return static_cast<const CertIteratorImpl&>(*Certificates).Current();
  }

 private:
  std::unique_ptr<Uri> Where;
  std::unique_ptr<CertIteratorImpl> Certificates;
  bool Create;
  bool SubFolders;
  // The store's directory as an absolute path ending with "/", fixed when
  // the store is made: installs go there, wherever the process is later.
  String DirectoryPath;
};

// The real sub-directories of a store's directory, each as a store on its
// own tree.
class CertificateFileFolderIterator : public CertIterator<CertificateFolder> {
 public:
  CertificateFileFolderIterator(const Uri& uri, bool subFolders);

  void Next() override;
  bool Valid() const override { return Cursor && !Cursor->HasError(); }
  CertificateFolder* Current() override;
  const CertificateFolder* Current() const override {
    return const_cast<CertificateFileFolderIterator*>(this)->Current();
  }

 private:
  // Moves the cursor onto the next directory, from where it stands.
  void SkipToDirectory();

  std::unique_ptr<Uri> Where;
  std::unique_ptr<i_dir> Directory;
  std::unique_ptr<i_dir::iterator> Cursor;
  std::unique_ptr<Uri> CurrentUri;
  std::unique_ptr<CertificateFileStore> CurrentStore;
  bool SubFolders;
};

CertificateFileStore::CertificateFileStore(const Uri& uri, bool create, bool subFolders)
    : Where(uri.Clone()), Create(create), SubFolders(subFolders) {
  const std::unique_ptr<posix_dir> current = CurrentDir();
  const char16_t* finalName = Where->GetPath().c_str();
  const std::unique_ptr<posix_dir> directory(current->OpenDirOfFile(&finalName));
  if (!directory) {
    throw Common::Error(ErrorBadLocation, TALVERN_LOCATION);
  }
  // An empty directory is there all the same: its iterator holds the end.
  const std::unique_ptr<i_dir::iterator> entries(directory->GetIterator());
  if (!entries ||
      (entries->HasError() && entries->GetLastError().GetCode() != FileErrorEndOfFile)) {
    if (!Create) {
      throw Common::Error(ErrorCertificateFolderMissing, TALVERN_LOCATION);
    }
    const Common::Error made = EnsureDirectoryExists(*directory, nullptr);
    if (made) {
      Common::Error error(ErrorCertificateFolderCreate, TALVERN_LOCATION);
      error.SetReason(made);
      throw error;
    }
  }
  const char16_t* pathText = directory->GetPathText();
  if (pathText == nullptr) {
    throw std::bad_alloc();
  }
  DirectoryPath = pathText;
  Certificates = EnumCertificatesForFileScheme(Where.get(), true);
}

std::unique_ptr<CertIterator<CertificateFolder>> CertificateFileStore::CreateFolderIterator() {
  return std::make_unique<CertificateFileFolderIterator>(*Where, SubFolders);
}

std::unique_ptr<CertificateObject> CertificateFileStore::InstallCertificate(
    const uint8_t* der, size_t size, const KeyData* key, const char16_t* fileName) {
  X509Ptr certificate = DecodeCertificate(der, size);
  if (!certificate) {
    throw Common::Error(ErrorCertificateDecode, TALVERN_LOCATION);
  }
  String name;
  if (fileName != nullptr) {
    // The name comes from outside: it must not lead out of the directory.
    name = fileName;
    if (!IsPlainFileName(name)) {
      throw Common::Error(ErrorBadLocation, TALVERN_LOCATION);
    }
  } else {
    X509_up_ref(certificate.get());
    const CertificateObjectImpl view(X509Ptr(certificate.get()), nullptr, nullptr, 0);
    name = ThumbprintText(view) + u".pem";
  }
  const std::string nativeName = NativeOrThrow(name);
  const OwnedDescriptor directory(
      open(NativeOrThrow(DirectoryPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.Get() == -1) {
    throw ErrnoError(ErrorBadLocation, nullptr, TALVERN_LOCATION);
  }

  TemporaryFile file(directory.Get(), nativeName);
  EvpPkeyPtr privateKey;
  if (key != nullptr) {
    const BioPtr keyPem = PrivateKeyPem(*key, privateKey);
    file.Write(keyPem.get(), ErrorWritePrivateKey, GetMessage(Common::Msg::WritePrivateKeyFailed));
  }
  const char16_t* certificateFailed = GetMessage(Common::Msg::WriteCertificateFailed);
  file.Write(CertificatePem(certificate.get()).get(), ErrorWriteCertificate, certificateFailed);
  file.Commit(nativeName, ErrorWriteCertificate, certificateFailed);

  const std::unique_ptr<Uri> location = MakeFileUri(DirectoryPath + name);
  return std::make_unique<CertificateObjectImpl>(std::move(certificate), std::move(privateKey),
                                                 location.get(), 0);
}

void CertificateFileStore::UninstallCertificate(const uint8_t* thumbprint, size_t hashSize) {
  if (thumbprint == nullptr || hashSize == 0) {
    return;
  }
  const std::unique_ptr<CertIteratorImpl> certificates =
      EnumCertificatesForFileScheme(Where.get(), true);
  const std::unique_ptr<posix_dir> current = CurrentDir();
  std::vector<uint8_t> certHash;
  for (; certificates->Valid(); certificates->Next()) {
    const CertificateObject* cert = certificates->Current();
    if (cert == nullptr) {
      TALVERN_ASSERT(cert);
      continue;
    }
    cert->GetThumbprint(certHash);
    if (certHash.size() != hashSize) {
      TALVERN_ASSERT(certHash.size() == hashSize);
      continue;
    }
    if (std::memcmp(certHash.data(), thumbprint, hashSize) != 0) {
      continue;
    }
    // The file the certificate was read from, as the listing found it: a
    // location text would read a "#" in the file's name as a fragment.
    const auto* loaded = dynamic_cast<const CertificateObjectImpl*>(cert);
    if (loaded == nullptr || loaded->Location() == nullptr) {
      continue;
    }
    current->Remove(loaded->Location()->GetPath().c_str());
    if (current->HasError()) {
      TraceError(Common::TraceWarning, TakeLastError(*current));
    }
  }
}

CertificateFileFolderIterator::CertificateFileFolderIterator(const Uri& uri, bool subFolders)
    : Where(uri.Clone()), SubFolders(subFolders) {
  const std::unique_ptr<posix_dir> current = CurrentDir();
  const char16_t* finalName = Where->GetPath().c_str();
  Directory.reset(current->OpenDirOfFile(&finalName));
  if (Directory) {
    Cursor.reset(Directory->GetIterator());
    SkipToDirectory();
  }
}

void CertificateFileFolderIterator::SkipToDirectory() {
  while (Valid() && Cursor->GetType() != EntryTypeDirectory) {
    Cursor->Next();
  }
}

void CertificateFileFolderIterator::Next() {
  if (!Valid()) {
    return;
  }
  CurrentStore.reset();
  CurrentUri.reset();
  Cursor->Next();
  SkipToDirectory();
}

CertificateFolder* CertificateFileFolderIterator::Current() {
  if (!Valid()) {
    return nullptr;
  }
  if (!CurrentStore) {
    // The sub-directory's own tree, with a path ending in "/" so that the
    // store installs into it.
    const char16_t* pathText = Directory->GetPathText();
    CurrentUri =
        MakeFileUri(String(pathText == nullptr ? u"" : pathText) + Cursor->GetName() + u"/");
    CurrentStore = std::make_unique<CertificateFileStore>(*CurrentUri, false, SubFolders);
  }
  return CurrentStore.get();
}

}  // namespace

std::unique_ptr<CertificateFolder> OpenCertificateFolder(const Uri& uri, bool create,
                                                         bool subFolders) {
  if (uri.GetScheme() != u"file") {
    throw Common::Error(ErrorCertificateFolderScheme, TALVERN_LOCATION);
  }
  return std::make_unique<CertificateFileStore>(uri, create, subFolders);
}

}  // namespace Network
