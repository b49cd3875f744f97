// When a file being received reserves disk space, and how much.

#include "space_reservation.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace pontoon {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kStart = SpaceReservation::kUnreservedStart;
constexpr std::uint64_t kStep = SpaceReservation::kStep;

// Writes `total` bytes in pieces of `piece` bytes, with the body's length known or not, and
// collects the ranges reserved on the way.
std::vector<SpaceReservation::Range> reservations(std::uint64_t total, std::uint64_t piece,
                                                  bool length_known, SpaceReservation& policy) {
  std::vector<SpaceReservation::Range> made;
  for (std::uint64_t written = 0; written < total; written += piece) {
    const std::uint64_t size = std::min(piece, total - written);
    const std::optional<std::uint64_t> left =
        length_known ? std::optional(total - written - size) : std::nullopt;
    if (const auto range = policy.before_write(written, size, left)) {
      policy.reserved(*range);
      made.push_back(*range);
    }
  }
  return made;
}

struct Case {
  const char* what;
  std::uint64_t total;
  bool length_known;
  std::vector<std::uint64_t> offsets;  // of the reservations, in order
  std::uint64_t reserved_end;          // where the last one ends (0: none)
};

class SpaceReservationCases : public ::testing::TestWithParam<Case> {};

TEST_P(SpaceReservationCases, ReservesOnlyPastTheStartAndWithinTheBody) {
  const Case& c = GetParam();
  SpaceReservation policy;
  const auto made = reservations(c.total, kMiB, c.length_known, policy);
  std::vector<std::uint64_t> offsets;
  for (const auto& range : made) offsets.push_back(range.offset);
  EXPECT_EQ(offsets, c.offsets) << c.what;
  const std::uint64_t end = made.empty() ? 0 : made.back().offset + made.back().length;
  EXPECT_EQ(end, c.reserved_end) << c.what;
  // A truncation is needed exactly when the reservation outgrew the file.
  EXPECT_EQ(policy.beyond(c.total), end > c.total) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SpaceReservationCases,
    ::testing::Values(
        Case{"10 KiB", 10 * 1024, true, {}, 0}, Case{"10 KiB, no length", 10 * 1024, false, {}, 0},
        Case{"exactly the start", kStart, false, {}, 0},
        // Past the start, steps as large as the file so far, stopping where the body ends, so
        // nothing is given back.
        Case{"start + 1 MiB", kStart + kMiB, true, {kStart}, kStart + kMiB},
        Case{"100 MiB", 100 * kMiB, true, {8 * kMiB, 17 * kMiB, 35 * kMiB, 71 * kMiB}, 100 * kMiB},
        // Without a length, the steps double up to kStep, the last one partly given back.
        Case{"100 MiB, no length",
             100 * kMiB,
             false,
             {8 * kMiB, 17 * kMiB, 35 * kMiB, 71 * kMiB},
             71 * kMiB + kStep}));

TEST(SpaceReservation, ABodyThatStopsHoldsLessThanItSentOrOneStep) {
  for (const std::uint64_t total : {kStart + kMiB, 12 * kMiB, 18 * kMiB, 40 * kMiB, 200 * kMiB}) {
    SpaceReservation policy;
    const auto made = reservations(total, kMiB, false, policy);
    ASSERT_FALSE(made.empty()) << total;
    const std::uint64_t end = made.back().offset + made.back().length;
    EXPECT_LT(end - total, std::min(total, kStep)) << total;
  }
}

TEST(SpaceReservation, AFailedReservationIsAskedForAgain) {
  SpaceReservation policy;
  const auto first = policy.before_write(kStart, kMiB, std::nullopt);
  ASSERT_TRUE(first);
  // Not recorded as reserved: the next write asks again, from the file's end.
  const auto again = policy.before_write(kStart + kMiB, kMiB, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->offset, kStart + kMiB);
  EXPECT_EQ(again->length, kStart + 2 * kMiB);  // as large as the file after this write
  EXPECT_FALSE(policy.beyond(kStart + 2 * kMiB));
}

TEST(SpaceReservation, AWriteLargerThanAStepIsCoveredWhole) {
  SpaceReservation policy;
  const auto range = policy.before_write(0, 2 * kStep, std::nullopt);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->offset, 0u);
  EXPECT_EQ(range->length, 2 * kStep);
}

}  // namespace
}  // namespace pontoon
