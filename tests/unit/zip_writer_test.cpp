// The ZIP records of the streaming writer: field values, where ZIP64 starts, and lengths that
// match the bytes written.

#include "zip_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace pontoon::zip {
namespace {

// The first value that no longer fits in 32 bits. Tests add 1 or 7 to it so that a value cut to
// its low 32 bits reads back as 1 or 7 and fails the comparison.
constexpr std::uint64_t k4GiB = 0x100000000;

// ZIP fields are little-endian, so the low byte comes first. The casts to unsigned char matter
// where char is signed: a byte such as 0xb4 would otherwise turn negative and set the upper bits.
// Nothing checks the range, so callers must know the string is long enough.
std::uint16_t u16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}
// The upper half is widened before the shift because u16 promotes to int, and 0xffff << 16 does
// not fit in a signed 32-bit int.
std::uint32_t u32(const std::string& bytes, std::size_t at) {
  return u16(bytes, at) | (static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16);
}
std::uint64_t u64(const std::string& bytes, std::size_t at) {
  return u32(bytes, at) | (static_cast<std::uint64_t>(u32(bytes, at + 4)) << 32);
}

// The size is only a number here and no content is built, which lets the cases beyond 4 GiB run
// without allocating them.
Entry file(std::uint64_t size, std::string name = "dir/file.bin") {
  return {std::move(name), size, 0, 0100644};
}

TEST(ZipWriter, CrcIsTheOneOfTheZipFormat) {
  EXPECT_EQ(crc32(0, "123456789", 9), 0xcbf43926u);
  // The CRC of the first piece is the start value for the next, so data fed in chunks must give
  // the same result as in one call.
  EXPECT_EQ(crc32(crc32(0, "1234", 4), "56789", 5), 0xcbf43926u);
}

TEST(ZipWriter, AFileHeaderCarriesCrcAndSizesAndFlagsUtf8Alone) {
  const std::string header = local_header(file(10, "é.txt"), 0x12345678);
  EXPECT_EQ(u32(header, 0), 0x04034b50u);
  EXPECT_EQ(u16(header, 4), 20);            // version needed
  EXPECT_EQ(u16(header, 6), 0x0800);        // bit 11 (UTF-8); no data descriptor follows
  EXPECT_EQ(u16(header, 8), 0);             // stored
  EXPECT_EQ(u32(header, 14), 0x12345678u);  // CRC
  EXPECT_EQ(u32(header, 18), 10u);          // compressed size
  EXPECT_EQ(u32(header, 22), 10u);          // uncompressed size
  // "é" takes two bytes in UTF-8 and ".txt" four, hence 6 for five characters.
  EXPECT_EQ(u16(header, 26), 6);            // name length in bytes
  EXPECT_EQ(u16(header, 28), 0);            // no extra field
  EXPECT_EQ(header.substr(30), "é.txt");
  EXPECT_EQ(entry_length(file(10, "é.txt")), header.size() + 10);
}

TEST(ZipWriter, AFolderIsItsHeaderAlone) {
  const std::string header = local_header({"dir/", 0, 0, 040755}, 0);
  EXPECT_EQ(u16(header, 6), 0x0800);
  EXPECT_EQ(u32(header, 14), 0u);
  // One 64-bit read covers both 32-bit size fields, at 18 and 22.
  EXPECT_EQ(u64(header, 18), 0u);
  EXPECT_EQ(entry_length({"dir/", 0, 0, 040755}), header.size());
}

struct SizeCase {
  std::uint64_t size;
  bool zip64;
};

class SizeLimit : public testing::TestWithParam<SizeCase> {};

// All ones is the field's "see ZIP64" mark, so a size of exactly 0xffffffff needs ZIP64 too.
INSTANTIATE_TEST_SUITE_P(Sizes, SizeLimit,
                         testing::Values(SizeCase{0, false}, SizeCase{0xfffffffe, false},
                                         SizeCase{0xffffffff, true}, SizeCase{k4GiB + 1, true}),
                         [](const auto& size_case) {
                           // The size is part of the test name, so sizes must differ between
                           // cases: gtest requires unique names.
                           return "size" + std::to_string(size_case.param.size);
                         });

