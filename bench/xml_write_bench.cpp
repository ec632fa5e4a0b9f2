// Write throughput of the XML text writer into a memory file: a document of
// many small elements with attributes, and one element holding a Base64 text,
// each of 1 MiB and 8 MiB (the two should cost in proportion), in the compact
// and the indented layout.
//
// Bytes processed are the bytes written.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/base64.h"
#include "file/memfile.h"
#include "xml/xml_writer.h"

namespace {

constexpr size_t MiB = 1 << 20;

String Number(size_t value) {
  const std::string digits = std::to_string(value);
  return String(digits.begin(), digits.end());
}

// Items with three attributes and a short text each, about size bytes in
// the compact layout.
std::unique_ptr<xml_node> SmallElements(size_t size) {
  auto root = std::make_unique<xml_node>("items");
  // An item is about 80 bytes compact.
  for (size_t i = 0; i < size / 80; ++i) {
    auto item = std::make_unique<xml_node>("item");
    xml_node_set_attribute(item.get(), "id", Number(i));
    xml_node_set_attribute(item.get(), "name", u"entry " + Number(i));
    xml_node_set_attribute(item.get(), "kind", u"<plain>");
    item->Text[0] = u"value & text " + Number(i * 7);
    // Appended by hand: xml_node_insert_child reserves one place at a time,
    // which makes building a wide tree quadratic.
    item->Parent = root.get();
    root->Children.push_back(std::move(item));
    root->Text.emplace_back();
  }
  return root;
}

std::unique_ptr<xml_node> Base64Element(size_t size) {
  std::vector<uint8_t> bytes(size / 4 * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  }
  auto root = std::make_unique<xml_node>("blob");
  root->Text[0].resize(Common::Base64EncodedLength(bytes.size()));
  Common::Base64Encode(root->Text[0].data(), bytes.data(), bytes.data() + bytes.size(),
                       Common::Base64Alphabet);
  return root;
}

void Run(benchmark::State& state, const xml_node& document) {
  const uint32_t flags = state.range(1) != 0 ? XmlSaveIndented : 0;
  uint64_t written = 0;
  for (auto _ : state) {
    auto file = Common::CreateMemoryFile();
    xml_save_document(&document, *file, flags);
    written = file->GetSize();
    if (file->HasError()) {
      state.SkipWithError("the save failed");
      return;
    }
    benchmark::DoNotOptimize(file->GetData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
  state.SetLabel(state.range(1) != 0 ? "indented" : "compact");
}

void BM_WriteSmallElements(benchmark::State& state) {
  const auto document = SmallElements(static_cast<size_t>(state.range(0)) * MiB);
  Run(state, *document);
}

void BM_WriteBase64Text(benchmark::State& state) {
  const auto document = Base64Element(static_cast<size_t>(state.range(0)) * MiB);
  Run(state, *document);
}

// Arguments: size in MiB, then 0 for compact and 1 for indented.
BENCHMARK(BM_WriteSmallElements)->ArgsProduct({{1, 8}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBase64Text)->ArgsProduct({{1, 8}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
