/*
 * Collects body bytes from memory and files in one set of chunk frames and sends them whenever
 * more data meets a full buffer. free_areas finds the room after filled_, write copies and
 * write_file reads into it, and advance moves the counters on. flush frames and sends what is
 * there, then starts again at zero. These calls share the buffer and must not overlap, and the
 * last one must be flush, or the tail stays unsent.
 */
#include "http/chunked_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace pontoon::http {

namespace {

constexpr std::size_t kChunkData = ChunkedFrames::kChunkData;

}  // namespace

ChunkedStream::ChunkedStream(ChunkWriter write, boost::asio::any_io_executor blocking_pool)
    : write_(std::move(write)),
      blocking_pool_(std::move(blocking_pool)),
      frames_(kChunksPerWrite) {}

boost::asio::awaitable<bool> ChunkedStream::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (filled_ == frames_.capacity()) {
      const bool sent = co_await flush();
      if (!sent) co_return false;
    }
    // The span refers to free_, which the next free_areas call rebuilds; nothing in this loop
    // calls it.
    for (const iovec& area : free_areas(bytes.size())) {
      std::memcpy(area.iov_base, bytes.data(), area.iov_len);
      bytes.remove_prefix(area.iov_len);
      advance(area.iov_len);
    }
  }
  co_return true;
}

boost::asio::awaitable<bool> ChunkedStream::write_file(FileRange file) {
  const std::uint64_t length = file.length.value_or(0);
  for (std::uint64_t done = 0; done < length;) {
    if (filled_ == frames_.capacity()) {
      const bool sent = co_await flush();
      if (!sent) co_return false;
    }
    const auto areas = free_areas(length - done);
    const std::size_t n = co_await read_block(file.fd, areas, file.offset + done, blocking_pool_);
    if (n == 0) throw std::runtime_error("a file ended before its length");
    // A read may return less than asked; the next round continues inside the same chunk.
    advance(n);
    done += n;
  }
  co_return true;
}

boost::asio::awaitable<bool> ChunkedStream::flush() {
  if (failed_) co_return false;
  if (filled_ == 0) co_return true;
  boost::system::error_code ec;
  co_await write_(frames_.frame(filled_), ec);
  // The count returns to zero even after a failure: frame() may have moved the last chunk's data,
  // so nothing can be appended behind it.
  const std::size_t sent = std::exchange(filled_, 0);
  failed_ = static_cast<bool>(ec);
  if (!failed_ && on_sent_) on_sent_(sent);
  co_return !failed_;
}

void ChunkedStream::advance(std::size_t n) {
  filled_ += n;
  written_ += n;
}

std::span<const iovec> ChunkedStream::free_areas(std::uint64_t limit) {
  free_.clear();
  const auto areas = frames_.data_areas();
  // With filled_ = 5000 and limit = 10000, the areas start 904 bytes into the second slot and hold
  // 3192, 4096 and 2712 bytes. Only the first one has bytes to skip.
  std::size_t skip = filled_ % kChunkData;
  for (std::size_t i = filled_ / kChunkData; i < areas.size() && limit > 0; ++i, skip = 0) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkData - skip, limit));
    free_.push_back({static_cast<char*>(areas[i].iov_base) + skip, length});
    limit -= length;
  }
  return free_;
}

}  // namespace pontoon::http
