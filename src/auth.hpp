// The session check of the LAN server: a browser proves its approval with the token it was
// given, in the session_id cookie or the X-Session-Token header.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "http/message.hpp"
#include "server.hpp"

namespace pontoon {

// The session_id cookie's token (first Cookie header, first matching piece), else the
// X-Session-Token header's. Values that are not visible ASCII count as absent.
std::optional<std::string> extract_session_token(const http::Request& request);

// The request's token when it belongs to a stored session, whose last_active is then refreshed.
// Every check that has a token rewrites sessions.json.
boost::asio::awaitable<std::optional<std::string>> validate_session(AppState& state,
                                                                    const http::Request& request);

struct CheckedUpload {
  std::optional<std::string> token;  // nothing: the session check refused the request
  std::optional<Config> config;      // nothing: refused, or `load_config` was false
};

// validate_session and then, when the session passes and `load_config` is true, load_config,
// in one pool job: the session check of an upload, whose caller tests check_csrf first and
// passes its verdict, so that a request refused either way never reads the configuration.
boost::asio::awaitable<CheckedUpload> validate_upload_session(AppState& state,
                                                              const http::Request& request,
                                                              bool load_config);

// The device name of the stored session with this token; "Unknown" when there is none.
boost::asio::awaitable<std::string> session_device(AppState& state, const std::string& token);

// Double-submit rule for uploads: cookie token and header token both present and equal.
bool check_csrf(const http::Request& request);

}  // namespace pontoon
