// The transfer history of activity.json as one list, newest first, cut into pages for the
// owner's page.
#pragma once

#include <cstddef>

#include "models.hpp"

namespace pontoon {

struct ActivityPaging {
  static constexpr std::size_t kDefaultLimit = 50;
  static constexpr std::size_t kMaxLimit = 500;
  std::size_t offset = 0;
  std::size_t limit = kDefaultLimit;
};

// {"entries":[…],"limit":…,"offset":…,"total":…}. Uploads and downloads are merged by their
// `at` time, newest first; each list keeps its own order, and at equal times the upload comes
// first. An entry is its record's wire form (the keys of the data file) with "direction"
// ("upload" or "download"). An offset at or past the end gives an empty page.
Json activity_page(const ActivityData& activity, const ActivityPaging& paging);

}  // namespace pontoon
