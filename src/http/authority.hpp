// The authority of a Host header or of an Origin ("scheme://host[:port]"), as both servers'
// same-origin rules read them.
#pragma once

#include <optional>
#include <string_view>

namespace pontoon::http {

struct HostPort {
  std::string_view host;  // IPv6 literals keep their brackets
  unsigned port = 0;
};

// The host part of "host", "host:port", "[v6]" or "[v6]:port", brackets kept; an unclosed
// bracket makes the whole text the host.
std::string_view authority_host(std::string_view authority);

// Host and port of such an authority (`default_port` when it names none); nullopt when
// malformed: empty host, unclosed bracket, text after "]" that is no port, a port that is not
// a number up to 65535.
std::optional<HostPort> parse_authority(std::string_view authority, unsigned default_port);

struct OriginParts {
  std::string_view scheme;     // as sent
  std::string_view authority;  // everything after "://"
};

// "scheme://rest" split at the first "://"; nullopt without one.
std::optional<OriginParts> split_origin(std::string_view origin);

// Whether the scheme is "http" or "https" (any case).
bool is_web_scheme(std::string_view scheme);

// Host and port of an http or https origin (80 and 443 by default); nullopt for another scheme
// or a malformed authority.
std::optional<HostPort> parse_origin(std::string_view origin);

}  // namespace pontoon::http
