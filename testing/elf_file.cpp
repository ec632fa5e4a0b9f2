/*
 * Loads a whole 64-bit ELF file into memory and looks up its symbols and sections. The constructor
 * checks the header once; later queries parse the headers again from the stored bytes, so there is
 * no derived state to keep in step. Structures are copied out by Read and names found by StringAt.
 * Both check their ranges and throw std::runtime_error, so a damaged file ends in an exception,
 * not a read out of bounds.
 */
#include "testing/elf_file.h"

#include <cxxabi.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace Testing {

// Turns "_Z3foov" into "foo()" and gives back Name itself when demangling fails. The demangler
// allocates its result with malloc, hence std::free as the deleter.
std::string ElfSymbol::Readable() const {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(Name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : Name;
}

ElfFile::ElfFile(const std::string& path) : Path(path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::runtime_error(path + ": cannot be read");
  }
  Bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  // Headers are copied without swapping bytes, so a file of the other byte order must be refused.
  constexpr unsigned char NativeByteOrder =
      std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  auto header = Read<Elf64_Ehdr>(0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != NativeByteOrder) {
    throw std::runtime_error(path + ": not a 64-bit ELF file of this machine");
  }
  // Larger entries are accepted, because e_shentsize serves as the stride between them. A file
  // without sections may have 0 here.
  if (header.e_shnum != 0 && header.e_shentsize < sizeof(Elf64_Shdr)) {
    throw std::runtime_error(path + ": section headers too small");
  }
}

template <typename T>
T ElfFile::Read(uint64_t offset) const {
  // Subtracting after the first test avoids the overflow that offset + sizeof(T) could have. With
  // 100 bytes and offset 96, 4 remain, too few for a 64-byte header.
  if (offset > Bytes.size() || Bytes.size() - offset < sizeof(T)) {
    throw std::runtime_error(Path + ": truncated");
  }
  T value;
  // Copied because the offset need not be aligned for T.
  std::memcpy(&value, Bytes.data() + offset, sizeof(T));
  return value;
}

// Keeps the file's order, so sh_link and e_shstrndx can index the result directly.
std::vector<Elf64_Shdr> ElfFile::Sections() const {
  auto header = Read<Elf64_Ehdr>(0);
  std::vector<Elf64_Shdr> sections;
  for (uint16_t i = 0; i < header.e_shnum; ++i) {
    sections.push_back(Read<Elf64_Shdr>(header.e_shoff + uint64_t{i} * header.e_shentsize));
  }
  return sections;
}

// The view points into Bytes and must not outlive this object. An offset equal to the table's size
// is refused, so an empty table yields no names.
std::string_view ElfFile::StringAt(const Elf64_Shdr& table, uint64_t offset) const {
  if (table.sh_offset > Bytes.size() || Bytes.size() - table.sh_offset < table.sh_size ||
      offset >= table.sh_size) {
    throw std::runtime_error(Path + ": name outside its string table");
  }
  const char* begin = reinterpret_cast<const char*>(Bytes.data() + table.sh_offset);
  // The search stops at the table's end: in a table of 10 bytes, offset 4 leaves 6 to look
  // through.
  const void* end = std::memchr(begin + offset, '\0', table.sh_size - offset);
  if (!end) {
    throw std::runtime_error(Path + ": unterminated name");
  }
  return std::string_view(begin + offset, static_cast<const char*>(end) - (begin + offset));
}

std::vector<ElfSymbol> ElfFile::SymbolsOfTable(uint32_t tableType) const {
  std::vector<Elf64_Shdr> sections = Sections();
  std::vector<ElfSymbol> symbols;
  for (const Elf64_Shdr& table : sections) {
    if (table.sh_type != tableType) {
      continue;
    }
    // The size check also rules out a division by zero below.
    if (table.sh_entsize < sizeof(Elf64_Sym) || table.sh_link >= sections.size()) {
      throw std::runtime_error(Path + ": malformed symbol table");
    }
    const Elf64_Shdr& names = sections[table.sh_link];
    // A partial entry at the end is ignored: 50 bytes with entries of 24 give 2. The reserved
    // first entry of a table is included, with its empty name.
    for (uint64_t i = 0; i < table.sh_size / table.sh_entsize; ++i) {
      auto entry = Read<Elf64_Sym>(table.sh_offset + i * table.sh_entsize);
      // The name is copied, so the symbols stay valid after the file object is gone.
      symbols.push_back(ElfSymbol{std::string(StringAt(names, entry.st_name)),
                                  static_cast<unsigned char>(ELF64_ST_TYPE(entry.st_info)),
                                  static_cast<unsigned char>(ELF64_ST_BIND(entry.st_info)),
                                  entry.st_shndx != SHN_UNDEF, entry.st_value});
    }
  }
  return symbols;
}

std::vector<ElfSymbol> ElfFile::DynamicSymbols() const { return SymbolsOfTable(SHT_DYNSYM); }

// Empty for a stripped file, whose dynamic symbols remain.
std::vector<ElfSymbol> ElfFile::Symbols() const { return SymbolsOfTable(SHT_SYMTAB); }

std::optional<ElfSection> ElfFile::Section(std::string_view name) const {
  auto header = Read<Elf64_Ehdr>(0);
  std::vector<Elf64_Shdr> sections = Sections();
  // Also covers a file without sections, where any index is out of range.
  if (header.e_shstrndx >= sections.size()) {
    return std::nullopt;
  }
  for (const Elf64_Shdr& section : sections) {
    if (StringAt(sections[header.e_shstrndx], section.sh_name) == name) {
      // The first match in file order wins. The address is the one in memory, not the position in
      // the file.
      return ElfSection{section.sh_addr, section.sh_size};
    }
  }
  return std::nullopt;
}

}  // namespace Testing
