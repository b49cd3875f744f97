/*
 * Computes the next range to reserve but changes nothing; end_ moves only through the header's
 * other methods.
 */
#include "space_reservation.hpp"

#include <algorithm>

namespace pontoon {

std::optional<SpaceReservation::Range> SpaceReservation::before_write(
    std::uint64_t written, std::uint64_t size, std::optional<std::uint64_t> body_left) const {
  const std::uint64_t after = written + size;
  if (after <= kUnreservedStart || after <= end_) return std::nullopt;
  const std::uint64_t offset = std::max(end_, written);
  // With nothing reserved, 10 MiB written and 1 MiB arriving, this gives 11 MiB from offset 10
  // MiB.
  std::uint64_t length = std::max(std::min(kStep, after), after - offset);
  if (body_left) length = std::min(length, after + *body_left - offset);
  return Range{offset, length};
}

}  // namespace pontoon
