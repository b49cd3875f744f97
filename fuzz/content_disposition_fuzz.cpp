// Fuzzes the header-value parsers of multipart bodies: Content-Disposition parameters and the
// Content-Type boundary.
//
// Whatever parses must survive a round trip: written back in a canonical form (every value
// quoted, only quote and backslash escaped), it parses to the same result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/multipart.hpp"

namespace {

using pontoon::http::ContentDisposition;

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string canonical(const ContentDisposition& d) {
  std::string text = d.type;
  if (d.name) text += "; name=" + quoted(*d.name);
  if (d.filename) text += "; filename=" + quoted(*d.filename);
  return text;
}

void check_disposition(std::string_view text) {
  const auto parsed = pontoon::http::parse_content_disposition(text);
  if (!parsed) return;
  if (parsed->type.empty()) __builtin_trap();
  for (char c : parsed->type) {
    if (!is_token_char(c) || (c >= 'A' && c <= 'Z')) __builtin_trap();
  }
  if (pontoon::http::parse_content_disposition(canonical(*parsed)) != parsed) __builtin_trap();
}

void check_boundary(std::string_view text) {
  const auto boundary = pontoon::http::multipart_boundary(text);
  if (!boundary) return;
  if (boundary->empty() || boundary->size() > 70) __builtin_trap();
  const std::string again = "multipart/form-data; boundary=" + quoted(*boundary);
  if (pontoon::http::multipart_boundary(again) != boundary) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_disposition(text);
  check_boundary(text);
  return 0;
}
