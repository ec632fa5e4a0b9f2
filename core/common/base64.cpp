/*
 * Converts between bytes and Base64 text. Decoding looks each 16-bit unit up in one table, gathers
 * four 6-bit values into three bytes and handles a padded tail on its own. Base64Decode sizes the
 * vector, lets Base64DecodeCore fill it, then trims it to what was written. The functions that
 * take raw pointers get no output size and check none, so the caller must provide enough room
 * beforehand.
 */
#include "common/base64.h"

#include "common/assert.h"

namespace Common {

namespace {

constexpr Base64Table MakeDecodeTable() {
  Base64Table table{};
  // Every entry starts out refused, so only units set below are accepted.
  table.fill(Base64Invalid);
  for (uint8_t value = 0; value < 64; ++value) {
    table[static_cast<uint8_t>(Base64Alphabet[value])] = value;
  }
  for (const char space : {'\t', '\n', '\r', ' '}) {
    table[static_cast<uint8_t>(space)] = Base64WhiteSpace;
  }
  table[static_cast<uint8_t>('=')] = Base64Padding;
  return table;
}

// The class of a unit: units above 127 are never part of a Base64 text.
uint8_t Classify(char16_t unit, const Base64Table& table) {
  return unit < 128 ? table[unit] : Base64Invalid;
}

// Skips white space from position; returns the first other unit's position.
const char16_t* SkipWhiteSpace(const char16_t* position, const char16_t* end,
                               const Base64Table& table) {
  while (position != end && Classify(*position, table) == Base64WhiteSpace) {
    ++position;
  }
  return position;
}

}  // namespace

constexpr Base64Table Base64DecodeTable = MakeDecodeTable();

// Returns one past the last byte written, or null for a refused text. Groups completed before the
// refusal have by then been written to output.
uint8_t* Base64DecodeCore(uint8_t* output, const char16_t* begin, const char16_t* end,
                          const Base64Table& table) {
  uint32_t accumulator = 0;
  unsigned pending = 0;
  const char16_t* position = begin;
  for (; position != end; ++position) {
    const uint8_t value = Classify(*position, table);
    if (value == Base64WhiteSpace) {
      continue;
    }
    if (value == Base64Padding) {
      break;
    }
    if (value == Base64Invalid) {
      return nullptr;
    }
    // Old bits move out at the top and the byte casts drop the rest, so no reset is needed between
    // groups. "QUJD" gives 16, 20, 9 and 3, which join to 0x414243.
    accumulator = accumulator << 6 | value;
    if (++pending == 4) {
      *output++ = static_cast<uint8_t>(accumulator >> 16);
      *output++ = static_cast<uint8_t>(accumulator >> 8);
      *output++ = static_cast<uint8_t>(accumulator);
      pending = 0;
    }
  }
  if (position == end) {
    // Without padding only whole groups are a text.
    return pending == 0 ? output : nullptr;
  }
  ++position;  // past the first "="
  // Two pending values hold 12 bits and the low 4 are dropped: "QQ==" gives 0x410, then 0x41.
  // Three hold 18 bits and drop 2: "QUI=" gives 0x10508, then 0x41 and 0x42.
  if (pending == 2) {
    position = SkipWhiteSpace(position, end, table);
    if (position == end || Classify(*position, table) != Base64Padding) {
      return nullptr;
    }
    ++position;
    *output++ = static_cast<uint8_t>(accumulator >> 4);
  } else if (pending == 3) {
    *output++ = static_cast<uint8_t>(accumulator >> 10);
    *output++ = static_cast<uint8_t>(accumulator >> 2);
  } else {
    // With no value pending there is nothing to pad, and a single one cannot fill a byte: "QUJD="
    // and "Q===" end here.
    return nullptr;
  }
  return SkipWhiteSpace(position, end, table) == end ? output : nullptr;
}

// After false, bytes still has its enlarged size and may hold part of a result, not its former
// content.
bool Base64Decode(const String& text, std::vector<uint8_t>& bytes) {
  bytes.resize(Base64DecodedCapacity(text.size()));
  const char16_t* units = text.data();
  uint8_t* const last =
      Base64DecodeCore(bytes.data(), units, units + text.size(), Base64DecodeTable);
  if (last == nullptr) {
    return false;
  }
  const auto realSize = static_cast<uint64_t>(last - bytes.data());
  TALVERN_ASSERT(realSize <= bytes.size());
  bytes.resize(realSize);
  return true;
}

namespace {

// Both output forms: the alphabet's characters as they are, or widened to
// 16-bit units.
template <typename Unit>
Unit* EncodeInto(Unit* output, const uint8_t* begin, const uint8_t* end, const char* alphabet) {
  // The mask lets callers pass a shifted group with higher bits still set.
  auto put = [&](uint32_t sextet) {
    *output++ = static_cast<Unit>(static_cast<unsigned char>(alphabet[sextet & 0x3F]));
  };
  for (; end - begin >= 3; begin += 3) {
    const uint32_t group = uint32_t{begin[0]} << 16 | uint32_t{begin[1]} << 8 | begin[2];
    put(group >> 18);
    put(group >> 12);
    put(group >> 6);
    put(group);
  }
  // The missing low bits are filled with zeros: 0x41 gives 16 and 16, hence "QQ==".
  if (end - begin == 1) {
    put(begin[0] >> 2);
    put(uint32_t{begin[0]} << 4);
    *output++ = Unit{'='};
    *output++ = Unit{'='};
  } else if (end - begin == 2) {
    const uint32_t group = uint32_t{begin[0]} << 8 | begin[1];
    put(group >> 10);
    put(group >> 4);
    put(group << 2);
    *output++ = Unit{'='};
  }
  return output;
}

}  // namespace

char16_t* Base64Encode(char16_t* output, const uint8_t* begin, const uint8_t* end,
                       const char* alphabet) {
  return EncodeInto(output, begin, end, alphabet);
}

char* Base64Encode(char* output, const uint8_t* begin, const uint8_t* end, const char* alphabet) {
  return EncodeInto(output, begin, end, alphabet);
}

}  // namespace Common
