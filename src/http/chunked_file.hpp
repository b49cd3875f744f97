// A file streamed as an HTTP/1.1 chunked body: chunks of at most 4096 bytes, read in blocks of
// about 1 MiB and written many chunks at a time. What the page cache holds is read on the I/O
// thread; a read that would wait for the disk runs on the blocking pool.
#pragma once

#include <sys/uio.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace pontoon::http {

// A byte range of an open file; the descriptor stays the caller's.
struct FileRange {
  int fd = -1;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;  // to the end of the file when absent
  // Told the number of file bytes after each successful write (progress reports).
  std::function<void(std::uint64_t)> on_sent;
};

// A buffer laid out as consecutive HTTP chunks of kChunkData bytes, each data area a slot of a
// vectored read. After the read, frame() turns the filled areas into wire bytes in place: the
// chunk headers and line ends are already there, so framing copies no file data (apart from a
// short last chunk, which moves up to its shorter header).
class ChunkedFrames {
 public:
  static constexpr std::size_t kChunkData = 4096;

  explicit ChunkedFrames(std::size_t chunk_count);

  // The data areas, in order, for preadv(2).
  std::span<const iovec> data_areas() const { return areas_; }
  std::size_t capacity() const { return areas_.size() * kChunkData; }

  // The chunks holding the first `filled` bytes of the data areas (filled <= capacity()), as
  // one contiguous span that stays valid until the next call.
  std::span<const char> frame(std::size_t filled);

 private:
  std::vector<char> buffer_;
  std::vector<iovec> areas_;
  std::optional<std::size_t> reshaped_;  // slot whose header a short chunk replaced
};

// 256 chunks: about 1 MiB of file data per read and per socket write.
inline constexpr std::size_t kChunksPerWrite = 256;

// Reads the next bytes of a file into `areas` at `offset`: what the page cache holds at once,
// on the calling thread (as fast as a read gets); a read that would wait for the disk runs on
// the blocking pool. The number of bytes read, 0 at the end of the file; a read failure throws
// std::system_error.
boost::asio::awaitable<std::size_t> read_block(int fd, std::span<const iovec> areas,
                                               std::uint64_t offset,
                                               const boost::asio::any_io_executor& blocking_pool);

// Writes bytes to the peer; a failure is left in `ec`.
using ChunkWriter =
    std::function<boost::asio::awaitable<void>(std::span<const char>, boost::system::error_code&)>;

// The range's bytes (a read that would wait for the disk runs on `blocking_pool`), handed to
// `write` as framed chunks (the last, empty chunk is not included). Stops at the first write
// failure (left in `ec`); a read failure throws std::system_error.
boost::asio::awaitable<void> write_file_chunks(FileRange file,
                                               boost::asio::any_io_executor blocking_pool,
                                               ChunkWriter write, boost::system::error_code& ec);

}  // namespace pontoon::http
