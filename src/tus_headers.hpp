// Readers of the tus request headers that carry values: Upload-Length and Upload-Offset, and
// Upload-Metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pontoon {

// Decimal digits only, within 64 bits; nothing for anything else (or no header).
std::optional<std::uint64_t> parse_upload_number(std::optional<std::string_view> text);

// Standard base64 with its padding ("=" only at the end); nothing when malformed.
std::optional<std::string> decode_base64(std::string_view text);

struct UploadMetadata {
  std::string filename = "unknown";  // as POST /api/upload names a part without a file name
  // The file's place in a folder sent as a whole ("photos/2024/a.jpg"); see upload_folders.hpp.
  std::optional<std::string> relative_path;
};

// "key base64,key base64,key": keys non-empty and unique, values base64 (a key may stand
// alone); blanks around a pair are allowed. Only filename and relativePath are used, other keys
// are ignored. No
// header, or an empty one, gives the defaults; nothing when malformed.
std::optional<UploadMetadata> parse_upload_metadata(std::optional<std::string_view> header);

}  // namespace pontoon
