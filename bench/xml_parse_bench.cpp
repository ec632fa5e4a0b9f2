// Parse throughput of the XML text reader, from a memory file: a document
// of many small elements with attributes, and one element holding a long
// Base64 text, each at 1 MiB and 8 MiB (the two sizes show whether the cost
// stays linear). Where the benchmark finds them, other parsers read the
// same bytes in the same run, for comparison; the library never links them.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "file/memfile.h"
#include "xml/xml_reader.h"
#include "xml_tokenizer.h"

#if defined(TALVERN_BENCH_EXPAT)
#include <expat.h>
#endif
#if defined(TALVERN_BENCH_PUGIXML)
#include <pugixml.hpp>
#endif

namespace {

constexpr size_t MiB = 1 << 20;

std::string ManyElements(size_t size) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<root>\r\n";
  for (size_t i = 0; text.size() < size; ++i) {
    const std::string n = std::to_string(i);
    text += "\t<item id=\"" + n + "\" name=\"item " + n + "\" kind='small'>value " + n +
            " &amp; more</item>\r\n";
  }
  return text + "</root>\r\n";
}

std::string Base64Text(size_t size) {
  std::string text = "<root>";
  // Base64 of a repeating byte pattern, in one run without line breaks.
  static constexpr char Alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < size; ++i) {
    text += Alphabet[(i * 7) % 64];
  }
  return text + "</root>";
}

const std::string& Document(bool base64, size_t size) {
  static const std::string documents[] = {ManyElements(MiB), ManyElements(8 * MiB), Base64Text(MiB),
                                          Base64Text(8 * MiB)};
  return documents[(base64 ? 2 : 0) + (size == MiB ? 0 : 1)];
}

// Arguments: 0 many elements, 1 Base64 text; the size in MiB.
const std::string& DocumentOf(const benchmark::State& state) {
  return Document(state.range(0) == 1, static_cast<size_t>(state.range(1)) * MiB);
}

void Shapes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"base64", "MiB"});
  for (const int shape : {0, 1}) {
    for (const int size : {1, 8}) {
      benchmark->Args({shape, size});
    }
  }
  benchmark->Unit(benchmark::kMillisecond);
}

// The document in a memory file, which the loads read from its start.
std::unique_ptr<Common::MemoryFile> MemoryFileHolding(const std::string& bytes) {
  auto file = Common::CreateMemoryFile();
  uint64_t done = 0;
  file->Write(bytes.data(), bytes.size(), done);
  return file;
}

void XmlLoadDocument(benchmark::State& state) {
  const std::string& bytes = DocumentOf(state);
  const std::unique_ptr<Common::MemoryFile> file = MemoryFileHolding(bytes);
  for (auto _ : state) {
    file->SeekSet(0);
    std::unique_ptr<xml_node> document;
    uint32_t line = 0;
    uint32_t column = 0;
    if (!xml_load_document(document, *file, line, column)) {
      state.SkipWithError("the document did not load");
      break;
    }
    benchmark::DoNotOptimize(document.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(XmlLoadDocument)->Apply(Shapes);

// The tokenizer alone, building no tree: how much of a load is reading the
// text and how much is building and releasing the elements.
void XmlTokenize(benchmark::State& state) {
  const std::string& bytes = DocumentOf(state);
  const std::unique_ptr<Common::MemoryFile> file = MemoryFileHolding(bytes);
  for (auto _ : state) {
    file->SeekSet(0);
    xml_tokenizer tokenizer(*file);
    size_t tokens = 0;
    for (xml_token token = tokenizer.Next();
         token != xml_token::EndOfInput && token != xml_token::Error; token = tokenizer.Next()) {
      ++tokens;
    }
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(XmlTokenize)->Apply(Shapes);

#if defined(TALVERN_BENCH_EXPAT)
// Expat with handlers that only count, so it does the parsing and no more.
void Expat(benchmark::State& state) {
  const std::string& bytes = DocumentOf(state);
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    size_t events = 0;
    XML_SetUserData(parser, &events);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char*, const XML_Char**) { ++*static_cast<size_t*>(data); },
        [](void* data, const XML_Char*) { ++*static_cast<size_t*>(data); });
    XML_SetCharacterDataHandler(
        parser, [](void* data, const XML_Char*, int) { ++*static_cast<size_t*>(data); });
    const bool parsed =
        XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!parsed) {
      state.SkipWithError("expat refused the document");
      break;
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(Expat)->Apply(Shapes);
#endif

#if defined(TALVERN_BENCH_PUGIXML)
void Pugixml(benchmark::State& state) {
  const std::string& bytes = DocumentOf(state);
  for (auto _ : state) {
    pugi::xml_document document;
    if (!document.load_buffer(bytes.data(), bytes.size())) {
      state.SkipWithError("pugixml refused the document");
      break;
    }
    benchmark::DoNotOptimize(document.first_child());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(Pugixml)->Apply(Shapes);
#endif

}  // namespace
