// Fuzzes the /ws/client announcement through the LAN router, with a socket that delivers the
// input as the browser's first message and then closes.
//
// Input layout: byte 0 holds flags (bit 0: a binary message comes first and must be ignored;
// bit 1: the first line of the rest is sent as the Origin header). The rest (after that line)
// is the announcement. Checked for every input: the pending message is exactly the one the
// browser expects; at that moment clients.json holds one pending client whose device, address
// and user agent follow the announcement rules; the client_connected event carries the same
// values; and once the socket has closed no trace of the client is left.
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "browser.hpp"
#include "json_store.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace pontoon;

constexpr std::string_view kPeer = "192.0.2.7";

struct Observed {
  std::vector<std::string> sent;
  std::optional<ClientsData> clients_when_pending;
  std::vector<http::Response> responses;
};

class FakeSocket final : public http::WebSocket {
 public:
  FakeSocket(std::vector<http::WebSocketMessage> incoming, fs::path clients, Observed& seen)
      : incoming_(std::move(incoming)), clients_(std::move(clients)), seen_(seen) {}

  asio::awaitable<std::optional<http::WebSocketMessage>> read() override {
    if (next_ == incoming_.size()) co_return std::nullopt;
    co_return incoming_[next_++];
  }
  void send(std::string text) override {
    if (seen_.sent.empty()) seen_.clients_when_pending = load_json<ClientsData>(clients_);
    seen_.sent.push_back(std::move(text));
  }
  std::size_t backlog() const override { return 0; }
  void drop_unsent() override {}
  asio::awaitable<void> close() override { co_return; }

 private:
  std::vector<http::WebSocketMessage> incoming_;
  std::size_t next_ = 0;
  fs::path clients_;
  Observed& seen_;
};

class FakeExchange final : public http::Exchange {
 public:
  FakeExchange(http::Request request, std::unique_ptr<http::WebSocket> socket, Observed& seen)
      : request_(std::move(request)), socket_(std::move(socket)), seen_(seen) {}

  const http::Request& request() const override { return request_; }
  asio::awaitable<http::BufferedBody> read_body() override { co_return std::string(); }
  asio::awaitable<std::size_t> read_body_some(std::span<char>,
                                              boost::system::error_code& ec) override {
    ec = {};
    co_return 0;
  }
  asio::awaitable<void> respond(http::Response response) override {
    seen_.responses.push_back(std::move(response));
    co_return;
  }
  asio::awaitable<void> send_file(http::Response, http::FileRange,
                                  const asio::any_io_executor&) override {
    throw std::logic_error("no download in an announcement");
  }
  asio::awaitable<void> send_stream(http::Response, const asio::any_io_executor&,
                                    StreamBody) override {
    throw std::logic_error("no download in an announcement");
  }
  asio::awaitable<std::unique_ptr<http::WebSocket>> upgrade_websocket() override {
    if (auto refusal = http::websocket_refusal(request_)) {
      seen_.responses.push_back(std::move(*refusal));
      co_return nullptr;
    }
    co_return std::move(socket_);
  }

 private:
  http::Request request_;
  std::unique_ptr<http::WebSocket> socket_;
  Observed& seen_;
};

struct World {
  asio::io_context io;
  fs::path data_dir;
  AppState state;
  std::shared_ptr<const http::Router> router;
  std::unique_ptr<EventBus::Receiver> events;

  World() {
    std::string pattern = (fs::temp_directory_path() / "announcement-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) __builtin_trap();
    data_dir = pattern;
    auto storage = std::make_shared<Storage>(data_dir, io.get_executor());
    const auto executor = io.get_executor();
    auto lan_router = [executor](AppState lan_state) {
      return make_lan_router(std::move(lan_state), executor);
    };
    state = {storage, std::make_shared<ServerState>(storage, EventBus::create(), executor,
                                                    lan_router, [executor] { return executor; })};
    router = lan_router(state);
    events = state.server->subscribe_events(io.get_executor());
  }
  ~World() {
    std::error_code ignored;
    fs::remove_all(data_dir, ignored);
  }

  void run(asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), asio::detached);
    io.restart();
    io.run();
  }
};

struct Expected {
  std::string device = "Unknown Device";
  std::string user_agent;
};

// The announcement is read by the strict rules of the data files (a duplicate key or nesting
// deeper than 128 levels make it unusable, like text that is not JSON at all).
Expected expected_from(std::string_view text) {
  Expected expected;
  Json value;
  try {
    value = parse_strict(text);
  } catch (const RecordError&) {
    return expected;
  }
  if (!value.is_object()) return expected;
  if (value.contains("device") && value["device"].is_string()) expected.device = value["device"];
  if (value.contains("user_agent") && value["user_agent"].is_string()) {
    expected.user_agent = value["user_agent"];
  }
  return expected;
}

http::Request upgrade_request(std::optional<std::string_view> origin) {
  http::Request request;
  request.method = "GET";
  request.target = request.path = "/ws/client";
  request.headers = {{"Host", "192.0.2.1:8080"},
                     {"Connection", "Upgrade"},
                     {"Upgrade", "websocket"},
                     {"Sec-WebSocket-Version", "13"},
                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  if (origin) request.headers.emplace_back("Origin", std::string(*origin));
  request.peer_address = kPeer;
  return request;
}

// The event the registration emitted, if any (the receiver never waits here).
asio::awaitable<void> take_event(EventBus::Receiver& events, std::optional<Received>& out) {
  out = co_await events.recv();
}

void check_registration(World& world, const Observed& seen, const Expected& expected) {
  if (seen.sent.size() != 1 || !seen.clients_when_pending) __builtin_trap();
  const auto& pending = seen.clients_when_pending->pending;
  if (pending.size() != 1 || !seen.clients_when_pending->connected.empty()) __builtin_trap();
  const Client& client = pending.front();
  if (client.device != expected.device || client.user_agent != expected.user_agent ||
      client.ip != kPeer || client.id.size() != 36) {
    __builtin_trap();
  }
  const std::string message =
      Json{{"action", "pending"}, {"client_id", client.id}, {"message", "Waiting for approval..."}}
          .dump();
  if (seen.sent.front() != message) __builtin_trap();
  std::optional<Received> event;
  world.run(take_event(*world.events, event));
  const Event* connected = event ? std::get_if<Event>(&*event) : nullptr;
  const Json data = {{"action", "client_connected"},
                     {"client_id", client.id},
                     {"device", client.device},
                     {"ip", client.ip}};
  if (connected == nullptr || connected->kind != "client" || connected->data != data) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<std::string_view> origin;
  if (data[0] & 2) {
    const auto eol = rest.find('\n');
    origin = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  }
  std::vector<http::WebSocketMessage> incoming;
  if (data[0] & 1) incoming.push_back({std::string(rest), false});
  incoming.push_back({std::string(rest), true});

  Observed seen;
  const fs::path clients = world.data_dir / "clients.json";
  http::Request request = upgrade_request(origin);
  auto match = world.router->match(request);
  if (!match.handler) __builtin_trap();
  FakeExchange exchange(std::move(request),
                        std::make_unique<FakeSocket>(std::move(incoming), clients, seen), seen);
  world.run((*match.handler)(exchange));

  if (seen.responses.empty()) {
    check_registration(world, seen, expected_from(rest));
  } else if (!origin || seen.responses.size() != 1 || seen.responses.front().status != 403 ||
             !seen.sent.empty()) {
    __builtin_trap();  // only a foreign Origin may refuse this request
  }
  const ClientsData after = load_json<ClientsData>(clients);
  if (!after.pending.empty() || !after.connected.empty()) __builtin_trap();
  return 0;
}
