/*
 * Writes in a loop, advancing the view by what each call accepted; an empty view makes no system
 * call.
 */
#include "sys/file_descriptor.hpp"

namespace pontoon::sys {

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0) {
      return {errno, std::generic_category()};
    } else {
      // Zero bytes written sets no errno, and retrying could loop forever.
      return std::make_error_code(std::errc::io_error);
    }
  }
  return {};
}

}  // namespace pontoon::sys
