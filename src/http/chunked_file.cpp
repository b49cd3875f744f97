/*
 * Reads a file in blocks and turns each block into HTTP chunks inside the same buffer.
 * write_file_chunks picks the data areas for the next bytes, read_block fills them from the page
 * cache or on the blocking pool, and frame() adds what the chunk layout still needs before the
 * bytes go to the writer. The buffer is reused for every block, so a write must finish before the
 * next read starts.
 */
#include "http/chunked_file.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string_view>
#include <system_error>

#include "http/blocking.hpp"

namespace pontoon::http {

namespace {

static_assert(kChunksPerWrite <= IOV_MAX, "one preadv fills every data area");
constexpr std::string_view kFullChunkHeader = "1000\r\n";
constexpr std::string_view kCrlf = "\r\n";
// 6 bytes of header, 4096 of data and 2 of line end: 4104 per slot.
constexpr std::size_t kSlotSize =
    kFullChunkHeader.size() + ChunkedFrames::kChunkData + kCrlf.size();
static_assert(ChunkedFrames::kChunkData == 0x1000, "kFullChunkHeader spells the chunk size");

// The data areas that hold the next `want` bytes (the last one shortened as needed).
std::vector<iovec> areas_for(std::span<const iovec> areas, std::size_t want) {
  std::vector<iovec> out;
  for (const iovec& area : areas) {
    // For want = 5000 the result is one area of 4096 bytes and one of 904.
    if (want == 0) break;
    const std::size_t n = std::min(want, area.iov_len);
    out.push_back({area.iov_base, n});
    want -= n;
  }
  return out;
}

// One preadv, retried on EINTR; the number of bytes read (0 at the end of the file).
std::size_t read_at(int fd, std::span<const iovec> areas, std::uint64_t offset) {
  while (true) {
    const ssize_t n =
        ::preadv(fd, areas.data(), static_cast<int>(areas.size()), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw std::system_error(errno, std::system_category(), "reading a file");
  }
}

// What the page cache holds of the next bytes, read without waiting for the disk: nullopt when
// the read would wait (or the file system cannot tell), 0 at the end of the file.
std::optional<std::size_t> read_cached(int fd, std::span<const iovec> areas, std::uint64_t offset) {
  while (true) {
    const ssize_t n = ::preadv2(fd, areas.data(), static_cast<int>(areas.size()),
                                static_cast<off_t>(offset), RWF_NOWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    // Real read errors land here too; read_at then meets them on the blocking pool and throws.
    if (errno != EINTR) return std::nullopt;
  }
}

}  // namespace

boost::asio::awaitable<std::size_t> read_block(int fd, std::span<const iovec> areas,
                                               std::uint64_t offset,
                                               const boost::asio::any_io_executor& blocking_pool) {
  // A cached 0 is the end of the file and is returned as such; only nullopt leads to the pool. A
  // partly cached block comes back short, and the caller asks again from the new offset.
  if (const auto cached = read_cached(fd, areas, offset)) co_return *cached;
  std::size_t n = 0;
  co_await run_blocking(blocking_pool, [&] { n = read_at(fd, areas, offset); });
  co_return n;
}

ChunkedFrames::ChunkedFrames(std::size_t chunk_count)
    : buffer_(chunk_count * kSlotSize), areas_(chunk_count) {
  for (std::size_t i = 0; i < chunk_count; ++i) {
    char* slot = buffer_.data() + i * kSlotSize;
    std::memcpy(slot, kFullChunkHeader.data(), kFullChunkHeader.size());
    std::memcpy(slot + kSlotSize - kCrlf.size(), kCrlf.data(), kCrlf.size());
    // The areas point into buffer_, so it must keep its size from here on.
    areas_[i] = {slot + kFullChunkHeader.size(), kChunkData};
  }
}

std::span<const char> ChunkedFrames::frame(std::size_t filled) {
  // Only the header needs restoring. The longest short chunk takes 5 + 4095 + 2 = 4102 bytes,
  // which ends just before the slot's own line end, and the data areas have been refilled by the
  // read.
  if (reshaped_) {
    std::memcpy(buffer_.data() + *reshaped_ * kSlotSize, kFullChunkHeader.data(),
                kFullChunkHeader.size());
    reshaped_.reset();
  }
  const std::size_t full = filled / kChunkData;
  const std::size_t rest = filled % kChunkData;
  if (rest == 0) return {buffer_.data(), full * kSlotSize};
  // The short chunk's header is shorter than the slot's: its data moves up to close the gap.
  char header[8];
  // With filled = 5000, one slot is full and 904 bytes remain: the header is "388" and a line end,
  // 5 bytes, and the span is 4104 + 5 + 904 + 2 = 5015 bytes long. At most three hex digits occur,
  // so 8 bytes are enough.
  char* end = std::to_chars(header, header + sizeof header, rest, 16).ptr;
  end = std::copy(kCrlf.begin(), kCrlf.end(), end);
  const auto header_size = static_cast<std::size_t>(end - header);
  char* slot = buffer_.data() + full * kSlotSize;
  // Source and target overlap, hence memmove. The line end must be written after it, since it can
  // fall on the last bytes of the unmoved data.
  std::memmove(slot + header_size, slot + kFullChunkHeader.size(), rest);
  std::memcpy(slot, header, header_size);
  std::memcpy(slot + header_size + rest, kCrlf.data(), kCrlf.size());
  reshaped_ = full;
  return {buffer_.data(), full * kSlotSize + header_size + rest + kCrlf.size()};
}

boost::asio::awaitable<void> write_file_chunks(FileRange file,
                                               boost::asio::any_io_executor blocking_pool,
                                               ChunkWriter write, boost::system::error_code& ec) {
  ec = {};
  ChunkedFrames frames(kChunksPerWrite);
  std::uint64_t offset = file.offset;
  std::optional<std::uint64_t> left = file.length;
  while (!left || *left > 0) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(frames.capacity(), left.value_or(frames.capacity())));
    const std::vector<iovec> areas = areas_for(frames.data_areas(), want);
    const std::size_t n = co_await read_block(file.fd, areas, offset, blocking_pool);
    // The end of the file ends the loop with `ec` clear, even if `length` promised more.
    if (n == 0) break;
    offset += n;
    if (left) *left -= n;
    // A short read in mid-file only makes a short chunk; the next block starts at the advanced
    // offset.
    co_await write(frames.frame(n), ec);
    if (ec) co_return;
    if (file.on_sent) file.on_sent(n);
  }
}

}  // namespace pontoon::http
