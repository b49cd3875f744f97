// ASCII text rules of the protocols: case-insensitive comparison and blank trimming.
#pragma once

#include <string_view>

namespace pontoon::text {

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive ASCII comparison, as header names and tokens need.
bool iequals(std::string_view a, std::string_view b);

// `s` without the spaces and tabs at both ends (HTTP's optional white space).
std::string_view trim_blanks(std::string_view s);

}  // namespace pontoon::text
