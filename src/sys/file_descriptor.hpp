// An owned file descriptor, closed on every path out of its scope.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

namespace pontoon::sys {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  // Ownership moves with the descriptor (a file found by one step and served by another).
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes now and reports the result (NFS and the like report write errors here). On Linux
  // the descriptor is gone even when close fails, EINTR included, so it is never retried.
  std::error_code close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return {errno, std::generic_category()};
    return {};
  }

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, resuming after interruptions and partial writes.
std::error_code write_all(int fd, std::string_view bytes);

}  // namespace pontoon::sys
