// Fuzzes the session-token extraction and the double-submit check on requests built from the
// input: one header per line, name and value split at the first ':'.
//
// Both are compared with a second, independently written reading of the same rules: the
// session_id cookie (first Cookie header, first piece named exactly session_id, blanks around
// name and value trimmed) wins over the first X-Session-Token header; a value with a byte
// outside tab and 32..126 counts as absent.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth.hpp"

namespace {

using pontoon::http::Request;

pontoon::http::Request request_from(std::string_view text) {
  Request request;
  request.method = "GET";
  request.target = request.path = "/api/status";
  while (!text.empty() && request.headers.size() < 32) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  return request;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
}

const std::string* first_header(const Request& request, std::string_view name) {
  for (const auto& header : request.headers) {
    bool same = header.first.size() == name.size();
    for (std::size_t i = 0; same && i < name.size(); ++i) same = lower(header.first[i]) == name[i];
    if (same) return &header.second;
  }
  return nullptr;
}

bool usable(const std::string& value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string trimmed(const std::string& s, std::size_t from, std::size_t to) {
  while (from < to && (s[from] == ' ' || s[from] == '\t')) ++from;
  while (to > from && (s[to - 1] == ' ' || s[to - 1] == '\t')) --to;
  return s.substr(from, to - from);
}

std::optional<std::string> model_cookie(const Request& request) {
  const std::string* cookie = first_header(request, "cookie");
  if (cookie == nullptr || !usable(*cookie)) return std::nullopt;
  std::size_t start = 0;
  while (start <= cookie->size()) {
    std::size_t end = cookie->find(';', start);
    if (end == std::string::npos) end = cookie->size();
    const std::size_t equals = cookie->find('=', start);
    if (equals < end && trimmed(*cookie, start, equals) == "session_id") {
      return trimmed(*cookie, equals + 1, end);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> model_header(const Request& request) {
  const std::string* header = first_header(request, "x-session-token");
  if (header == nullptr || !usable(*header)) return std::nullopt;
  return *header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Request request = request_from(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto cookie = model_cookie(request);
  const auto header = model_header(request);
  if (pontoon::extract_session_token(request) != (cookie ? cookie : header)) __builtin_trap();
  if (pontoon::check_csrf(request) != (cookie && header && *cookie == *header)) __builtin_trap();
  return 0;
}
