/*
 * Builds one page of a combined activity feed by merging the upload and download lists on the fly
 * into JSON entries, without copying or sorting them; both lists must already be newest first.
 */
#include "activity_page.hpp"

#include <algorithm>

namespace pontoon {

namespace {

Json entry(const UploadRecord& record) {
  return {{"at", record.at},
          {"direction", "upload"},
          {"filename", record.filename},
          {"from_device", record.from_device},
          {"size", record.size}};
}

Json entry(const DownloadRecord& record) {
  return {{"at", record.at},
          {"direction", "download"},
          {"filename", record.filename},
          {"size", record.size},
          {"to_device", record.to_device}};
}

}  // namespace

Json activity_page(const ActivityData& activity, const ActivityPaging& paging) {
  const auto& uploads = activity.uploads;
  const auto& downloads = activity.downloads;
  const std::size_t total = uploads.size() + downloads.size();
  // Capping the limit at the total keeps a huge limit from overflowing this sum.
  const std::size_t end = paging.offset + std::min(paging.limit, total);
  Json entries = Json::array();
  std::size_t u = 0;
  std::size_t d = 0;
  for (std::size_t position = 0; position < std::min(end, total); ++position) {
    // The times compare as strings, and a tie goes to the upload: uploads at 5, 3 and downloads at
    // 5, 4 give upload 5, download 5, download 4, upload 3. Testing for spent downloads first
    // keeps downloads[d] in range.
    const bool take_upload =
        d == downloads.size() || (u < uploads.size() && uploads[u].at >= downloads[d].at);
    // Entries before the offset must still be stepped over, since only the merge tells which list
    // each position comes from.
    const bool wanted = position >= paging.offset;
    if (take_upload) {
      if (wanted) entries.push_back(entry(uploads[u]));
      ++u;
    } else {
      if (wanted) entries.push_back(entry(downloads[d]));
      ++d;
    }
  }
  return {{"entries", std::move(entries)},
          {"limit", paging.limit},
          {"offset", paging.offset},
          {"total", total}};
}

}  // namespace pontoon
