/*
 * Cuts host and port out of Host and Origin values. parse_origin takes off the scheme, derives the
 * default port from it and leaves the rest to parse_authority, which gets the host from
 * authority_host and checks what follows it. The results are views into the caller's text, which
 * must outlive them.
 */
#include "http/authority.hpp"

#include <charconv>

#include "http/message.hpp"

namespace pontoon::http {

std::string_view authority_host(std::string_view authority) {
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  // Without a colon, find gives npos and substr returns the whole text.
  return authority.substr(0, authority.find(':'));
}

std::optional<HostPort> parse_authority(std::string_view authority, unsigned default_port) {
  HostPort result{authority_host(authority), default_port};
  if (result.host.empty()) return std::nullopt;
  // authority_host returns an unclosed literal whole, so a missing end bracket shows here.
  if (result.host.starts_with('[') && !result.host.ends_with(']')) return std::nullopt;
  const std::string_view rest = authority.substr(result.host.size());
  if (rest.empty()) return result;
  if (rest.front() != ':') return std::nullopt;
  const std::string_view port = rest.substr(1);
  // A bare colon, as in "host:", names no port and keeps the default.
  if (port.empty()) return result;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), result.port);
  // The end check refuses trailing text: "80a" parses as 80 but stops before the a.
  if (ec != std::errc() || end != port.data() + port.size() || result.port > 65535) {
    return std::nullopt;
  }
  return result;
}

std::optional<OriginParts> split_origin(std::string_view origin) {
  const auto separator = origin.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  return OriginParts{origin.substr(0, separator), origin.substr(separator + 3)};
}

bool is_web_scheme(std::string_view scheme) {
  return iequals(scheme, "http") || iequals(scheme, "https");
}

std::optional<HostPort> parse_origin(std::string_view origin) {
  const auto parts = split_origin(origin);
  if (!parts || !is_web_scheme(parts->scheme)) return std::nullopt;
  const unsigned default_port = iequals(parts->scheme, "http") ? 80 : 443;
  return parse_authority(parts->authority, default_port);
}

}  // namespace pontoon::http
