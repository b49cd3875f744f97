/*
 * Takes a session token from a request's headers and decides whether it grants access. A token
 * passes when the stored sessions contain it and the server also reports it granted since the last
 * stop, so a stored session alone is not enough. Both validation functions decide on the data
 * handed out by the very update that refreshes last_active, without a second load.
 */
#include "auth.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace pontoon {

namespace {

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

std::optional<std::string> cookie_token(const http::Request& request) {
  auto cookie = request.header("cookie");
  if (!cookie || !is_visible_ascii(*cookie)) return std::nullopt;
  std::string_view rest = *cookie;
  while (true) {
    const auto semicolon = rest.find(';');
    const std::string_view piece = text::trim_blanks(rest.substr(0, semicolon));
    // Splits at the first equals sign, so "a=1; session_id=x=y" skips the piece "a=1" and then
    // yields the token "x=y".
    const auto equals = piece.find('=');
    if (equals != std::string_view::npos &&
        text::trim_blanks(piece.substr(0, equals)) == "session_id") {
      // An empty value still counts as found: "session_id=" gives an empty token, and
      // extract_session_token does not go on to the header.
      return std::string(text::trim_blanks(piece.substr(equals + 1)));
    }
    // Tested after the piece is examined, so the last one counts too. Without this exit, npos + 1
    // would wrap to 0 and the same text would be scanned forever.
    if (semicolon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
  }
}

std::optional<std::string> header_token(const http::Request& request) {
  auto header = request.header("x-session-token");
  if (!header || !is_visible_ascii(*header)) return std::nullopt;
  return std::string(*header);
}

}  // namespace

std::optional<std::string> extract_session_token(const http::Request& request) {
  if (auto token = cookie_token(request)) return token;
  return header_token(request);
}

namespace {

// Refreshes the last_active of the session holding `token`, saving sessions.json in any case.
boost::asio::awaitable<SessionsData> refresh_session(
    AppState& state, const std::string& token, std::function<void(const SessionsData&)> then = {}) {
  return state.storage->update_sessions(
      [&token](SessionsData& data) {
        auto it = std::find_if(data.sessions.begin(), data.sessions.end(),
                               [&](const Session& s) { return s.id == token; });
        if (it != data.sessions.end()) it->last_active = now_timestamp();
      },
      std::move(then));
}

bool holds_granted_session(AppState& state, const SessionsData& sessions,
                           const std::string& token) {
  return std::any_of(sessions.sessions.begin(), sessions.sessions.end(),
                     [&](const Session& s) { return s.id == token; }) &&
         state.server->granted_since_last_stop(token);
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> validate_session(AppState& state,
                                                                    const http::Request& request) {
  auto token = extract_session_token(request);
  if (!token) co_return std::nullopt;
  const SessionsData sessions = co_await refresh_session(state, *token);
  co_return holds_granted_session(state, sessions, *token) ? token : std::nullopt;
}

boost::asio::awaitable<CheckedUpload> validate_upload_session(AppState& state,
                                                              const http::Request& request,
                                                              bool load_config) {
  CheckedUpload checked;
  auto token = extract_session_token(request);
  if (!token) co_return checked;
  bool known = false;
  // The callback fills locals of this coroutine by reference; they outlive it because the update
  // is awaited here, and `known` is read only afterwards.
  co_await refresh_session(state, *token, [&](const SessionsData& sessions) {
    known = holds_granted_session(state, sessions, *token);
    if (known && load_config) checked.config = state.storage->load_config_now();
  });
  if (known) checked.token = std::move(token);
  co_return checked;
}

boost::asio::awaitable<std::string> session_device(AppState& state, const std::string& token) {
  const SessionsData sessions = co_await state.storage->load_sessions();
  co_return sessions.device_of(token);
}

bool check_csrf(const http::Request& request) {
  // Each source is read separately, since extract_session_token would accept either one alone. No
  // session is looked up: an equal pair says nothing about approval, which validate_upload_session
  // decides.
  auto cookie = cookie_token(request);
  auto header = header_token(request);
  return cookie && header && *cookie == *header;
}

}  // namespace pontoon
