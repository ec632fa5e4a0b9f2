// Seeds of the catalog target: the built-in blob as generated, and its texts
// laid out again by the blob format's own rules: each text stored once per
// message, texts in reverse order, one text shared by every message, and
// translated texts with placeholders and characters beyond the BMP.
#include <cstdint>
#include <string>
#include <vector>

#include "catalog_blob.h"
#include "common/messages.h"
#include "current_catalog.h"
#include "fuzz/seed_writer.h"
#include "testing/catalog_text_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

void PutU32(Bytes& blob, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    blob[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// A blob with the text of each message, stored in the order of order; equal
// texts are stored once when share is set.
Bytes Layout(const std::vector<std::u16string>& texts, const std::vector<uint32_t>& order,
             bool share) {
  Bytes blob(Common::Detail::CatalogTableEnd, 0);
  PutU32(blob, 4, Common::CatalogIdentity);
  std::vector<size_t> offsets(texts.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const uint32_t id = order[i];
    size_t offset = 0;
    bool found = false;
    for (size_t j = 0; share && j < i; ++j) {
      if (texts[order[j]] == texts[id]) {
        offset = offsets[order[j]];
        found = true;
        break;
      }
    }
    offsets[id] = found ? offset : CatalogTesting::AppendCatalogText(blob, texts[id]);
  }
  for (uint32_t id = 0; id < texts.size(); ++id) {
    const size_t entry = Common::Detail::CatalogHeaderSize + Common::Detail::CatalogEntrySize * id;
    PutU32(blob, entry, static_cast<uint32_t>(offsets[id] - entry));
  }
  PutU32(blob, 0, static_cast<uint32_t>(blob.size()));
  return blob;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  const uint8_t* builtin = Common::Detail::BuiltinCatalog();
  const uint32_t builtinSize = Common::Detail::ReadCatalogU32(builtin);
  std::vector<std::u16string> texts;
  std::vector<uint32_t> forward;
  for (uint32_t id = 0; id < Common::MessageCount; ++id) {
    texts.emplace_back(Common::Detail::CatalogText(builtin, id));
    forward.push_back(id);
  }
  const std::vector<uint32_t> backward(forward.rbegin(), forward.rend());

  FuzzSeeds::SeedWriter seeds(argv[1]);
  bool written = seeds.Write(Bytes(builtin, builtin + builtinSize));
  written &= seeds.Write(Layout(texts, forward, false));
  written &= seeds.Write(Layout(texts, backward, true));
  written &= seeds.Write(Layout(std::vector<std::u16string>(texts.size()), forward, true));

  std::vector<std::u16string> translated = texts;
  for (uint32_t id = 0; id < translated.size(); id += 7) {
    translated[id] = u"\u00dcbersetzt {0} \U0001F600 {1}\n{2}";
  }
  written &= seeds.Write(Layout(translated, forward, true));
  return written ? 0 : 1;
}
