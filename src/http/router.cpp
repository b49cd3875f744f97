/*
 * Picks the handler for a request. Patterns are split into segments once, when a route is added,
 * and a request path is split the same way and compared part by part. Routes are tried in the
 * order they were added, and the first that fits both path and method wins, so a literal path must
 * be added before a parameter pattern that also covers it. The guard's answer, if it gives one,
 * ends the match before the path is looked at.
 */
#include "http/router.hpp"

#include <boost/url/pct_string_view.hpp>

#include "text/utf8.hpp"

namespace pontoon::http {

namespace {

// "/a/b/c" -> {"a", "b", "c"}; "/" -> {""}; keeps empty segments so that "/a/" differs from "/a".
std::vector<std::string_view> split_path(std::string_view path) {
  // The parts are views into path and must not outlive the string behind it.
  std::vector<std::string_view> parts;
  // A path such as "*" gives no parts, so it fits no pattern that starts with a slash: those have
  // at least one segment.
  if (path.empty() || path.front() != '/') return parts;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::optional<std::string> percent_decode(std::string_view raw) {
  auto encoded = boost::urls::make_pct_string_view(raw);
  if (!encoded) return std::nullopt;
  return encoded->decode();
}

}  // namespace

Router& Router::add(std::string method, std::string pattern, Handler handler,
                    RouteOptions options) {
  routes_.push_back({std::move(method), parse_pattern(pattern), std::move(handler), options});
  return *this;
}

Router& Router::set_guard(Guard guard) {
  guard_ = std::move(guard);
  return *this;
}

std::vector<Router::Segment> Router::parse_pattern(const std::string& pattern) {
  std::vector<Segment> segments;
  for (std::string_view part : split_path(pattern)) {
    // Tested before the plain parameter, whose test "{*filepath}" would pass too. Here 11
    // characters less the 3 of "{*" and "}" leave the 8 of the name.
    if (part.starts_with("{*") && part.ends_with('}')) {
      segments.push_back({Segment::Kind::CatchAll, std::string(part.substr(2, part.size() - 3))});
    } else if (part.starts_with('{') && part.ends_with('}')) {
      segments.push_back({Segment::Kind::Param, std::string(part.substr(1, part.size() - 2))});
    } else {
      segments.push_back({Segment::Kind::Literal, std::string(part)});
    }
  }
  return segments;
}

bool Router::matches(const Route& route, const std::vector<std::string_view>& parts,
                     std::map<std::string, std::string>& raw_params) {
  // An earlier route may have captured some parameters before it failed or turned out to have
  // another method.
  raw_params.clear();
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const Segment& segment = route.segments[i];
    if (segment.kind == Segment::Kind::CatchAll) {
      if (i >= parts.size()) return false;
      // The rest of the path, slashes included; it must not be empty.
      std::string rest;
      for (std::size_t j = i; j < parts.size(); ++j) {
        if (j > i) rest += '/';
        rest += parts[j];
      }
      if (rest.empty()) return false;
      raw_params[segment.text] = std::move(rest);
      return true;
    }
    if (i >= parts.size()) return false;
    if (segment.kind == Segment::Kind::Literal) {
      if (parts[i] != segment.text) return false;
    } else {
      if (parts[i].empty()) return false;
      raw_params[segment.text] = std::string(parts[i]);
    }
  }
  // Parts left over mean a longer path: "/a/b" does not fit the pattern "/a".
  return parts.size() == route.segments.size();
}

Router::Match Router::match(const Request& request) const {
  Match result;
  if (guard_) {
    if (auto refusal = guard_(request)) {
      result.refusal = std::move(refusal);
      return result;
    }
  }
  const auto parts = split_path(request.path);
  const std::string_view method =
      request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
  bool path_known = false;
  std::map<std::string, std::string> raw_params;
  for (const Route& route : routes_) {
    if (!matches(route, parts, raw_params)) continue;
    path_known = true;
    // HEAD is served by the GET route unless a route of its own exists.
    if (route.method != method && route.method != request.method) continue;
    for (auto& [name, raw] : raw_params) {
      auto decoded = percent_decode(raw);
      // "%zz" fails to decode, while "%FF" decodes to a byte that is not UTF-8; both end in the
      // 400.
      if (!decoded || !text::is_valid_utf8(*decoded)) {
        result.refusal =
            text_response(400, "Invalid URL: Cannot parse `" + name + "` with value `" + raw +
                                   "` to a valid UTF-8 string");
        return result;
      }
      result.params[name] = std::move(*decoded);
    }
    // Points into routes_, so the match is valid only while the router lives and gets no further
    // routes.
    result.handler = &route.handler;
    result.options = route.options;
    return result;
  }
  result.refusal = empty_response(path_known ? 405 : 404);
  return result;
}

Handler plain(PlainHandler handler) {
  // The handler lives in the closure, not in the coroutine frame, so the returned Handler must
  // outlive the coroutine it starts.
  return [handler = std::move(handler)](Exchange& exchange) -> boost::asio::awaitable<void> {
    co_await exchange.respond(co_await handler(exchange.request()));
  };
}

}  // namespace pontoon::http
