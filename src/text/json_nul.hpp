// nlohmann's parser takes a NUL byte between tokens for the end of the input (inside a string
// it refuses it), so a complete value followed by a NUL and anything at all would parse. After
// a successful parse, any NUL in the text therefore ended it early and the text is malformed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "text/line_column.hpp"

namespace pontoon::text {

// The parse error to report for `text`, in the parser's own wording, or nullopt when the text
// holds no NUL byte.
inline std::optional<std::string> nul_after_value(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  const LineColumn where = line_column_at(text, at);
  return "[json.exception.parse_error.101] parse error at line " + std::to_string(where.line) +
         ", column " + std::to_string(where.column) +
         ": syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected "
         "end of input";
}

}  // namespace pontoon::text
