/*
 * Splits a name at its last dot and puts the counter between the two parts.
 */
#include "file_names.hpp"

namespace pontoon {

std::string numbered_name(std::string_view name, unsigned counter) {
  if (counter == 0) return std::string(name);
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  // The extension keeps its dot: a.txt with counter 2 becomes a, _2 and .txt.
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  return std::string(stem) + "_" + std::to_string(counter) + std::string(extension);
}

}  // namespace pontoon
