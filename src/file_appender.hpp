// Writing received bytes to the end of an open file, with its space reserved ahead.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "space_reservation.hpp"

namespace pontoon {

// Appends at `position` onwards (the descriptor is moved there). Space is reserved ahead as
// SpaceReservation decides: nothing for a small file, steps as large as the file so far (up to
// 64 MiB) for a big one, which spares the file system the block allocation on every write (about
// a fifth of an upload's CPU time), while a body that barely moves holds little more disk than
// it has sent. A failed reservation is harmless: the writes themselves report a full disk. The
// descriptor stays the caller's.
class FileAppender {
 public:
  FileAppender(int fd, std::uint64_t position);

  // Writes all of `bytes`; false on an error or a write that makes no progress. `still_to_come`
  // bounds how many bytes of the file may follow these (nothing when unknown).
  bool write(std::string_view bytes, std::optional<std::uint64_t> still_to_come = std::nullopt);
  // Gives back the space reserved beyond the end of what was written.
  void release_reserve();
  std::uint64_t position() const { return position_; }

 private:
  void reserve_for(std::size_t size, std::optional<std::uint64_t> still_to_come);

  int fd_;
  std::uint64_t position_;
  SpaceReservation reservation_;
};

}  // namespace pontoon
