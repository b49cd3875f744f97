/*
 * Serves the control interface under /internal: configuration, starting and stopping of sharing,
 * decisions on waiting clients, the files on offer and a live event stream. make_internal_router
 * binds the paths to coroutines and installs refuse_foreign_request as the guard that runs ahead
 * of them. The coroutines keep nothing between requests; what lasts is reached through the storage
 * and server of AppState. Most return a Response that an adapter sends, while approval and the
 * event stream work on the Exchange themselves because they read the body or take over the
 * connection.
 */
#include "internal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "file_names.hpp"
#include "http/authority.hpp"
#include "http/json_body.hpp"
#include "network.hpp"
#include "owner_routes.hpp"
#include "record_json.hpp"

namespace pontoon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using http::Exchange;
using http::Request;
using http::Response;

// The "detail" key appears only when a detail is given, so a client can test for its presence.
http::Response error_response(unsigned status, std::string message, std::optional<Json> detail) {
  Json body = {{"status", "error"}, {"message", std::move(message)}};
  if (detail) body["detail"] = std::move(*detail);
  return http::json_response(body, status);
}

namespace {

bool is_loopback_ipv4(std::string_view host) {
  // Four decimal octets, the first 127.
  int octets = 0;
  std::size_t pos = 0;
  // The bound includes host.size() so that a trailing dot is seen as an empty last octet:
  // "127.0.0.1." is refused. An empty host fails the same way in the first round.
  while (pos <= host.size()) {
    std::size_t end = host.find('.', pos);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view part = host.substr(pos, end - pos);
    // The order matters: std::stoi throws on empty or non-numeric text and on values too large for
    // an int, so it is reached only with one to three digits.
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    if (octets == 0 && part != "127") return false;
    ++octets;
    pos = end + 1;
  }
  return octets == 4;
}

// An IPv6 loopback address must come in brackets, as it stands in a Host header.
bool is_loopback_name(std::string_view host) {
  return http::iequals(host, "localhost") || host == "[::1]" || is_loopback_ipv4(host);
}

// Wider than is_loopback_name, and used for the Origin only: a page may come from "app.localhost",
// but a request must still be addressed to a loopback name. The dot in the suffix keeps
// "notlocalhost" out, and the size test refuses a bare ".localhost".
bool is_local_page_host(std::string_view host) {
  if (is_loopback_name(host)) return true;
  constexpr std::string_view kSuffix = ".localhost";
  return host.size() > kSuffix.size() &&
         http::iequals(host.substr(host.size() - kSuffix.size()), kSuffix);
}

Response forbidden() {
  return error_response(403, "Forbidden");
}

}  // namespace

// The guard of the internal router. The Host test stops a web page whose own domain name resolves
// to this machine, since the browser still sends that name. The Origin test stops pages from
// elsewhere that call a loopback address directly. A request without an Origin, as command-line
// tools usually send, has to pass only the Host test.
std::optional<Response> refuse_foreign_request(const Request& request) {
  if (auto host = request.header("host"); host && !is_loopback_name(http::authority_host(*host))) {
    return forbidden();
  }
  auto origin = request.header("origin");
  if (!origin) return std::nullopt;
  // Browsers send "null" for origins they will not name, such as sandboxed frames, so it cannot be
  // shown to be a local page.
  if (*origin == "null") return forbidden();
  const auto parts = http::split_origin(*origin);
  if (!parts || !http::is_web_scheme(parts->scheme)) return std::nullopt;
  const std::string_view authority = parts->authority.substr(0, parts->authority.find('/'));
  if (!is_local_page_host(http::authority_host(authority))) return forbidden();
  return std::nullopt;
}

