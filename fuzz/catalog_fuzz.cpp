// Message catalogs as a language pack hands them over: the loader takes the
// file's bytes in an array of their exact size and makes the catalog current
// only when the acceptance check passes. Every text of an accepted catalog
// must then be readable inside the blob and formattable with arguments.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "catalog_blob.h"
#include "common/catalog.h"
#include "fuzz/assertion_finding.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSeeds::AbortOnAssertions();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As loaded: a heap array holding nothing past the bytes of the file.
  const auto blob = std::make_unique<uint8_t[]>(size);
  if (size != 0) {
    std::memcpy(blob.get(), data, size);
  }
  if (!Common::Detail::IsAcceptableCatalog(blob.get(), size)) {
    return 0;
  }
  const std::vector<String> arguments = {u"first", u"{1}", u"third"};
  for (uint32_t id = 0; id < Common::MessageCount; ++id) {
    const char16_t* text = Common::Detail::CatalogText(blob.get(), id);
    const String message(text, std::u16string_view(text).size());
    (void)FormatMessage(message, arguments);
  }
  return 0;
}
