#include "crc32.hpp"

#include <immintrin.h>
#include <libdeflate.h>

#include <cstring>

namespace pontoon::zip {

namespace {

// Folding: a 128-bit piece of the message, multiplied (carry-less) by x^D mod P, stands for the
// same piece D bits further on, so the message shrinks to one 128-bit value that has the same
// CRC when followed by the rest. The constants are x^(D+32) and x^(D-32) mod P, bit-reflected
// and shifted left by one, as the reflected form of the multiplication needs; the low one
// multiplies a piece's first 64 bits, the high one its last 64 bits.
struct FoldConstants {
  long long low;
  long long high;
};

// D = 1024 bits: four 256-bit registers, each 128-bit lane folded onto the data 128 bytes on.
constexpr FoldConstants kFold1024{0x1e88ef372, 0x14a7fe880};
// D = 128 * (7 - lane): the eight lanes left at the end, folded onto the last one.
constexpr FoldConstants kFoldLane[7] = {
    {0x1ea89367e, 0x1d7cfc6ac}, {0xdf068dc2, 0x18cb44e58}, {0x1c7569e54, 0xae0b5394},
    {0x154442bd4, 0x1c6e41596}, {0x3db1ecdc, 0x174359406}, {0xf1da05aa, 0x15a546366},
    {0x1751997d0, 0xccaa009e},
};

constexpr std::size_t kBlock = 128;               // bytes folded per step
constexpr std::size_t kFoldMinimum = 2 * kBlock;  // shorter inputs gain nothing from folding

__attribute__((target("avx2,pclmul,vpclmulqdq"), always_inline)) inline __m256i fold_block(
    __m256i acc, __m256i k, const unsigned char* data) {
  const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
  const __m256i low = _mm256_clmulepi64_epi128(acc, k, 0x00);
  const __m256i high = _mm256_clmulepi64_epi128(acc, k, 0x11);
  return _mm256_xor_si256(_mm256_xor_si256(low, high), next);
}

__attribute__((target("avx2,pclmul"), always_inline)) inline __m128i fold_lane(__m128i lane,
                                                                               FoldConstants k) {
  const __m128i constants = _mm_set_epi64x(k.high, k.low);
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x00),
                       _mm_clmulepi64_si128(lane, constants, 0x11));
}

// Folds the whole 128-byte blocks of `data` (at least kFoldMinimum bytes) into 16 bytes and
// checksums those with the rest; the result equals libdeflate_crc32(crc, data, size).
__attribute__((target("avx2,pclmul,vpclmulqdq"))) std::uint32_t crc32_folded(
    std::uint32_t crc, const unsigned char* data, std::size_t size) {
  __m256i acc[4];
  for (std::size_t i = 0; i < 4; ++i)
    acc[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32 * i));
  // The running CRC enters as the message's first 32 bits, inverted as the format wants.
  acc[0] = _mm256_xor_si256(acc[0], _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(~crc)));
  const __m256i k = _mm256_set_epi64x(kFold1024.high, kFold1024.low, kFold1024.high, kFold1024.low);
  std::size_t done = kBlock;
  for (; done + kBlock <= size; done += kBlock) {
    for (std::size_t i = 0; i < 4; ++i) acc[i] = fold_block(acc[i], k, data + done + 32 * i);
  }
  __m128i lanes[8];
  for (std::size_t i = 0; i < 4; ++i) {
    lanes[2 * i] = _mm256_castsi256_si128(acc[i]);
    lanes[2 * i + 1] = _mm256_extracti128_si256(acc[i], 1);
  }
  __m128i folded = lanes[7];
  for (std::size_t i = 0; i < 7; ++i)
    folded = _mm_xor_si128(folded, fold_lane(lanes[i], kFoldLane[i]));
  // The folded value followed by the bytes after the last whole block: its CRC (without the
  // initial inversion, which is in the folded value already) is the message's.
  unsigned char rest[16 + kBlock];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), folded);
  std::memcpy(rest + 16, data + done, size - done);
  return libdeflate_crc32(0xffffffff, rest, 16 + size - done);
}

bool can_fold() {
  static const bool supported = __builtin_cpu_supports("avx2") &&
                                __builtin_cpu_supports("pclmul") &&
                                __builtin_cpu_supports("vpclmulqdq");
  return supported;
}

}  // namespace

std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size) {
  if (size >= kFoldMinimum && can_fold())
    return crc32_folded(crc, static_cast<const unsigned char*>(data), size);
  return libdeflate_crc32(crc, data, size);
}

}  // namespace pontoon::zip
