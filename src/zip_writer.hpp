// The ZIP format as a streaming writer produces it: every entry stored (no compression), its
// CRC-32 and sizes in a data descriptor after its data, so nothing has to be known before the
// data is sent except the length; ZIP64 records exactly where a size, an offset or the entry
// count does not fit the classic fields. Names are UTF-8 and flagged so (general purpose bit 11).
//
// Pure functions over plain values: the caller sends the pieces in this order and keeps each
// entry's CRC and offset for the central directory:
//   for each entry: local_header, the data (files only), data_descriptor (files only)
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

// The header before an entry's data. Files announce a data descriptor (bit 3) and leave CRC and
// sizes to it; folders carry their (zero) values here and have no descriptor.
std::string local_header(const Entry& entry);

// The record after a file's data, with 8-byte sizes when the local header announced ZIP64.
std::string data_descriptor(const Entry& entry, std::uint32_t crc);

// The bytes one entry takes before the central directory: header, data and descriptor.
std::uint64_t entry_length(const Entry& entry);

// The central directory record of an entry whose local header starts at `offset`.
std::string central_header(const Entry& entry, std::uint32_t crc, std::uint64_t offset);
std::uint64_t central_header_length(const Entry& entry, std::uint64_t offset);

// What closes the archive: the ZIP64 end record and its locator when the count, the directory's
// size or its offset need them, then the classic end record.
std::string end_records(std::uint64_t entry_count, std::uint64_t directory_offset,
                        std::uint64_t directory_size);

}  // namespace pontoon::zip
