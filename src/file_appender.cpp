#include "file_appender.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pontoon {

FileAppender::FileAppender(int fd, std::uint64_t position)
    : fd_(fd), position_(position), reserved_(position) {
  if (position > 0) (void)::lseek(fd_, static_cast<off_t>(position), SEEK_SET);
}

bool FileAppender::write(std::string_view bytes) {
  reserve_for(bytes.size());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    position_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

void FileAppender::release_reserve() {
  if (reserved_ > position_) (void)::ftruncate(fd_, static_cast<off_t>(position_));
  reserved_ = position_;
}

void FileAppender::reserve_for(std::size_t size) {
  if (position_ + size <= reserved_) return;
  const std::uint64_t from = std::max(reserved_, position_);
  const std::uint64_t step =
      std::clamp<std::uint64_t>(position_ + size, kSmallestStep, kLargestStep);
  if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                  static_cast<off_t>(step)) == 0) {
    reserved_ = from + step;
  }
}

}  // namespace pontoon
