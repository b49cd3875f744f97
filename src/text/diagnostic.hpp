// Diagnostic lines on standard error.
#pragma once

#include <string_view>

namespace pontoon::text {

// Writes `line` and a line break to standard error in one write, so that the lines of
// concurrent tasks never mix. A failed write is dropped: there is nowhere left to report it.
void write_diagnostic_line(std::string_view line);

}  // namespace pontoon::text
