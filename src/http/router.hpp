// Method-and-path routing shared by both servers. Patterns are exact paths, paths with one-
// segment parameters ("/internal/approve/{client_id}") and a final catch-all
// ("/api/files/{*filepath}"). Paths are matched as received (percent-encoded); parameter values
// are percent-decoded. The router answers on its own: 404 (no path matches) and 405 (the path
// matches under another method), both with empty bodies; HEAD is served by GET routes, or by a
// HEAD route where one is added.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/exchange.hpp"

namespace pontoon::http {

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;
// Runs before routing; a response it returns is sent instead of routing the request.
using Guard = std::function<std::optional<Response>(const Request&)>;

struct RouteOptions {
  // Limit for buffered bodies; nullopt lifts it.
  std::optional<std::size_t> body_limit = kDefaultBodyLimit;
};

class Router {
 public:
  Router& add(std::string method, std::string pattern, Handler handler, RouteOptions options = {});
  Router& set_guard(Guard guard);

  struct Match {
    const Handler* handler = nullptr;  // null when `refusal` is set
    RouteOptions options;
    std::map<std::string, std::string> params;
    std::optional<Response> refusal;  // guard answer, 404, 405, or 400 for an undecodable param
  };
  // Routes `request` (method and path); fills the parameters of the matching route.
  Match match(const Request& request) const;

 private:
  struct Segment {
    enum class Kind { Literal, Param, CatchAll } kind;
    std::string text;  // literal text, or the parameter's name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
    RouteOptions options;
  };
  static std::vector<Segment> parse_pattern(const std::string& pattern);
  static bool matches(const Route& route, const std::vector<std::string_view>& parts,
                      std::map<std::string, std::string>& raw_params);

  std::vector<Route> routes_;
  Guard guard_;
};

// Adapters for handlers that take the request and return a response.
using PlainHandler = std::function<boost::asio::awaitable<Response>(const Request&)>;
Handler plain(PlainHandler handler);

}  // namespace pontoon::http
