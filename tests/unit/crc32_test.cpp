// The archive's CRC-32 against a bit-at-a-time reference of the ZIP format's polynomial: every
// length around the folded path's block and minimum sizes, unaligned starts, running values
// carried over, and a checksum continued piece by piece.

#include "crc32.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace pontoon::zip {
namespace {

// The value is inverted on entry and on return, so a result can be passed in again as the running
// value: the two inversions cancel out between pieces. With size 0 it returns crc unchanged.
std::uint32_t reference_crc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // The subtraction gives a mask of all ones when the lowest bit is set and zero otherwise, so
    // the polynomial is applied only for a set bit. Bits are taken lowest first.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated.
std::vector<unsigned char> random_bytes(std::size_t count) {
  std::mt19937 random(17);
  std::vector<unsigned char> bytes(count);
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  return bytes;
}

TEST(Crc32, MatchesTheReferenceForEveryLengthStartAndRunningValue) {
  // Must cover the largest start plus the largest length, 31 + 65600 = 65631 bytes.
  const std::vector<unsigned char> bytes = random_bytes(70000);
  const std::size_t lengths[] = {0,   1,   15,  16,  127,  128,  129,  255,   256,  257,
                                 383, 384, 385, 511, 4096, 4097, 4127, 65536, 65600};
  for (const std::size_t length : lengths) {
    for (const std::size_t start : {0u, 1u, 3u, 31u}) {
      for (const std::uint32_t running : {0u, 0xffffffffu, 0x12345678u}) {
        EXPECT_EQ(crc32(running, bytes.data() + start, length),
                  reference_crc32(running, bytes.data() + start, length))
            << "length " << length << ", start " << start << ", running value " << running;
      }
    }
  }
}

TEST(Crc32, ContinuedPieceByPieceEqualsTheWhole) {
  const std::vector<unsigned char> bytes = random_bytes(3 * 4096 + 300);
  const std::uint32_t whole = reference_crc32(0, bytes.data(), bytes.size());
  // The last piece may be short: the 12588 bytes in pieces of 5000 give 5000, 5000 and 2588.
  for (const std::size_t piece : {1u, 100u, 256u, 4036u, 4096u, 5000u}) {
    std::uint32_t crc = 0;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      crc = crc32(crc, bytes.data() + at, std::min(piece, bytes.size() - at));
    EXPECT_EQ(crc, whole) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace pontoon::zip
