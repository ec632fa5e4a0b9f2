/*
 * Compares whole serialized errors with byte sequences written out by hand, once with every part
 * present and once with the optional ones absent. A change in order, width or terminators
 * therefore fails a test.
 */
#include "error_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ThreadPoolDetail::ErrorSite;
using ThreadPoolDetail::SerializeOwnError;

// The parts are strings built with explicit lengths, because zero bytes inside them would
// otherwise cut them short.
std::vector<uint8_t> Bytes(std::initializer_list<std::string> parts) {
  std::vector<uint8_t> out;
  for (const std::string& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

TEST(ThreadPoolErrorBytes, OneNodeWithModuleAndLocationAsTheRuntimeReadsThem) {
  const ErrorSite site{0x1122334455667788ull, "pool.cpp", "Wait", 0x0102};
  const std::vector<uint8_t> expected = Bytes({
      std::string("\x01", 1),
      std::string("\x02\x00\xE0\x07", 4),                  // code 0x07E00002
      std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8),  // location id
      std::string("Lost.\0", 6),
      std::string("$module\0A", 9),
      std::string("platform_thread_pool\0", 21),
      std::string("$file\0A", 7),
      std::string("pool.cpp\0", 9),
      std::string("$func\0A", 7),
      std::string("Wait\0", 5),
      std::string("$line\0N", 7),
      std::string("\x02\x01\x00\x00\x00\x00\x00\x00", 8),
      std::string("\0", 1),
  });
  EXPECT_EQ(SerializeOwnError(0x07E00002, "Lost.", site), expected);
}

TEST(ThreadPoolErrorBytes, AbsentTextAndLocationPartsAreLeftOut) {
  const ErrorSite site{7, nullptr, nullptr, 0};
  const std::vector<uint8_t> expected = Bytes({
      std::string("\x01", 1),
      std::string("\x01\x00\xE0\x07", 4),
      std::string("\x07\x00\x00\x00\x00\x00\x00\x00", 8),
      std::string("\0", 1),  // no text
      std::string("$module\0A", 9),
      std::string("platform_thread_pool\0", 21),
      std::string("\0", 1),
  });
  EXPECT_EQ(SerializeOwnError(0x07E00001, nullptr, site), expected);
}

}  // namespace