TEST_P(SizeLimit, Zip64SizesAppearInHeaderAndDirectoryTogether) {
  const auto [size, zip64] = GetParam();
  const Entry entry = file(size);
  const std::string header = local_header(entry, 0x12345678);
  const std::string central = central_header(entry, 0x12345678, 0);
  EXPECT_EQ(u16(header, 4), zip64 ? 45 : 20);
  EXPECT_EQ(u32(header, 14), 0x12345678u);
  EXPECT_EQ(u32(header, 18), zip64 ? 0xffffffffu : size);
  EXPECT_EQ(u32(header, 22), zip64 ? 0xffffffffu : size);
  // This has to be an ASSERT, since the reads below would run past the end of the header if the
  // extra field were absent.
  ASSERT_EQ(u16(header, 28), zip64 ? 20 : 0);  // extra: id, length, both sizes
  if (zip64) {
    // The extra field follows the 30 fixed bytes and the name. With the 12-byte default name it
    // starts at 42, and the two sizes lie at 46 and 54.
    const std::size_t extra = 30 + entry.name.size();
    EXPECT_EQ(u16(header, extra), 1);
    EXPECT_EQ(u16(header, extra + 2), 16);
    EXPECT_EQ(u64(header, extra + 4), size);
    EXPECT_EQ(u64(header, extra + 12), size);
  }
  EXPECT_EQ(u32(central, 20), zip64 ? 0xffffffffu : size);
  EXPECT_EQ(u16(central, 30), zip64 ? 20 : 0);  // extra: id, length, both sizes
  if (zip64) {
    const std::size_t extra = 46 + entry.name.size();
    EXPECT_EQ(u16(central, extra), 1);
    EXPECT_EQ(u64(central, extra + 4), size);
    EXPECT_EQ(u64(central, extra + 12), size);
  }
  EXPECT_EQ(entry_length(entry), header.size() + size);
}

// The extra field holds only the values that overflowed. Here the sizes stay in their 32-bit
// fields, so it is 4 bytes of id and length plus 8 of offset, 12 in all, and the offset comes
// directly after the length.
TEST(ZipWriter, AnOffsetBeyond32BitsMovesToTheZip64ExtraAlone) {
  const Entry entry = file(5);
  const std::string central = central_header(entry, 1, k4GiB + 7);
  EXPECT_EQ(u32(central, 42), 0xffffffffu);
  EXPECT_EQ(u32(central, 20), 5u);
  EXPECT_EQ(u16(central, 30), 12);
  EXPECT_EQ(u64(central, 46 + entry.name.size() + 4), k4GiB + 7);
  // The predicted length must follow the offset as well as the name: 46 + 12 + 12 = 70 bytes here,
  // but 58 for offset 99 below.
  EXPECT_EQ(central.size(), central_header_length(entry, k4GiB + 7));
  EXPECT_EQ(central_header(entry, 1, 99).size(), central_header_length(entry, 99));
}

TEST(ZipWriter, CentralHeaderCarriesUnixModeAndFolderAttribute) {
  const std::string central = central_header({"d/", 0, 0, 040700}, 0, 0);
  EXPECT_EQ(u16(central, 4) >> 8, 3);  // made by Unix
  // The Unix mode fills the upper 16 bits and the DOS folder attribute 0x10 sits in the low byte,
  // giving 0x41c00010.
  EXPECT_EQ(u32(central, 38), (040700u << 16) | 0x10);
  const std::string plain = central_header(file(1), 0, 0);
  EXPECT_EQ(u32(plain, 38), 0100644u << 16);
}

