// UTF-8: the one strict decoder of the backend, and what is built on it (validation, the lossy
// conversion, the Unicode white-space test).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pontoon::text {

// One step of strict decoding at text[at] (at < text.size()): a well-formed sequence (no
// overlongs, no surrogates, nothing above U+10FFFF), or else its maximal ill-formed subpart,
// the longest start of a sequence that could still have become well-formed (at least one byte).
struct Utf8Step {
  char32_t code_point;  // meaningful only when `valid`
  std::size_t length;   // bytes taken
  bool valid;
};
Utf8Step decode_utf8(std::string_view text, std::size_t at);

// Where strict decoding of `text` gives up: the index of the offending byte, or text.size()
// when the text ends inside a sequence; std::nullopt for well-formed UTF-8.
std::optional<std::size_t> utf8_error_at(std::string_view text);

// True when `text` is well-formed UTF-8.
inline bool is_valid_utf8(std::string_view text) {
  return !utf8_error_at(text).has_value();
}

// `text` with every maximal ill-formed subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// True when well-formed `text` holds nothing but characters of the Unicode White_Space
// property (true for the empty text).
bool is_white_space_only(std::string_view text);

}  // namespace pontoon::text
