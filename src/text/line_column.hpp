// Where a byte stands in a text, as parsers report it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace pontoon::text {

struct LineColumn {
  std::size_t line;    // from 1
  std::size_t column;  // from 1, in bytes
};

// The line and column of text[offset] (offset may be text.size(), just past the end).
inline LineColumn line_column_at(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t line_start = before.rfind('\n') + 1;  // 0 when there is no line break
  return {1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')),
          offset - line_start + 1};
}

}  // namespace pontoon::text
