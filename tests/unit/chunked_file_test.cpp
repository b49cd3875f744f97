// Framing of download data as HTTP chunks inside the read buffer, and a file range streamed as
// chunks.

#include "http/chunked_file.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace pontoon::http {
namespace {

// The payload of one full chunk, 4096 bytes, which is why full chunks below start with the
// hexadecimal size "1000".
constexpr std::size_t kData = ChunkedFrames::kChunkData;

// Fills the first `count` data bytes as a vectored read would, byte i holding 'a' + i % 26.
void fill(ChunkedFrames& frames, std::size_t count) {
  // Counts across areas, so the letters run on from one area to the next and the data equals
  // pattern(0, count) however it is split.
  std::size_t written = 0;
  for (const iovec& area : frames.data_areas()) {
    // Cuts the last area short: for kData + 0x3a7 bytes the first area takes kData and the second
    // 0x3a7.
    const std::size_t n = std::min(count - written, area.iov_len);
    for (std::size_t i = 0; i < n; ++i) {
      static_cast<char*>(area.iov_base)[i] = static_cast<char>('a' + (written + i) % 26);
    }
    written += n;
    if (written == count) return;
  }
}

// The from offset gives the expected text of a later chunk without building what precedes it. As
// 4096 % 26 is 14, pattern(kData, n) starts with 'o'.
std::string pattern(std::size_t from, std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += static_cast<char>('a' + (from + i) % 26);
  return s;
}

// Goes through one read cycle, data first and framing second. The result is copied out so that it
// stays valid when the same frames object is filled again.
std::string framed(ChunkedFrames& frames, std::size_t count) {
  fill(frames, count);
  const auto bytes = frames.frame(count);
  return std::string(bytes.data(), bytes.size());
}

TEST(ChunkedFrames, OffersOneFullSizeAreaPerChunk) {
  ChunkedFrames frames(3);
  ASSERT_EQ(frames.data_areas().size(), 3u);
  // Capacity counts data bytes only; the size lines and line ends are not part of it.
  EXPECT_EQ(frames.capacity(), 3 * kData);
  for (const iovec& area : frames.data_areas()) EXPECT_EQ(area.iov_len, kData);
}

TEST(ChunkedFrames, FullAreasBecomeConsecutiveChunks) {
  ChunkedFrames frames(3);
  EXPECT_EQ(framed(frames, 2 * kData),
            "1000\r\n" + pattern(0, kData) + "\r\n" + "1000\r\n" + pattern(kData, kData) + "\r\n");
  // No data must give no bytes at all. A chunk of size zero would end the body in HTTP chunked
  // coding.
  EXPECT_EQ(framed(frames, 0), "");
}

TEST(ChunkedFrames, AShortLastChunkGetsItsOwnSize) {
  ChunkedFrames frames(3);
  // 0x3a7 is 935 bytes, and its size line has three digits, without padding to the four of a full
  // chunk.
  EXPECT_EQ(framed(frames, kData + 0x3a7),
            "1000\r\n" + pattern(0, kData) + "\r\n" + "3a7\r\n" + pattern(kData, 0x3a7) + "\r\n");
  EXPECT_EQ(framed(frames, 1), "1\r\na\r\n");
}

TEST(ChunkedFrames, AreasReshapedByAShortChunkAreRestored) {
  ChunkedFrames frames(2);
  // Only the effect on the areas matters here: the short frame of 100 bytes comes first, and the
  // next round needs both areas back at full size to hold 2 * kData.
  framed(frames, 100);
  EXPECT_EQ(framed(frames, 2 * kData),
            "1000\r\n" + pattern(0, kData) + "\r\n" + "1000\r\n" + pattern(kData, kData) + "\r\n");
}

// The chunks of `data` as write_file_chunks hands them over: 4096 bytes each, the rest last.
std::string as_chunks(const std::string& data) {
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += kData) {
    const std::string piece = data.substr(at, kData);
    // Large enough, since the longest text is "1000\r\n" with its terminating zero, seven bytes.
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out;
}

// The first two values are the range asked for, with no length meaning up to the end of the file;
// the last two say which part of the pattern must come out.
struct RangeCase {
  const char* name;
  std::uint64_t offset;
  std::optional<std::uint64_t> length;
  std::size_t expected_from;
  std::size_t expected_count;
};

class FileChunks : public ::testing::TestWithParam<RangeCase> {};

// A file of 1.5 blocks (a block is 256 chunks), so that a whole file takes two reads.
constexpr std::size_t kFileSize = 256 * kData + 128 * kData + 77;

TEST_P(FileChunks, HandsOverTheRangeAsChunks) {
  char path[] = "/tmp/chunked-file-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  // The write leaves the file position at the end, so the rows hold only if reading is placed by
  // the range's offset and not by that position.
  const std::string content = pattern(0, kFileSize);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));

  const RangeCase& c = GetParam();
  boost::asio::io_context io;
  std::string written;
  boost::system::error_code ec;
  // This only queues the coroutine; it runs inside io.run(), on this thread. The locals it refers
  // to, written and ec, outlive it because run() returns after the work is done.
  auto done = boost::asio::co_spawn(
      io,
      write_file_chunks(
          FileRange{.fd = fd, .offset = c.offset, .length = c.length, .on_sent = {}},
          io.get_executor(),
          [&written](std::span<const char> bytes,
                     boost::system::error_code& write_ec) -> boost::asio::awaitable<void> {
            write_ec = {};
            written.append(bytes.data(), bytes.size());
            co_return;
          },
          ec),
      boost::asio::use_future);
  io.run();
  // Rethrows an exception from the coroutine, which would otherwise go unnoticed. It must follow
  // run(), or it would wait for ever.
  done.get();
  ::close(fd);
  EXPECT_FALSE(ec);
  EXPECT_EQ(written, as_chunks(pattern(c.expected_from, c.expected_count)));
}

// Ranges are clipped to the file: 5000 bytes asked for 10 bytes before the end give one chunk of
// 10. An empty range, or one that starts past the end, gives no output and no error.
INSTANTIATE_TEST_SUITE_P(
    Ranges, FileChunks,
    ::testing::Values(RangeCase{"WholeFile", 0, std::nullopt, 0, kFileSize},
                      RangeCase{"FromAnOffset", 1000, std::nullopt, 1000, kFileSize - 1000},
                      RangeCase{"WithinTheFile", 100, 5000, 100, 5000},
                      RangeCase{"OneFullChunk", kData, kData, kData, kData},
                      RangeCase{"PastTheEndStopsThere", kFileSize - 10, 5000, kFileSize - 10, 10},
                      RangeCase{"Empty", 10, 0, 10, 0},
                      RangeCase{"StartingPastTheEnd", kFileSize + 1, std::nullopt, 0, 0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace pontoon::http