TEST(ZipWriter, ModificationTimeInDosFormUsesLocalTime) {
  // 2024-02-29 13:45:58 local; DOS time counts seconds in steps of two.
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 124 and 1 mean February 2024.
  tm.tm_year = 124;
  tm.tm_mon = 1;
  tm.tm_mday = 29;
  tm.tm_hour = 13;
  tm.tm_min = 45;
  tm.tm_sec = 58;
  // Lets mktime work out daylight saving itself; a fixed value could shift the hour in some time
  // zones.
  tm.tm_isdst = -1;
  const std::string header = local_header({"f", 1, std::mktime(&tm), 0100644}, 0);
  // Hours start at bit 11, minutes at bit 5, and the low five bits hold 58 / 2 = 29.
  EXPECT_EQ(u16(header, 10), (13 << 11) | (45 << 5) | 29);
  // The year is stored relative to 1980: 2024 - 1980 = 44.
  EXPECT_EQ(u16(header, 12), (44 << 9) | (2 << 5) | 29);
  EXPECT_EQ(u16(local_header({"f", 1, 0, 0100644}, 0), 12), (1 << 5) | 1);  // before 1980
}

TEST(ZipWriter, ClassicEndRecordWhenEverythingFits) {
  // The arguments are count, directory offset and directory size, whereas the record stores size
  // before offset. 65534 is the largest count that fits, as 65535 is the ZIP64 mark.
  const std::string end = end_records(65534, 1000, 200);
  ASSERT_EQ(end.size(), 22u);
  EXPECT_EQ(u32(end, 0), 0x06054b50u);
  EXPECT_EQ(u16(end, 8), 65534);
  EXPECT_EQ(u16(end, 10), 65534);
  EXPECT_EQ(u32(end, 12), 200u);
  EXPECT_EQ(u32(end, 16), 1000u);
}

struct EndCase {
  std::uint64_t count, offset, size;
};

class Zip64End : public testing::TestWithParam<EndCase> {};

// Each case puts a single value at or over its limit and keeps the others small, so any one of the
// three must be enough to bring in the ZIP64 records.
INSTANTIATE_TEST_SUITE_P(Limits, Zip64End,
                         testing::Values(EndCase{65535, 10, 20}, EndCase{3, k4GiB, 20},
                                         EndCase{3, 10, 0xffffffff}),
                         [](const auto& end_case) {
                           return "count" + std::to_string(end_case.param.count) + "_offset" +
                                  std::to_string(end_case.param.offset) + "_size" +
                                  std::to_string(end_case.param.size);
                         });

TEST_P(Zip64End, Zip64RecordAndLocatorPrecedeTheClassicRecord) {
  const auto [count, offset, size] = GetParam();
  const std::string end = end_records(count, offset, size);
  ASSERT_EQ(end.size(), 56u + 20u + 22u);
  EXPECT_EQ(u32(end, 0), 0x06064b50u);
  // The record's own length leaves out the 4-byte signature and this 8-byte field: 56 - 12 = 44.
  EXPECT_EQ(u64(end, 4), 44u);
  EXPECT_EQ(u64(end, 24), count);
  EXPECT_EQ(u64(end, 32), count);
  EXPECT_EQ(u64(end, 40), size);
  EXPECT_EQ(u64(end, 48), offset);
  EXPECT_EQ(u32(end, 56), 0x07064b50u);
  // The directory begins at offset and is size bytes long, so the record comes right after it. For
  // the second case that is 4294967296 + 20 = 4294967316.
  EXPECT_EQ(u64(end, 64), offset + size);  // where the ZIP64 end record starts
  EXPECT_EQ(u32(end, 72), 1u);
  EXPECT_EQ(u32(end, 76), 0x06054b50u);
  // Only a value that reaches its limit is replaced by all ones. With count 3 and offset k4GiB,
  // the classic record still holds 3 and 20 and marks the offset alone.
  EXPECT_EQ(u16(end, 84), count >= 0xffff ? 0xffff : count);
  EXPECT_EQ(u32(end, 88), size >= 0xffffffff ? 0xffffffffu : size);
  EXPECT_EQ(u32(end, 92), offset >= 0xffffffff ? 0xffffffffu : offset);
}

}  // namespace
}  // namespace pontoon::zip
