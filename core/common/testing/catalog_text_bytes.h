#pragma once

// Laying out catalog blobs by hand, for the catalog tests and the seeds of
// its fuzz target.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace CatalogTesting {

// Appends text as UTF-16LE with its zero unit; returns the offset it starts at.
inline size_t AppendCatalogText(std::vector<uint8_t>& blob, std::u16string_view text) {
  const size_t offset = blob.size();
  for (char16_t unit : text) {
    blob.push_back(static_cast<uint8_t>(unit));
    blob.push_back(static_cast<uint8_t>(unit >> 8));
  }
  blob.push_back(0);
  blob.push_back(0);
  return offset;
}

}  // namespace CatalogTesting
