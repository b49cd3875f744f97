/*
 * Parses header values strictly: input that does not fit the format as a whole yields nullopt, not
 * a partial result. The metadata parser splits the header at commas, then each pair at its first
 * space, and passes the value to decode_base64. One bad pair rejects the whole header.
 */
#include "tus_headers.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace pontoon {

namespace {

bool is_base64_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Strips spaces only; a tab stays and makes the pair fail.
std::string_view trim_blanks(std::string_view text) {
  while (text.starts_with(' ')) text.remove_prefix(1);
  while (text.ends_with(' ')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::uint64_t> parse_upload_number(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // from_chars stops at the first non-digit without an error, so "12a" is caught by end; a sign or
  // leading space fails outright, and a value over 64 bits sets ec.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  const std::string_view digits = text.substr(0, text.size() - padding);
  // Checked here because EVP_DecodeBlock itself skips white space around the input.
  if (!std::all_of(digits.begin(), digits.end(), is_base64_character)) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) < padding) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" gives n = 3, and taking off 2 leaves "M".
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::optional<UploadMetadata> parse_upload_metadata(std::optional<std::string_view> header) {
  UploadMetadata metadata;
  if (!header || header->empty()) return metadata;
  std::set<std::string_view> keys;
  std::string_view rest = *header;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view pair = trim_blanks(rest.substr(0, comma));
    const auto blank = pair.find(' ');
    const std::string_view key = pair.substr(0, blank);
    const std::string_view value =
        blank == std::string_view::npos ? std::string_view() : pair.substr(blank + 1);
    // A key standing alone has an empty value, which decodes to an empty string. A second space
    // after the key stays in the value and fails.
    auto decoded = decode_base64(value);
    // An empty pair, as after a trailing comma, has an empty key and is refused.
    if (key.empty() || !keys.insert(key).second || !decoded) return std::nullopt;
    if (key == "filename") metadata.filename = std::move(*decoded);
    if (key == "relativePath") metadata.relative_path = std::move(*decoded);
    if (comma == std::string_view::npos) return metadata;
    // The views in keys point into the header's own text, so shortening rest leaves them valid.
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace pontoon
