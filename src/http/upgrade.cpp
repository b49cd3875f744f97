/*
 * Decides whether a request may become a WebSocket: the checks run in a fixed order, the first
 * that fails supplies the refusal, and nullopt lets the upgrade go ahead.
 */
#include <string_view>

#include "http/exchange.hpp"
#include "text/ascii.hpp"

namespace pontoon::http {

namespace {

// True when the comma-separated header list holds `token` (case-insensitive).
bool header_has_token(std::optional<std::string_view> value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    const std::string_view item = text::trim_blanks(rest.substr(0, comma));
    // Whole items are compared, so "keep-alive, Upgrade" holds "upgrade" but "upgrade-later" does
    // not.
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<Response> websocket_refusal(const Request& request) {
  if (request.method != "GET") return text_response(405, "Request method must be `GET`");
  if (!header_has_token(request.header("connection"), "upgrade")) {
    return text_response(400, "Connection header did not include 'upgrade'");
  }
  auto upgrade = request.header("upgrade");
  if (!upgrade || !iequals(*upgrade, "websocket")) {
    return text_response(400, "`Upgrade` header did not include 'websocket'");
  }
  // A missing header is an empty optional, which differs from "13", so this test refuses it as
  // well.
  if (request.header("sec-websocket-version") != std::optional<std::string_view>("13")) {
    return text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (!request.header("sec-websocket-key")) {
    return text_response(400, "`Sec-WebSocket-Key` header missing");
  }
  // HTTP/1.0 has no protocol switch: there is no connection state to upgrade.
  if (request.version < 11) {
    // Tested last, so an HTTP/1.0 request with a bad header gets the answer about that header
    // instead.
    return text_response(
        426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

}  // namespace pontoon::http
