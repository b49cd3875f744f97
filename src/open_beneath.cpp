/*
 * Opens a file relative to a folder descriptor, then asks the kernel where the result lies and
 * closes it again if that place fails a test. Both open functions share one routine and differ
 * only in the test they pass: anywhere below the folder, or exactly at the given path. The places
 * come from reading the links under /proc/self/fd, which must therefore be mounted.
 */
#include "open_beneath.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace pontoon {

namespace {

std::string self_fd_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// Opens `relative` from `base_fd` and keeps it only when `placed(opened, base)` holds for the
// places the kernel has for both; see open_beneath.
int open_checked(int base_fd, const std::string& relative, int flags,
                 const std::function<bool(const std::string&, const std::string&)>& placed) {
  // A NUL byte (which a percent-encoded request can carry) would cut the path short.
  if (relative.find('\0') != std::string::npos) {
    errno = ENOENT;
    return -1;
  }
  // openat fails on an empty path, so "." stands for the folder itself.
  const int fd = ::openat(base_fd, relative.empty() ? "." : relative.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return -1;
  const auto base = opened_path(base_fd);
  const auto opened = opened_path(fd);
  if (!base || !opened || !placed(*opened, *base)) {
    ::close(fd);
    // Set after close, which may overwrite errno itself.
    errno = EXDEV;
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<std::string> opened_path(int fd) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(self_fd_path(fd).c_str(), buffer, sizeof buffer);
  // readlink neither terminates nor reports truncation, so a completely filled buffer counts as
  // cut off. Pipes and sockets give text without a leading slash.
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buffer || buffer[0] != '/') {
    return std::nullopt;
  }
  std::string path(buffer, static_cast<std::size_t>(n));
  if (path.ends_with(" (deleted)")) return std::nullopt;
  return path;
}

bool is_within(std::string_view path, std::string_view base) {
  if (base == "/") return path.starts_with('/');
  // The slash check keeps "/srv/ab" out of "/srv/a". The index is in range because a longer path
  // is the only case left after the equality test.
  return path == base || (path.starts_with(base) && path[base.size()] == '/');
}

int open_beneath(int base_fd, const std::string& relative, int flags) {
  return open_checked(
      base_fd, relative, flags,
      [](const std::string& opened, const std::string& base) { return is_within(opened, base); });
}

int open_exactly_beneath(int base_fd, const std::string& relative, int flags) {
  return open_checked(base_fd, relative, flags,
                      [&relative](const std::string& opened, const std::string& base) {
                        if (relative.empty()) return opened == base;
                        // The root already ends in a slash, so "a/b" below "/" must compare as
                        // "/a/b", not "//a/b".
                        return opened == (base == "/" ? "" : base) + "/" + relative;
                      });
}

int reopen_for_reading(int path_fd) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  return ::open(self_fd_path(path_fd).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

}  // namespace pontoon
