#include "xml/base64_text.h"

#include <new>
#include <vector>

#include "common/base64.h"
#include "file/memfile.h"

std::unique_ptr<ri_file> xml_decode_base64_text(const xml_node* element) {
  std::vector<uint8_t> bytes;
  if (!Common::Base64Decode(element->Text.front(), bytes)) {
    return nullptr;
  }
  // A memory file reads and seeks exactly as this file must; it is handed
  // out through its reading face only.
  std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
  if (!file) {
    throw std::bad_alloc();
  }
  uint64_t done = 0;
  file->Write(bytes.data(), bytes.size(), done);
  if (file->HasError()) {
    throw std::bad_alloc();
  }
  if (done != bytes.size()) {
    return nullptr;  // beyond what a memory file holds
  }
  file->SeekSet(0);
  return file;
}
