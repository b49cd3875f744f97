// A chunked response body written piece by piece: bytes of the caller's and ranges of open
// files, framed here as chunks of at most 4096 bytes and sent about 1 MiB at a time. Files are
// read straight into the frames on the blocking pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "http/chunked_file.hpp"

namespace pontoon::http {

class ChunkedStream {
 public:
  ChunkedStream(ChunkWriter write, boost::asio::any_io_executor blocking_pool);

  // Body bytes handed over so far.
  std::uint64_t written() const { return written_; }
  // Told the number of body bytes after each successful write to the peer (progress reports).
  void set_on_sent(std::function<void(std::uint64_t)> on_sent) { on_sent_ = std::move(on_sent); }

  // Each returns false once a write to the peer has failed; nothing more is sent then.
  boost::asio::awaitable<bool> write(std::string_view bytes);
  // Exactly the range's length (required) from its offset. A file that ends before it, or that
  // cannot be read, throws: part of it is on its way and the body can only be cut off.
  boost::asio::awaitable<bool> write_file(FileRange file);
  // Sends what is still buffered (the last, empty chunk is the caller's).
  boost::asio::awaitable<bool> flush();

 private:
  std::span<const iovec> free_areas(std::uint64_t limit);
  void advance(std::size_t n);

  ChunkWriter write_;
  boost::asio::any_io_executor blocking_pool_;
  ChunkedFrames frames_;
  std::vector<iovec> free_;
  std::size_t filled_ = 0;
  std::uint64_t written_ = 0;
  std::function<void(std::uint64_t)> on_sent_;
  bool failed_ = false;  // a write failed: the peer is gone
};

}  // namespace pontoon::http
