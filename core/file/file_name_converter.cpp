// The process's one file-name converter.
#include "file_name_converter.h"

#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "common/static_recursive_mutex.h"
#include "file/file_name_conversion_testing.h"

namespace {

// Zero-initialised, so conversions from static constructors of any library
// find it usable.
constinit Common::StaticRecursiveMutex ConverterMutex;
// Set (release) once the converter is installed, so that the fast path of
// the conversions, which takes no lock, sees a consistent answer.
constinit std::atomic<bool> ConverterOpen{false};

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Guarded by ConverterMutex.
struct ConverterState {
  std::unique_ptr<UConverter, ConverterCloser> Converter;
  // Set by tests only: the library opens ICU's default converter.
  std::optional<std::string> Name;
};

ConverterState& State() {
  // Conversions may still come from threads that run while the process
  // exits, after every static object has gone: the state is never freed.
  static ConverterState* const state = new ConverterState;
  return *state;
}

// Called by ICU for bytes it cannot decode: each becomes a unit of its own,
// so the name keeps every byte and can be spelled back exactly.
void KeepUndecodableBytes(const void*, UConverterToUnicodeArgs* args, const char* bytes,
                          int32_t length, UConverterCallbackReason reason, UErrorCode* status) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) {
    return;  // reset, close and clone need nothing
  }
  *status = U_ZERO_ERROR;
  constexpr int32_t ChunkLength = 32;
  char16_t units[ChunkLength];
  for (int32_t start = 0; start < length; start += ChunkLength) {
    const int32_t count = std::min(ChunkLength, length - start);
    for (int32_t i = 0; i < count; ++i) {
      units[i] = FileNameConverter::UndecodableByteUnit(static_cast<uint8_t>(bytes[start + i]));
    }
    ucnv_cbToUWriteUChars(args, units, count, 0, status);
    if (U_FAILURE(*status)) {
      return;
    }
  }
}

// Called by ICU for characters the charset cannot represent. It leaves the
// error ICU has set, so the conversion fails. ICU's own stopping callback
// instead lets a character that Unicode calls ignorable (U+FEFF, U+200B,
// ...) vanish, so that two names would meet in one native name.
void RefuseUnencodable(const void*, UConverterFromUnicodeArgs*, const UChar*, int32_t, UChar32,
                       UConverterCallbackReason, UErrorCode*) {}

}  // namespace

namespace FileNameConverter {

bool IsOpen() { return ConverterOpen.load(std::memory_order_acquire); }

Access::Access() { ConverterMutex.Lock(); }

Access::~Access() { ConverterMutex.Unlock(); }

UConverter* Access::Get() {
  ConverterState& state = State();
  if (state.Converter != nullptr) {
    return state.Converter.get();
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(
      ucnv_open(state.Name ? state.Name->c_str() : nullptr, &status));
  if (U_FAILURE(status) || converter == nullptr) {
    return nullptr;
  }
  ucnv_setToUCallBack(converter.get(), KeepUndecodableBytes, nullptr, nullptr, nullptr, &status);
  // Private units never reach the encoder (the conversion spells them
  // itself), so every character the charset cannot represent fails.
  ucnv_setFromUCallBack(converter.get(), RefuseUnencodable, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) {
    return nullptr;
  }
  state.Converter = std::move(converter);
  ConverterOpen.store(true, std::memory_order_release);
  return state.Converter.get();
}

}  // namespace FileNameConverter

namespace FileTesting {

void ResetFileNameConverter(const char* name) {
  FileNameConverter::Access access;
  ConverterState& state = State();
  ConverterOpen.store(false, std::memory_order_release);
  state.Converter.reset();
  state.Name = name == nullptr ? std::nullopt : std::optional<std::string>(name);
}

bool IsFileNameConverterOpen() { return FileNameConverter::IsOpen(); }

bool OpenFileNameConverter() {
  FileNameConverter::Access access;
  return access.Get() != nullptr;
}

}  // namespace FileTesting
