// Fuzzes the directory helpers. normalize_path keeps the root of a rooted path, drops every
// "." and ".." component and every empty one, never adds a component that was not in its
// input, and is idempotent. expand_dir gives a path with the same properties that is always
// absolute.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "models.hpp"

namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// No ".", "..", or empty component; "/" alone is the root.
bool is_normal(std::string_view path) {
  if (path.empty() || path == "/") return true;
  std::string_view rest = path.front() == '/' ? path.substr(1) : path;
  for (std::string_view part : components(rest)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// Every component of `out` appears in `in`, in the same order.
bool is_subsequence(std::string_view out, std::string_view in) {
  const auto given = components(in);
  std::size_t at = 0;
  for (std::string_view part : components(out)) {
    if (part.empty()) continue;
    while (at < given.size() && given[at] != part) ++at;
    if (at == given.size()) return false;
    ++at;
  }
  return true;
}

void check_normalize(std::string_view path) {
  const std::string out = pontoon::normalize_path(path);
  const bool rooted = !path.empty() && path.front() == '/';
  if (rooted != (!out.empty() && out.front() == '/')) __builtin_trap();
  if (!is_normal(out) || !is_subsequence(out, path)) __builtin_trap();
  if (pontoon::normalize_path(out) != out) __builtin_trap();
}

void check_expand(std::string_view dir) {
  const std::string out = pontoon::expand_dir(dir);
  if (out.empty() || out.front() != '/' || !is_normal(out)) __builtin_trap();
  if (pontoon::expand_dir(out) != out) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A home directory with components to walk; expand_dir reads it once.
  ::setenv("HOME", "/home/fuzz/./user", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_normalize(text);
  check_expand(text);
  return 0;
}