namespace {

Response success() {
  return http::json_response({{"status", "success"}});
}
Response outcome(bool ok) {
  return http::json_response({{"status", ok ? "success" : "error"}});
}

// Reads a configuration object: a wrong shape is answered without detail, out-of-range ports
// with the list of messages.
std::variant<Config, Response> read_valid_config(const Json& object) {
  Config config;
  try {
    config = record_from_json<Config>(object);
  } catch (const RecordError&) {
    return error_response(400, "Invalid config");
  }
  // Callers receive the directories as normalize_dirs leaves them, so that form is what gets
  // stored and what start_sharing creates on disk.
  config.normalize_dirs();
  if (auto problems = config.validate_ports(); !problems.empty()) {
    return error_response(400, "Invalid config", Json(problems));
  }
  return config;
}

// The handlers take AppState by value: a coroutine keeps its parameters in its own frame, so the
// copy lasts across each co_await, where a reference could dangle.
awaitable<Response> get_status(AppState state) {
  co_return http::json_response(to_wire_json(co_await state.storage->status_snapshot()));
}

awaitable<Response> get_config(AppState state) {
  co_return http::json_response(to_wire_json(co_await state.storage->load_config()));
}

// A partial update: the keys of the body replace those of the stored configuration, and the merged
// whole is then validated, so {"port": 9000} is checked together with the stored internal port. A
// body that is not an object changes no key, and the stored configuration goes through the same
// check and save.
awaitable<Response> put_config(AppState state, Json body) {
  Json merged = to_wire_json(co_await state.storage->load_config());
  if (body.is_object()) {
    for (auto& [key, value] : body.items()) merged[key] = std::move(value);
  }
  auto config = read_valid_config(merged);
  if (auto* refusal = std::get_if<Response>(&config)) co_return std::move(*refusal);
  co_await state.storage->save_config(std::get<Config>(std::move(config)));
  co_return success();
}

// Here the body alone must pass as a configuration; stored values do not fill it up first. Just
// its ports and directories are taken over, other stored settings stay, and sharing_enabled is set
// whatever the body says.
awaitable<Response> start_sharing(AppState state, Json body) {
  if (!body.is_object()) co_return error_response(400, "Invalid config");
  auto requested = read_valid_config(body);
  if (auto* refusal = std::get_if<Response>(&requested)) co_return std::move(*refusal);
  const Config& wanted = std::get<Config>(requested);

  // Comes after validation, so a refused body leaves the current offer and the stored
  // configuration untouched.
  state.server->clear_offered_files();
  Config config = co_await state.storage->load_config();
  config.port = wanted.port;
  config.internal_port = wanted.internal_port;
  config.upload_dir = wanted.upload_dir;
  config.shared_dir = wanted.shared_dir;
  config.sharing_enabled = true;
  co_await state.storage->save_config(config);
  // A directory that cannot be created does not stop the start; the answer reports only whether
  // the LAN server started.
  std::error_code ignored;
  fs::create_directories(wanted.upload_dir, ignored);
  fs::create_directories(wanted.shared_dir, ignored);
  co_return outcome(co_await state.server->start_lan_server(wanted.port));
}

awaitable<Response> stop_sharing(AppState state) {
  co_await state.server->stop_sharing();
  co_return success();
}

// An optional body {"remember": true} asks to approve this device at once whenever it
// announces itself again in this sharing period. Any other body, or none, changes nothing.
awaitable<bool> wants_remembering(Exchange& exchange) {
  // The result is a variant; a body that was not read into a string counts as no wish to remember.
  http::BufferedBody body = co_await exchange.read_body();
  const auto* text = std::get_if<std::string>(&body);
  if (!text || text->empty()) co_return false;
  Json value;
  try {
    value = parse_strict(*text);
  } catch (const RecordError&) {
    co_return false;
  }
  // The object test must come first, because value() throws on other JSON types. The comparison is
  // with the boolean, so 1 or "true" does not count.
  co_return value.is_object() && value.value("remember", Json(false)) == Json(true);
}

// Registered without an adapter because the body is optional: with_body would hand the handler a
// parsed one, while here an empty or malformed body still approves the client.
awaitable<void> approve_route(AppState state, Exchange& exchange) {
  const bool remember = co_await wants_remembering(exchange);
  const std::string client_id = exchange.request().param("client_id");
  auto session = co_await state.server->approve_client(client_id, remember);
  if (!session) {
    co_await exchange.respond(error_response(404, "Client not found"));
    co_return;
  }
  Response answer = http::json_response({{"session_id", session->id}, {"status", "success"}});
  co_await exchange.respond(std::move(answer));
}

awaitable<Response> reject(AppState state, std::string client_id) {
  co_return outcome(co_await state.server->reject_client(std::move(client_id)));
}

awaitable<Response> list_pending(AppState state) {
  const ClientsData clients = co_await state.storage->load_clients();
  Json pending = Json::array();
  for (const Client& client : clients.pending) pending.push_back(to_wire_json(client));
  co_return http::json_response({{"pending", std::move(pending)}});
}

awaitable<Response> list_connected(AppState state) {
  const ClientsData clients = co_await state.storage->load_clients();
  // The clients and sessions are loaded in two separate steps, so the lists may not belong to the
  // same moment.
  const SessionsData sessions = co_await state.storage->load_sessions();
  Json connected = Json::array();
  for (const Client& client : clients.connected) {
    auto session = std::find_if(sessions.sessions.begin(), sessions.sessions.end(),
                                [&](const Session& s) { return s.client_id == client.id; });
    // A client without a session is left out, so each entry listed carries a session_id.
    if (session == sessions.sessions.end()) continue;
    Json entry = to_wire_json(client);
    entry["session_id"] = session->id;
    connected.push_back(std::move(entry));
  }
  co_return http::json_response({{"connected", std::move(connected)}});
}

// The netlink queries wait on the kernel, so they run on the blocking pool.
awaitable<Response> internal_ips(asio::any_io_executor blocking_pool) {
  // This coroutine is suspended meanwhile and resumes on its own executor with the result, so the
  // connection's thread is not held up by the queries.
  auto ips = co_await asio::co_spawn(
      blocking_pool, []() -> awaitable<std::vector<std::string>> { co_return lan_addresses(); },
      asio::use_awaitable);
  co_return http::json_response({{"ips", std::move(ips)}});
}

Json file_entries(const OfferedFiles& files) {
  Json entries = Json::array();
  for (const auto& [name, path] : files) entries.push_back({{"name", name}, {"path", path}});
  return entries;
}

// The display name for `text` that is not yet taken: report.pdf, report_1.pdf, report_2.pdf...
std::string unique_display_name(const std::string& text, const OfferedFiles& taken) {
  // With no slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
  const std::string name = text.substr(text.rfind('/') + 1);
  std::string candidate = name;
  for (unsigned counter = 1; candidate.empty() || taken.contains(candidate); ++counter) {
    candidate = numbered_name(name, counter);
  }
  return candidate;
}

// The files of an offer body that can be offered, under unique display names.
OfferedFiles build_offer(const Json& body) {
  OfferedFiles offer;
  // The contains() test has to precede the lookup: on a const object, operator[] requires that the
  // key exists.
  if (!body.is_object() || !body.contains("files") || !body["files"].is_array()) return offer;
  for (const Json& item : body["files"]) {
    if (!item.is_string()) continue;
    const std::string text = item.get<std::string>();
    // A NUL byte would cut the path short in every system call: such a text names no file.
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) continue;
    std::error_code ec;
    // Resolves symbolic links and dot segments. If that fails, the path is kept as sent and the
    // regular-file test below decides; a missing file is dropped there without an error to the
    // caller.
    fs::path resolved = fs::canonical(text, ec);
    if (ec) resolved = text;
    if (!fs::is_regular_file(resolved, ec)) continue;
    // The name comes from the path as sent and the target from the resolved one: a link
    // /home/report.pdf to /data/17 is shown as report.pdf and served from /data/17. Sending the
    // same file twice gives two entries, the second as report_1.pdf.
    offer.emplace(unique_display_name(text, offer), resolved.string());
  }
  return offer;
}

