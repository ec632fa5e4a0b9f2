#pragma once

// What a library built here holds, read from its file: the symbols of its
// dynamic and full symbol tables and where its sections lie, so that tests
// can check what a library exports and what it runs when it is loaded. Only
// 64-bit ELF files in the machine's own byte order are read; the whole file
// is copied in and nothing is read past its end.

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Testing {

struct ElfSymbol {
  std::string Name;       // as stored, mangled
  unsigned char Type;     // STT_FUNC, STT_OBJECT, ...
  unsigned char Binding;  // STB_GLOBAL, STB_WEAK, STB_GNU_UNIQUE, ...
  bool Defined;           // false for a symbol the file imports
  uint64_t Value;         // its address in the file's own layout

  // The demangled name; the stored one when it is not a mangled C++ name.
  std::string Readable() const;
};

struct ElfSection {
  uint64_t Address;  // in the file's own layout
  uint64_t Size;
};

class ElfFile {
 public:
  // Throws std::runtime_error, naming the file and the fault, for a file
  // that cannot be read or is not a well-formed ELF file of this machine.
  explicit ElfFile(const std::string& path);

  // The entries of the dynamic symbol table (what the loader sees).
  std::vector<ElfSymbol> DynamicSymbols() const;
  // The entries of the full symbol table, local symbols included; empty
  // when the file was stripped.
  std::vector<ElfSymbol> Symbols() const;
  std::optional<ElfSection> Section(std::string_view name) const;

 private:
  std::vector<Elf64_Shdr> Sections() const;
  std::vector<ElfSymbol> SymbolsOfTable(uint32_t tableType) const;
  std::string_view StringAt(const Elf64_Shdr& table, uint64_t offset) const;
  template <typename T>
  T Read(uint64_t offset) const;

  std::string Path;
  std::vector<unsigned char> Bytes;
};

}  // namespace Testing
