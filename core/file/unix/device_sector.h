#pragma once

// Where a file position lies on its device, in 512-byte sectors: the
// arithmetic of the "GSEC" control code around the two requests that ask
// the file system for its block size and for the device block of a block
// of the file.

#include <cstdint>
#include <optional>

struct SectorPlace {
  uint64_t SectorsPerBlock;  // never 0
  uint64_t BlockIndex;       // the block of the file that holds the position
  uint64_t SectorInBlock;    // the position's sector within that block
};

// The place of position in a file system of blockSize bytes per block;
// none when a block is smaller than a sector, since the sector counts would
// then divide by zero.
inline std::optional<SectorPlace> PlaceSector(uint64_t blockSize, uint64_t position) {
  const uint64_t sectorsPerBlock = blockSize / 512;
  if (sectorsPerBlock == 0) {
    return std::nullopt;
  }
  const uint64_t sector = position / 512;
  return SectorPlace{sectorsPerBlock, sector / sectorsPerBlock, sector % sectorsPerBlock};
}

// The device sector of place when its block is device block deviceBlock,
// or all ones for block 0, which stands for a hole. Computed in 64 bits:
// on a device past 2 TiB the sector numbers need more than 32.
inline uint64_t DeviceSector(const SectorPlace& place, uint32_t deviceBlock) {
  if (deviceBlock == 0) {
    return UINT64_MAX;
  }
  return place.SectorsPerBlock * deviceBlock + place.SectorInBlock;
}
