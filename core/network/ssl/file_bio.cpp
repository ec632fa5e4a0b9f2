#include "file_bio.h"

#include <cstdint>
#include <cstring>

#include "common/cancellation_disabled.h"

namespace Network {
namespace {

// The value of BIO_TYPE_FILE: to OpenSSL the BIO is a file.
constexpr int FileBioType = 0x0402;

int FileBioGets(BIO* bio, char* buffer, int size) {
  if (size < 1) {
    return 0;
  }
  buffer[0] = '\0';
  // One byte stays for the terminator, so a line as long as the buffer never
  // writes past it.
  if (size < 2) {
    return 0;
  }
  // A read is a cancellation point, and OpenSSL's PEM reader above this
  // callback is C: an unwinding from here would cross its frames and leak
  // what it holds. A stop that comes meanwhile acts after the reader.
  const Common::Detail::CancellationDisabled noStopInsideOpenSsl;
  auto* file = static_cast<ri_file*>(BIO_get_data(bio));
  uint64_t done = 0;
  file->Read(buffer, static_cast<uint64_t>(size - 1), done);
  if (file->HasError() || done == 0 || buffer[0] == '\0') {
    buffer[0] = '\0';
    return 0;
  }
  const char* lineFeed =
      static_cast<const char*>(std::memchr(buffer, '\n', static_cast<size_t>(done)));
  const uint64_t length = lineFeed == nullptr ? done : static_cast<uint64_t>(lineFeed - buffer) + 1;
  buffer[length] = '\0';
  if (done > length) {
    // The next line starts right after this one.
    file->SeekCur(-static_cast<int64_t>(done - length));
  }
  return static_cast<int>(length);
}

// The file belongs to whoever opened it.
int FileBioDestroy(BIO*) { return 1; }

BIO_METHOD* MakeFileBioMethod() {
  BIO_METHOD* method = BIO_meth_new(FileBioType, "ri_file");
  if (method != nullptr && (BIO_meth_set_gets(method, FileBioGets) != 1 ||
                            BIO_meth_set_destroy(method, FileBioDestroy) != 1)) {
    BIO_meth_free(method);
    method = nullptr;
  }
  return method;
}

// Made once and kept for the process, as OpenSSL's own methods are.
const BIO_METHOD* FileBioMethod() {
  static BIO_METHOD* const method = MakeFileBioMethod();
  return method;
}

}  // namespace

std::shared_ptr<BIO> CreateFileBio(ri_file& file) {
  const BIO_METHOD* method = FileBioMethod();
  BIO* bio = method == nullptr ? nullptr : BIO_new(method);
  if (bio == nullptr) {
    return {};
  }
  BIO_set_data(bio, &file);
  BIO_set_init(bio, 1);
  return std::shared_ptr<BIO>(bio, BIO_free);
}

}  // namespace Network
