/*
 * Each write first asks the reservation for a range and tries to allocate it, then loops over
 * partial writes while position_ follows the bytes the kernel took.
 */
#include "file_appender.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pontoon {

FileAppender::FileAppender(int fd, std::uint64_t position) : fd_(fd), position_(position) {
  if (position > 0) (void)::lseek(fd_, static_cast<off_t>(position), SEEK_SET);
}

bool FileAppender::write(std::string_view bytes, std::optional<std::uint64_t> still_to_come) {
  reserve_for(bytes.size(), still_to_come);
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
  // The space was allocated with FALLOC_FL_KEEP_SIZE, so it never showed in the file size; the cut
  // at position_ keeps all that was written.
  if (reservation_.beyond(position_)) (void)::ftruncate(fd_, static_cast<off_t>(position_));
  reservation_.given_back_beyond(position_);
}

void FileAppender::reserve_for(std::size_t size, std::optional<std::uint64_t> still_to_come) {
  const auto range = reservation_.before_write(position_, size, still_to_come);
  // Only an allocation that succeeded is recorded, so release_reserve() has nothing to cut for a
  // failed one.
  if (range && ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(range->offset),
                           static_cast<off_t>(range->length)) == 0) {
    reservation_.reserved(*range);
  }
}

}  // namespace pontoon