awaitable<Response> get_send_files(AppState state) {
  co_return http::json_response({{"files", file_entries(state.server->get_offered_files())}});
}

awaitable<Response> put_send_files(AppState state, Json body) {
  // The new offer replaces the old one as a whole, so a body without a usable file empties it. The
  // answer lists what was accepted, which lets the caller see what was skipped.
  OfferedFiles offer = build_offer(body);
  // Built before the offer is moved into the server.
  Json entries = file_entries(offer);
  state.server->set_offered_files(std::move(offer));
  co_return http::json_response({{"files", std::move(entries)}, {"status", "success"}});
}

// Moves the contents out of the event, which must not be used afterwards. The replace handler
// turns invalid UTF-8, possible in file names, into U+FFFD; the default handler would throw and
// end the stream.
std::string controller_message(Event& event) {
  return Json{{"data", std::move(event.data)}, {"event", std::move(event.kind)}}.dump(
      -1, ' ', false, Json::error_handler_t::replace);
}

// Forwards every event as {"data":…,"event":…}; a lagging stream is closed. A controller that
// reads too slowly lags as well: when more than the bus's capacity of events wait to be sent
// to it, they are dropped and the stream ends, so its queue stays bounded.
awaitable<void> forward_events(http::WebSocket& ws, EventBus::Receiver& events) {
  while (true) {
    Received received = co_await events.recv();
    auto* event = std::get_if<Event>(&received);
    // Whatever recv() returns other than an event ends the forwarding.
    if (!event) break;
    ws.send(controller_message(*event));
    if (ws.backlog() > EventBus::kDefaultCapacity) {
      ws.drop_unsent();
      break;
    }
  }
  co_await ws.close();
}

