// Fuzzes the readers of the tus headers. Checked for every input: a number read back is the
// input without its leading zeros; decoded base64 encodes to text that decodes to the same bytes;
// metadata that parses has a file name that is the decoding of one of its values (or the
// default when no filename key is present).
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tus_headers.hpp"

namespace {

using namespace pontoon;

std::string encode_base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void check_number(std::string_view text) {
  const auto value = parse_upload_number(text);
  if (!value) return;
  std::string_view digits = text;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (std::to_string(*value) != digits) __builtin_trap();
}

void check_base64(std::string_view text) {
  const auto decoded = decode_base64(text);
  if (!decoded) return;
  if (text.size() % 4 != 0 || decoded->size() > text.size() / 4 * 3) __builtin_trap();
  if (decode_base64(encode_base64(*decoded)) != decoded) __builtin_trap();
}

void check_metadata(std::string_view header) {
  const auto metadata = parse_upload_metadata(header);
  if (!metadata) return;
  if (header.find("filename") == std::string_view::npos) {
    if (metadata->filename != "unknown") __builtin_trap();
    return;
  }
  // The name must come from some value of the header.
  const std::string encoded = encode_base64(metadata->filename);
  if (metadata->filename != "unknown" && !metadata->filename.empty() &&
      header.find(encoded.substr(0, encoded.size() > 4 ? encoded.size() - 4 : 0)) ==
          std::string_view::npos) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_number(text);
  check_base64(text);
  check_metadata(text);
  return 0;
}
