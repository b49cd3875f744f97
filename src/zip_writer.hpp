// The ZIP format as a streaming writer produces it: every entry stored (no compression), its
// CRC-32 and sizes in its local header, so that readers which go through an archive from its
// start (as the one built into Java and Android does) find every entry's length before its
// data; the caller therefore checksums each file before its header. ZIP64 records exactly
// where a size, an offset or the entry count does not fit the classic fields. Names are UTF-8
// and flagged so (general purpose bit 11).
//
// Pure functions over plain values: the caller sends the pieces in this order and keeps each
// entry's CRC and offset for the central directory:
//   for each entry: local_header, then the data (files only)
//   for each entry: central_header
//   end_records
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "crc32.hpp"

namespace pontoon::zip {

struct Entry {
  std::string name;        // UTF-8; folders end in "/"
  std::uint64_t size = 0;  // data length; 0 for folders
  std::time_t modified = 0;
  std::uint32_t mode = 0;  // st_mode: file kind and permission bits
  bool is_folder() const { return name.ends_with('/'); }
};

// The header before an entry's data, with the data's CRC-32 (0 for a folder) and size.
std::string local_header(const Entry& entry, std::uint32_t crc);

// The bytes one entry takes before the central directory: header and data.
std::uint64_t entry_length(const Entry& entry);

// The central directory record of an entry whose local header starts at `offset`.
std::string central_header(const Entry& entry, std::uint32_t crc, std::uint64_t offset);
std::uint64_t central_header_length(const Entry& entry, std::uint64_t offset);

// What closes the archive: the ZIP64 end record and its locator when the count, the directory's
// size or its offset need them, then the classic end record.
std::string end_records(std::uint64_t entry_count, std::uint64_t directory_offset,
                        std::uint64_t directory_size);

}  // namespace pontoon::zip
