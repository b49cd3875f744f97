// Writing received bytes to the end of an open file, with its space reserved ahead.
#pragma once

#include <cstdint>
#include <string_view>

namespace pontoon {

// Appends at `position` onwards (the descriptor is moved there). Reserving the file's space
// ahead in large steps spares the file system the block allocation on every write (about a
// fifth of an upload's CPU time). A step is as large as the file so far, between 1 MiB and
// 64 MiB, so that a body that barely moves holds little more disk than it has sent. A failed
// reservation is harmless: the writes themselves report a full disk. The descriptor stays the
// caller's.
class FileAppender {
 public:
  FileAppender(int fd, std::uint64_t position);

  // Writes all of `bytes`; false on an error or a write that makes no progress.
  bool write(std::string_view bytes);
  // Gives back the space reserved beyond the end of what was written.
  void release_reserve();
  std::uint64_t position() const { return position_; }

 private:
  static constexpr std::uint64_t kSmallestStep = 1024 * 1024;
  static constexpr std::uint64_t kLargestStep = 64 * 1024 * 1024;
  void reserve_for(std::size_t size);

  int fd_;
  std::uint64_t position_;
  std::uint64_t reserved_;  // end of the reserved space
};

}  // namespace pontoon
