#include "browser.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>

#include "archive.hpp"
#include "assets.hpp"
#include "auth.hpp"
#include "http/authority.hpp"
#include "lan_errors.hpp"
#include "resumable_upload.hpp"
#include "shared_files.hpp"
#include "upload.hpp"

namespace pontoon {

namespace asio = boost::asio;
using asio::awaitable;
using http::Exchange;
using http::Request;
using http::Response;
using http::WebSocket;

namespace {

Response serve_asset(std::string_view name, std::string_view content_type) {
  if (auto bytes = find_asset(name)) return http::bytes_response(content_type, *bytes);
  return lan_error::not_found();
}

http::Handler asset_route(std::string_view name, std::string_view content_type) {
  return http::plain([name, content_type](const Request&) -> awaitable<Response> {
    co_return serve_asset(name, content_type);
  });
}

// "approved" with the token when the request carries a valid session, "pending" otherwise.
awaitable<Response> api_status(AppState state, const Request& request) {
  auto token = co_await validate_session(state, request);
  if (!token) co_return http::json_response({{"status", "pending"}});
  co_return http::json_response({{"session_id", *token}, {"status", "approved"}});
}

// --- Same-origin rule for /ws/client ---------------------------------------------------------

// A page of another site must not open the client socket in a visitor's browser: that would
// let it register the visitor's browser as a device and receive its session token once the
// owner approves it. Requests without Origin (non-browser clients) pass.
bool is_foreign_origin(const Request& request) {
  const auto origin = request.header("origin");
  if (!origin) return false;
  const auto host = request.header("host");
  if (!host) return true;
  const auto page = http::parse_origin(*origin);
  const auto server = http::parse_authority(*host, 80);  // the LAN server speaks plain HTTP
  return !page || !server || !http::iequals(page->host, server->host) || page->port != server->port;
}

// --- Client WebSocket ------------------------------------------------------------------------

struct Announcement {
  std::string device = "Unknown Device";
  std::string user_agent;
  std::optional<std::string> key_digest;  // of a well-formed "device_key"
};

// What is kept of an announced device name and user agent. A device name is a few words that
// the owner reads in a list, and the longest user agents of real browsers stay well under
// 1 KiB: what lies beyond these is no browser's and would only fill clients.json.
constexpr std::size_t kDeviceNameMax = 256;
constexpr std::size_t kUserAgentMax = 1024;

// `text` (valid UTF-8) cut to at most `limit` bytes, never inside a character.
std::string truncated_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// The first text message; nullopt when the socket ends before one arrives.
awaitable<std::optional<std::string>> read_announcement(WebSocket& ws) {
  while (true) {  // GCC 12 miscompiles a co_await in a loop condition
    auto message = co_await ws.read();
    if (!message) co_return std::nullopt;
    if (message->is_text) co_return std::move(message->data);
  }
}

// Missing keys, and keys that are not strings, keep their defaults; so does everything when the
// text is not a JSON object. The announced "ip" is not used: the address recorded is always the
// peer's. The strict reader bounds the nesting, so a hostile text cannot make it build a huge
// tree.
Announcement parse_announcement(const std::string& text) {
  Announcement announcement;
  Json value;
  try {
    value = parse_strict(text);
  } catch (const RecordError&) {
    return announcement;
  }
  if (!value.is_object()) return announcement;
  if (auto it = value.find("device"); it != value.end() && it->is_string()) {
    announcement.device = truncated_utf8(it->get<std::string>(), kDeviceNameMax);
  }
  if (auto it = value.find("user_agent"); it != value.end() && it->is_string()) {
    announcement.user_agent = truncated_utf8(it->get<std::string>(), kUserAgentMax);
  }
  if (auto it = value.find("device_key"); it != value.end() && it->is_string()) {
    announcement.key_digest = device_key_digest(it->get_ref<const std::string&>());
  }
  return announcement;
}

std::string to_message(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The browser has nothing more to say: everything it sends is ignored until the socket ends.
awaitable<void> ignore_until_closed(WebSocket& ws) {
  bool open = true;  // see read_announcement: no co_await in the loop condition
  while (open) open = (co_await ws.read()).has_value();
}

// Relays the owner's decisions about `client_id` until the bus fails this receiver; `token`
// holds the session token of the latest approval. Closes the socket before returning, so that
// the reader beside it ends by itself.
awaitable<void> relay_decisions(WebSocket& ws, EventBus::Receiver& events,
                                const std::string& client_id, std::optional<std::string>& token) {
  while (true) {
    Received received = co_await events.recv();
    auto* event = std::get_if<Event>(&received);
    if (!event) break;
    const auto decision = from_event(*event);
    if (!decision) continue;
    if (const auto* approved = std::get_if<ClientApproved>(&*decision)) {
      if (approved->client_id != client_id) continue;
      token = approved->session_id;
      ws.send(to_message({{"action", "approved"}, {"token", *token}}));
    } else if (const auto* rejected = std::get_if<ClientRejected>(&*decision)) {
      if (rejected->client_id != client_id) continue;
      ws.send(to_message({{"action", "rejected"}}));
    }
  }
  co_await ws.close();
}

// Undoes what the connection left behind: the session it was granted, or its pending entry
// (and a session granted while the approval raced with the close).
awaitable<void> clean_up(AppState& state, const std::string& client_id,
                         const std::optional<std::string>& token) {
  if (token) {
    co_await state.server->end_session(*token);
    co_return;
  }
  const SessionsData sessions = co_await state.storage->load_sessions();
  const auto granted = std::find_if(sessions.sessions.begin(), sessions.sessions.end(),
                                    [&](const Session& s) { return s.client_id == client_id; });
  if (granted != sessions.sessions.end()) co_await state.server->end_session(granted->id);
  co_await state.server->remove_pending_client(client_id);
}

// The data files may be out of reach for a moment (the process out of descriptors): the
// clean-up is tried again for a while rather than leaving a session or a pending entry behind.
awaitable<void> clean_up_patiently(AppState& state, const std::string& client_id,
                                   const std::optional<std::string>& token) {
  constexpr int kAttempts = 50;
  constexpr auto kPause = std::chrono::milliseconds(200);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int attempt = 1;; ++attempt) {
    try {
      co_await clean_up(state, client_id, token);
      co_return;
    } catch (const StoreUnavailable&) {
      if (attempt == kAttempts) throw;
    }
    pause.expires_after(kPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// A device that announces a key can be remembered by the owner's approval; one that the owner
// remembered in this sharing period is approved at once, through the same approve operation.
awaitable<void> approve_if_remembered(AppState& state, const std::string& client_id,
                                      const std::optional<std::string>& key_digest) {
  if (!key_digest) co_return;
  RememberedDevices& remembered = state.server->remembered_devices();
  remembered.note_pending(client_id, *key_digest);
  if (remembered.is_remembered(*key_digest)) co_await state.server->approve_client(client_id);
}

awaitable<void> run_client_connection(AppState state, std::unique_ptr<WebSocket> ws,
                                      std::string peer_ip) {
  using namespace asio::experimental::awaitable_operators;
  const auto text = co_await read_announcement(*ws);
  if (!text) co_return;
  // An address with its fill of registrations gets no further one: its socket is closed.
  const auto place = state.server->admit_registration(peer_ip);
  if (!place) {
    co_await ws->close();
    co_return;
  }
  const Announcement announcement = parse_announcement(*text);
  // Subscribed before the device is announced to the controller: an owner who approves at once
  // must not find this connection not yet listening (the token would never arrive). Only the
  // decisions about this client are taken, so no burst of other events can overtake them.
  const std::string client_id = new_id();
  // (A named filter: g++ 12 destroys a temporary lambda twice in a co_await expression.)
  EventBus::Filter about_this_client = [client_id](const Event& event) {
    const auto id = event.data.find("client_id");
    return event.kind == "client" && id != event.data.end() && *id == client_id;
  };
  const auto executor = co_await asio::this_coro::executor;
  auto events = state.server->subscribe_events(executor, std::move(about_this_client));
  co_await state.server->add_pending_client(announcement.device, std::move(peer_ip),
                                            announcement.user_agent, client_id);
  ws->send(to_message(
      {{"action", "pending"}, {"client_id", client_id}, {"message", "Waiting for approval..."}}));

  co_await approve_if_remembered(state, client_id, announcement.key_digest);

  std::optional<std::string> token;
  co_await (ignore_until_closed(*ws) || relay_decisions(*ws, *events, client_id, token));
  co_await ws->close();
  events.reset();
  state.server->remembered_devices().forget_pending(client_id);
  co_await clean_up_patiently(state, client_id, token);
}

awaitable<void> client_ws_upgrade(AppState state, Exchange& exchange) {
  const Request& request = exchange.request();
  if (!http::websocket_refusal(request) && is_foreign_origin(request)) {
    co_await exchange.respond(lan_error::forbidden());
    co_return;
  }
  std::string peer_ip = request.peer_address;
  auto ws = co_await exchange.upgrade_websocket();
  if (!ws) co_return;
  co_await run_client_connection(std::move(state), std::move(ws), std::move(peer_ip));
}

}  // namespace

std::shared_ptr<const http::Router> make_lan_router(AppState state,
                                                    asio::any_io_executor blocking_pool) {
  constexpr http::RouteOptions kUnlimited{.body_limit = std::nullopt};
  auto router = std::make_shared<http::Router>();
  router->add("GET", "/", asset_route("index.html", "text/html; charset=utf-8"), kUnlimited)
      .add("GET", "/style.css", asset_route("style.css", "text/css; charset=utf-8"), kUnlimited)
      .add("GET", "/app.js", asset_route("app.js", "application/javascript; charset=utf-8"),
           kUnlimited)
      .add("GET", "/api/status",
           http::plain([state](const Request& request) { return api_status(state, request); }),
           kUnlimited)
      .add(
          "POST", "/api/upload",
          [state](Exchange& exchange) { return upload_files(state, exchange); }, kUnlimited)
      .add("GET", "/api/files", http::plain([state, blocking_pool](const Request& request) {
             return list_files(state, blocking_pool, request);
           }))
      .add("GET", "/api/files/{*filepath}",
           [state, blocking_pool](Exchange& exchange) {
             return download_file(state, blocking_pool, exchange);
           })
      .add("GET", "/api/archive",
           [state, blocking_pool](Exchange& exchange) {
             return download_archive(state, blocking_pool, exchange);
           })
      .add("GET", "/ws/client",
           [state](Exchange& exchange) { return client_ws_upgrade(state, exchange); });
  add_resumable_upload_routes(*router, state);
  return router;
}

}  // namespace pontoon
