#include "zip_writer.hpp"

#include <sys/stat.h>

#include <cstddef>

namespace pontoon::zip {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

// Version 2.0 reads folders; 4.5 is the first that knows ZIP64. The
// upper byte of "version made by" says Unix, so the external attributes carry st_mode.
constexpr std::uint16_t kVersionBasic = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kMadeByUnix = 3 << 8;

constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint32_t kDosFolderAttribute = 0x10;

// A value that does not fit its classic field is written as all ones there and carried in the
// ZIP64 records instead; all ones itself is therefore out of range as well.
constexpr std::uint32_t kMax32 = 0xffffffff;
constexpr std::uint16_t kMax16 = 0xffff;

constexpr std::size_t kLocalFixed = 30;
constexpr std::size_t kCentralFixed = 46;
constexpr std::size_t kEndFixed = 22;
constexpr std::size_t kZip64EndFixed = 56;
constexpr std::size_t kZip64LocatorFixed = 20;
constexpr std::size_t kLocalZip64Extra = 4 + 16;  // both sizes, as the format demands there

bool exceeds32(std::uint64_t value) {
  return value >= kMax32;
}

// Sizes beyond 32 bits: the local header then holds them in a ZIP64 extra field.
bool needs_zip64_sizes(const Entry& entry) {
  return exceeds32(entry.size);
}

void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>(value >> 8);
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value & 0xffff));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}
void put64(std::string& out, std::uint64_t value) {
  put32(out, static_cast<std::uint32_t>(value & kMax32));
  put32(out, static_cast<std::uint32_t>(value >> 32));
}
std::uint32_t clamp32(std::uint64_t value) {
  return exceeds32(value) ? kMax32 : static_cast<std::uint32_t>(value);
}

struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};

// Local time in the MS-DOS form (two-second steps, years 1980 to 2107); earlier times become
// the first moment of 1980, later ones the last of 2107.
DosTime dos_time(std::time_t modified) {
  std::tm tm{};
  if (::localtime_r(&modified, &tm) == nullptr || tm.tm_year < 80) return {0, (1 << 5) | 1};
  if (tm.tm_year > 207) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
  return {
      static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2)),
      static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday)};
}

std::uint32_t external_attributes(const Entry& entry) {
  const std::uint32_t kind = entry.is_folder() ? S_IFDIR : S_IFREG;
  const std::uint32_t unix_mode = kind | (entry.mode & 0777);
  return (unix_mode << 16) | (entry.is_folder() ? kDosFolderAttribute : 0);
}

std::uint16_t name_length(const Entry& entry) {
  return static_cast<std::uint16_t>(entry.name.size());
}

// The fields of a central ZIP64 extra field: only those whose classic field overflowed, in the
// order the format fixes (size, compressed size, local header offset).
std::string central_zip64_extra(const Entry& entry, std::uint64_t offset) {
  std::string values;
  if (exceeds32(entry.size)) {
    put64(values, entry.size);
    put64(values, entry.size);
  }
  if (exceeds32(offset)) put64(values, offset);
  if (values.empty()) return values;
  std::string extra;
  put16(extra, kZip64ExtraId);
  put16(extra, static_cast<std::uint16_t>(values.size()));
  return extra + values;
}

std::uint16_t version_needed(bool zip64) {
  return zip64 ? kVersionZip64 : kVersionBasic;
}

}  // namespace

std::string local_header(const Entry& entry, std::uint32_t crc) {
  const bool zip64 = needs_zip64_sizes(entry);
  const DosTime when = dos_time(entry.modified);
  std::string out;
  out.reserve(kLocalFixed + entry.name.size() + kLocalZip64Extra);
  put32(out, kLocalSignature);
  put16(out, version_needed(zip64));
  put16(out, kFlagUtf8);
  put16(out, kMethodStored);
  put16(out, when.time);
  put16(out, when.date);
  put32(out, crc);
  put32(out, clamp32(entry.size));  // compressed size
  put32(out, clamp32(entry.size));  // uncompressed size
  put16(out, name_length(entry));
  put16(out, zip64 ? kLocalZip64Extra : 0);
  out += entry.name;
  if (zip64) {
    put16(out, kZip64ExtraId);
    put16(out, 16);
    put64(out, entry.size);
    put64(out, entry.size);
  }
  return out;
}

std::uint64_t entry_length(const Entry& entry) {
  const bool zip64 = needs_zip64_sizes(entry);
  return kLocalFixed + entry.name.size() + (zip64 ? kLocalZip64Extra : 0) + entry.size;
}

std::string central_header(const Entry& entry, std::uint32_t crc, std::uint64_t offset) {
  const std::string extra = central_zip64_extra(entry, offset);
  const DosTime when = dos_time(entry.modified);
  std::string out;
  out.reserve(kCentralFixed + entry.name.size() + extra.size());
  put32(out, kCentralSignature);
  put16(out, kMadeByUnix | kVersionZip64);
  put16(out, version_needed(!extra.empty()));
  put16(out, kFlagUtf8);
  put16(out, kMethodStored);
  put16(out, when.time);
  put16(out, when.date);
  put32(out, crc);
  put32(out, clamp32(entry.size));
  put32(out, clamp32(entry.size));
  put16(out, name_length(entry));
  put16(out, static_cast<std::uint16_t>(extra.size()));
  put16(out, 0);  // comment length
  put16(out, 0);  // disk number
  put16(out, 0);  // internal attributes
  put32(out, external_attributes(entry));
  put32(out, clamp32(offset));
  out += entry.name;
  out += extra;
  return out;
}

std::uint64_t central_header_length(const Entry& entry, std::uint64_t offset) {
  return kCentralFixed + entry.name.size() + central_zip64_extra(entry, offset).size();
}

std::string end_records(std::uint64_t entry_count, std::uint64_t directory_offset,
                        std::uint64_t directory_size) {
  const bool zip64 =
      entry_count >= kMax16 || exceeds32(directory_offset) || exceeds32(directory_size);
  std::string out;
  if (zip64) {
    const std::uint64_t end_offset = directory_offset + directory_size;
    out.reserve(kZip64EndFixed + kZip64LocatorFixed + kEndFixed);
    put32(out, kZip64EndSignature);
    put64(out, kZip64EndFixed - 12);  // the record's length after this field
    put16(out, kMadeByUnix | kVersionZip64);
    put16(out, kVersionZip64);
    put32(out, 0);  // this disk
    put32(out, 0);  // disk of the directory
    put64(out, entry_count);
    put64(out, entry_count);
    put64(out, directory_size);
    put64(out, directory_offset);
    put32(out, kZip64LocatorSignature);
    put32(out, 0);  // disk of the ZIP64 end record
    put64(out, end_offset);
    put32(out, 1);  // disks in all
  }
  const auto count16 = entry_count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(entry_count);
  put32(out, kEndSignature);
  put16(out, 0);
  put16(out, 0);
  put16(out, count16);
  put16(out, count16);
  put32(out, clamp32(directory_size));
  put32(out, clamp32(directory_offset));
  put16(out, 0);  // comment length
  return out;
}

}  // namespace pontoon::zip
