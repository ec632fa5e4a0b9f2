/*
 * Builds an error's byte form by appending its parts to one vector in a fixed order. Missing file,
 * function or line entries are left out whole, while a missing text still leaves its terminating
 * zero.
 */
#include "error_bytes.h"

#include <string_view>

namespace ThreadPoolDetail {

namespace {

void AppendLittleEndian(std::vector<uint8_t>& out, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) {
    // Lowest byte first: 0x07E00002 with count 4 gives 02 00 E0 07.
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

void AppendZeroTerminated(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

void AppendTextEntry(std::vector<uint8_t>& out, std::string_view name, std::string_view text) {
  AppendZeroTerminated(out, name);
  out.push_back('A');
  AppendZeroTerminated(out, text);
}

}  // namespace

std::vector<uint8_t> SerializeOwnError(uint32_t code, const char* text, const ErrorSite& site) {
  std::vector<uint8_t> out;
  out.push_back(1);
  AppendLittleEndian(out, code, 4);
  AppendLittleEndian(out, site.LocationId, 8);
  // The library's texts are ASCII, which is its own UTF-8 form.
  AppendZeroTerminated(out, text ? text : "");
  AppendTextEntry(out, "$module", ModuleIdentity);
  if (site.File) {
    AppendTextEntry(out, "$file", site.File);
  }
  if (site.Function) {
    AppendTextEntry(out, "$func", site.Function);
  }
  if (site.Line != 0) {
    AppendZeroTerminated(out, "$line");
    // 'N' stands where text entries have 'A'; the 32-bit line is widened to eight bytes, with no
    // terminator after it.
    out.push_back('N');
    AppendLittleEndian(out, site.Line, 8);
  }
  out.push_back(0);
  return out;
}

}  // namespace ThreadPoolDetail
