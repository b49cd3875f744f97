/*
 * Appends the break to a copy first, so that write_all gets both as one buffer.
 */
#include "text/diagnostic.hpp"

#include <unistd.h>

#include <string>

#include "sys/file_descriptor.hpp"

namespace pontoon::text {

void write_diagnostic_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)sys::write_all(STDERR_FILENO, text);
}

}  // namespace pontoon::text
