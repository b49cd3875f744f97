// How far ahead of its writes a file being received reserves disk space.
//
// Reserving space in large steps spares the file system a block allocation on every write of a
// big upload, but a reservation is not free: on tmpfs it zeroes the pages, and whatever is left
// unused must be given back by a truncation, and a body that stalls holds it until it is cut. So
// nothing is reserved while a file is small, a step is never larger than what has arrived (a
// stalled upload holds at most about twice what it sent), and a reservation never reaches
// beyond what the rest of the request body can still hold.
#pragma once

#include <cstdint>
#include <optional>

namespace pontoon {

class SpaceReservation {
 public:
  // A file reserves nothing until it grows past this many bytes.
  static constexpr std::uint64_t kUnreservedStart = 8 * 1024 * 1024;
  // Reservations are made in steps as large as the file so far, at most this many bytes.
  static constexpr std::uint64_t kStep = 64 * 1024 * 1024;

  // The range to reserve before `size` more bytes are written after `written` ones: its offset
  // and length, or nothing when no reservation is due. `body_left` bounds how many bytes may
  // follow these `size` ones (nothing when unknown).
  struct Range {
    std::uint64_t offset;
    std::uint64_t length;
  };
  std::optional<Range> before_write(std::uint64_t written, std::uint64_t size,
                                    std::optional<std::uint64_t> body_left) const;

  // Records that the range was reserved (a failed reservation is simply not recorded).
  void reserved(const Range& range) { end_ = range.offset + range.length; }

  // Whether space was reserved beyond `written` bytes, which a truncation gives back.
  bool beyond(std::uint64_t written) const { return end_ > written; }
  // Records that a truncation gave back what was reserved beyond `end`.
  void given_back_beyond(std::uint64_t end) {
    if (end_ > end) end_ = end;
  }

 private:
  std::uint64_t end_ = 0;  // the reserved space ends here
};

}  // namespace pontoon
