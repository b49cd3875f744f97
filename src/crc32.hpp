// The CRC-32 of the ZIP format (the reflected polynomial 0xEDB88320), computed at the speed of
// the processor's carry-less multiplication: an archive checksums every file it sends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pontoon::zip {

// The CRC-32 of `size` bytes, continued from `crc` (0 to start).
std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace pontoon::zip
