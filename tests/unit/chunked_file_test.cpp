// Framing of download data as HTTP chunks inside the read buffer.

#include "http/chunked_file.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace pontoon::http {
namespace {

constexpr std::size_t kData = ChunkedFrames::kChunkData;

// Fills the first `count` data bytes as a vectored read would, byte i holding 'a' + i % 26.
void fill(ChunkedFrames& frames, std::size_t count) {
  std::size_t written = 0;
  for (const iovec& area : frames.data_areas()) {
    const std::size_t n = std::min(count - written, area.iov_len);
    for (std::size_t i = 0; i < n; ++i) {
      static_cast<char*>(area.iov_base)[i] = static_cast<char>('a' + (written + i) % 26);
    }
    written += n;
    if (written == count) return;
  }
}

std::string pattern(std::size_t from, std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += static_cast<char>('a' + (from + i) % 26);
  return s;
}

std::string framed(ChunkedFrames& frames, std::size_t count) {
  fill(frames, count);
  const auto bytes = frames.frame(count);
  return std::string(bytes.data(), bytes.size());
}

TEST(ChunkedFrames, OffersOneFullSizeAreaPerChunk) {
  ChunkedFrames frames(3);
  ASSERT_EQ(frames.data_areas().size(), 3u);
  EXPECT_EQ(frames.capacity(), 3 * kData);
  for (const iovec& area : frames.data_areas()) EXPECT_EQ(area.iov_len, kData);
}

TEST(ChunkedFrames, FullAreasBecomeConsecutiveChunks) {
  ChunkedFrames frames(3);
  EXPECT_EQ(framed(frames, 2 * kData),
            "1000\r\n" + pattern(0, kData) + "\r\n" + "1000\r\n" + pattern(kData, kData) + "\r\n");
  EXPECT_EQ(framed(frames, 0), "");
}

TEST(ChunkedFrames, AShortLastChunkGetsItsOwnSize) {
  ChunkedFrames frames(3);
  EXPECT_EQ(framed(frames, kData + 0x3a7),
            "1000\r\n" + pattern(0, kData) + "\r\n" + "3a7\r\n" + pattern(kData, 0x3a7) + "\r\n");
  EXPECT_EQ(framed(frames, 1), "1\r\na\r\n");
}

TEST(ChunkedFrames, AreasReshapedByAShortChunkAreRestored) {
  ChunkedFrames frames(2);
  framed(frames, 100);
  EXPECT_EQ(framed(frames, 2 * kData),
            "1000\r\n" + pattern(0, kData) + "\r\n" + "1000\r\n" + pattern(kData, kData) + "\r\n");
}

}  // namespace
}  // namespace pontoon::http