// Forwards progress events in the same form until the stream ends. Progress events are
// samples: a stream that fell behind just goes on with the newest ones, and a controller that
// reads too slowly misses samples rather than growing its queue.
awaitable<void> forward_progress(http::WebSocket& ws, ProgressFeed::Listener& progress) {
  // Has no exit of its own: it runs until event_stream cancels it, so it must not be awaited
  // alone.
  while (true) {
    Received received = co_await progress.events().recv();
    auto* event = std::get_if<Event>(&received);
    if (event && ws.backlog() <= EventBus::kDefaultCapacity) ws.send(controller_message(*event));
  }
}

awaitable<void> read_until_closed(http::WebSocket& ws) {
  // Not `while (co_await ...)`: GCC 12 miscompiles a co_await in a loop condition.
  bool open = true;
  while (open) open = (co_await ws.read()).has_value();
}

awaitable<void> event_stream(AppState state, Exchange& exchange) {
  using namespace asio::experimental::awaitable_operators;
  // Subscribed before the handshake is answered: a controller that has seen the 101 misses
  // nothing emitted after it.
  const auto executor = co_await asio::this_coro::executor;
  auto events = state.server->subscribe_events(executor);
  // Progress of transfers only for the streams that ask for it with "?progress=1".
  std::unique_ptr<ProgressFeed::Listener> progress;
  // An absent parameter or another value, such as "true", leaves the listener null.
  if (exchange.request().query_param("progress") == "1") {
    progress = state.server->progress().listen(executor);
  }
  auto ws = co_await exchange.upgrade_websocket();
  if (!ws) co_return;
  if (progress) {
    // The operator || cancels the remaining branches once one finishes and waits until they have
    // ended, so the references to the socket and the receivers stay valid. The reader takes part
    // so that a controller that leaves ends the stream even when no event arrives.
    co_await (read_until_closed(*ws) || forward_events(*ws, *events) ||
              forward_progress(*ws, *progress));
  } else {
    co_await (read_until_closed(*ws) || forward_events(*ws, *events));
  }
  // Covers the case where the reader finished first and forward_events was cancelled before its
  // own close.
  co_await ws->close();
}

}  // namespace

std::shared_ptr<const http::Router> make_internal_router(AppState state,
                                                         asio::any_io_executor blocking_pool) {
  auto router = std::make_shared<http::Router>();
  // This and the next two lambdas adapt plain function pointers to route handlers. The inner
  // lambdas are not coroutines themselves: they call fn, which copies the state into its frame, so
  // nothing refers back to the closure.
  auto plain = [state](awaitable<Response> (*fn)(AppState)) {
    return http::plain([state, fn](const Request&) { return fn(state); });
  };
  auto with_body = [state](awaitable<Response> (*fn)(AppState, Json)) {
    return http::with_json_body(
        [state, fn](const Request&, Json body) { return fn(state, std::move(body)); });
  };
  auto with_id = [state](awaitable<Response> (*fn)(AppState, std::string)) {
    return http::plain(
        [state, fn](const Request& request) { return fn(state, request.param("client_id")); });
  };
  router->set_guard(refuse_foreign_request)
      .add("GET", "/internal/status", plain(get_status))
      .add("GET", "/internal/config", plain(get_config))
      .add("PUT", "/internal/config", with_body(put_config))
      .add("POST", "/internal/start", with_body(start_sharing))
      .add("POST", "/internal/stop", plain(stop_sharing))
      .add("POST", "/internal/approve/{client_id}",
           [state](Exchange& exchange) { return approve_route(state, exchange); })
      .add("POST", "/internal/reject/{client_id}", with_id(reject))
      .add("GET", "/internal/pending", plain(list_pending))
      .add("GET", "/internal/clients", plain(list_connected))
      .add("GET", "/internal/ips",
           http::plain([blocking_pool](const Request&) { return internal_ips(blocking_pool); }))
      .add("GET", "/internal/send-files", plain(get_send_files))
      .add("PUT", "/internal/send-files", with_body(put_send_files))
      .add("GET", "/internal/ws/events",
           [state](Exchange& exchange) { return event_stream(state, exchange); });
  // Added last, so where an owner route and one above fit the same request, the one above wins.
  // The guard belongs to the router and covers these routes too.
  add_owner_routes(*router, state);
  return router;
}

}  // namespace pontoon
