#include "http/transfer_coding.hpp"

#include <string_view>
#include <vector>

namespace pontoon::http {

namespace {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The codings of every Transfer-Encoding field in order; empty list members count, as a coding
// that names nothing. Parameters stay part of the coding: "chunked" takes none, and one with a
// parameter is a coding this server does not know.
std::vector<std::string_view> transfer_codings(const Request& request) {
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : request.headers) {
    if (!iequals(name, "transfer-encoding")) continue;
    std::string_view rest = value;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      codings.push_back(trim_blanks(item));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return codings;
}

}  // namespace

std::optional<Response> transfer_coding_refusal(const Request& request) {
  const std::vector<std::string_view> codings = transfer_codings(request);
  if (codings.empty()) return std::nullopt;
  if (!iequals(codings.back(), "chunked")) {
    return text_response(400, "Bad request: the final transfer coding is not chunked");
  }
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (iequals(codings[i], "chunked")) {
      return text_response(400, "Bad request: chunked applied more than once");
    }
  }
  if (codings.size() > 1) {
    return text_response(501, "Not implemented: transfer codings other than chunked");
  }
  return std::nullopt;
}

}  // namespace pontoon::http
