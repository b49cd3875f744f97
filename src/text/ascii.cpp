/*
 * Both helpers work on single bytes and leave the locale out of it.
 */
#include "text/ascii.hpp"

#include <algorithm>

namespace pontoon::text {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t";
  const auto begin = s.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  // For " \ta b " begin is 2 and the last non-blank is 4, so three bytes remain: "a b".
  return s.substr(begin, s.find_last_not_of(kBlanks) - begin + 1);
}

}  // namespace pontoon::text
