#include "http/connection.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <limits>

#include "http/transfer_coding.hpp"

namespace pontoon::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// A connection whose request body is left unread is closed; what the client still sends is read
// and dropped for a while so that the kernel does not answer it with a reset, which would make
// the client lose the response.
constexpr std::size_t kDrainLimit = 16 * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr auto kWebSocketHandshakeTime = std::chrono::seconds(30);
constexpr int kWebSocketSendBuffer = 64 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

using Clock = std::chrono::steady_clock;
using HeaderParser = bhttp::request_parser<bhttp::empty_body>;
using ChunkedParser = bhttp::request_parser<bhttp::buffer_body>;

Request make_request(const HeaderParser::value_type& message, const asio::ip::tcp::endpoint& peer) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  const auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  request.version = message.version();
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.peer_address = peer.address().to_string();
  return request;
}

void copy_headers(const Response& response, bhttp::fields& fields) {
  for (const auto& [name, value] : response.headers) fields.insert(name, value);
}

// The deadline of a transfer that must keep moving: it moves on by the progress limit each time
// another TimeLimits::kProgressBytes have gone through, so a slow transfer that moves is never
// cut, while one that trickles a byte now and then is.
class ProgressDeadline {
 public:
  explicit ProgressDeadline(Milliseconds limit) : limit_(limit) { restart(); }
  void restart() {
    deadline_ = Clock::now() + limit_;
    moved_ = 0;
  }
  void moved(std::size_t bytes) {
    moved_ += bytes;
    if (moved_ >= TimeLimits::kProgressBytes) restart();
  }
  Clock::time_point deadline() const { return deadline_; }

 private:
  Milliseconds limit_;
  Clock::time_point deadline_;
  std::size_t moved_ = 0;
};

// The server side of an upgraded connection. The state lives in a shared block so that a write
// still in flight keeps it alive after the owner is gone.
class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(websocket::stream<beast::tcp_stream> ws, Milliseconds close_limit)
      : state_(std::make_shared<State>(std::move(ws), close_limit)) {
    // A Close frame from the peer ends the reading at once. The closing handshake (the answer
    // and the wait for the peer to drop the connection) goes on by itself meanwhile.
    state_->ws.control_callback([state = state_.get()](websocket::frame_type kind, auto) {
      if (kind != websocket::frame_type::close) return;
      state->peer_closed = true;
      state->wakeup.cancel();
    });
  }

  asio::awaitable<std::optional<WebSocketMessage>> read() override {
    auto& state = *state_;
    if (!state.reading && !state.peer_closed) {
      state.reading = true;
      asio::co_spawn(state.ws.get_executor(), read_one(state_), asio::detached);
    }
    while (!state.arrived && !state.peer_closed) {
      state.wakeup.expires_at(Clock::time_point::max());
      co_await state.wakeup.async_wait(kTuple);
      const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
      if (cancelled != asio::cancellation_type::none) co_return std::nullopt;
    }
    if (!state.arrived) co_return std::nullopt;
    auto message = std::move(*state.arrived);
    state.arrived.reset();
    co_return message;
  }

  void send(std::string text) override {
    state_->queue.push_back(std::move(text));
    if (state_->writing) return;
    state_->writing = true;
    asio::co_spawn(state_->ws.get_executor(), drain(state_), asio::detached);
  }

  std::size_t backlog() const override { return state_->queue.size(); }

  void drop_unsent() override {
    // The front frame may be on its way out; the rest has not been started.
    if (state_->queue.size() > 1) state_->queue.resize(1);
  }

  asio::awaitable<void> close() override {
    // A peer that takes nothing in keeps the queue from draining: after the limit it is cut
    // off without a Close frame.
    const auto deadline = Clock::now() + state_->close_limit;
    while (state_->writing && Clock::now() < deadline) {
      state_->idle.expires_at(deadline);
      co_await state_->idle.async_wait(kTuple);
    }
    if (state_->writing) {
      error_code ignored;
      beast::get_lowest_layer(state_->ws).socket().close(ignored);
      co_return;
    }
    if (!state_->ws.is_open() || state_->peer_closed) co_return;
    co_await state_->ws.async_close(websocket::close_reason{}, kTuple);
  }

 private:
  struct State {
    State(websocket::stream<beast::tcp_stream> s, Milliseconds limit)
        : ws(std::move(s)),
          wakeup(ws.get_executor()),
          idle(ws.get_executor()),
          close_limit(limit) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer read_buffer;
    bool reading = false;  // a read_one is under way
    // What the last read_one got: a message, or nothing once the socket has ended.
    std::optional<std::optional<WebSocketMessage>> arrived;
    bool peer_closed = false;
    asio::steady_timer wakeup;  // woken when a read ends or the peer's Close frame arrives
    std::deque<std::string> queue;
    bool writing = false;
    asio::steady_timer idle;  // woken when the queue has drained
    Milliseconds close_limit;
  };

  // One read of the WebSocket, apart from the reader's task so that it can finish the closing
  // handshake after the reader has moved on.
  static asio::awaitable<void> read_one(std::shared_ptr<State> state) {
    auto [ec, n] = co_await state->ws.async_read(state->read_buffer, kTuple);
    state->reading = false;
    if (ec) {
      state->arrived.emplace(std::nullopt);
    } else {
      state->arrived.emplace(WebSocketMessage{beast::buffers_to_string(state->read_buffer.data()),
                                              state->ws.got_text()});
      state->read_buffer.consume(n);
    }
    state->wakeup.cancel();
  }

  static asio::awaitable<void> drain(std::shared_ptr<State> state) {
    while (!state->queue.empty()) {
      state->ws.text(true);
      auto [ec, n] = co_await state->ws.async_write(asio::buffer(state->queue.front()), kTuple);
      state->queue.pop_front();
      if (ec) state->queue.clear();
    }
    state->writing = false;
    state->idle.cancel();
  }

  std::shared_ptr<State> state_;
};

bhttp::status status_of(const Response& response) {
  return static_cast<bhttp::status>(response.status);
}

// Writes a complete response; HEAD gets the headers with the length the body would have.
asio::awaitable<void> send_response(beast::tcp_stream& stream, const Response& response, bool head,
                                    bool keep_alive, error_code& ec) {
  const std::string_view body = response.body_view();
  if (head) {
    bhttp::response<bhttp::empty_body> message{status_of(response), 11};
    copy_headers(response, message);
    message.content_length(body.size());
    message.keep_alive(keep_alive);
    co_await bhttp::async_write(stream, message, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    bhttp::response<bhttp::span_body<const char>> message{status_of(response), 11};
    copy_headers(response, message);
    message.body() = {body.data(), body.size()};
    message.keep_alive(keep_alive);
    message.prepare_payload();
    co_await bhttp::async_write(stream, message, asio::redirect_error(asio::use_awaitable, ec));
  }
}

class BeastExchange final : public Exchange {
 public:
  BeastExchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, HeaderParser& parser,
                Request request, const ServerLimits& limits)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        request_(std::move(request)),
        limits_(limits),
        progress_(limits.time.progress) {
    if (parser_.is_done()) {
      body_done_ = true;
    } else if (parser_.chunked()) {
      chunked_.emplace(std::move(parser_));
      chunked_->body_limit(boost::none);
    } else {
      remaining_ = parser_.content_length().value_or(0);
      body_done_ = remaining_ == 0;
    }
  }

  // Answers and ends the connection, the body unread.
  asio::awaitable<void> refuse(Response response) {
    keep_alive_ = false;
    body_done_ = false;
    co_await respond(std::move(response));
  }

  void set_route(std::map<std::string, std::string> params, RouteOptions options) {
    request_.params = std::move(params);
    options_ = options;
  }
  bool responded() const { return responded_; }
  bool upgraded() const { return upgraded_; }
  bool body_done() const { return body_done_; }
  bool keep_alive() const { return keep_alive_; }

  const Request& request() const override { return request_; }

  asio::awaitable<BufferedBody> read_body() override {
    const std::size_t limit = options_.body_limit.value_or(SIZE_MAX);
    if (!chunked_ && remaining_ > limit) co_return length_limit_refusal();
    std::string body;
    body.reserve(chunked_ ? 0 : remaining_);
    char piece[64 * 1024];
    while (!body_done_) {
      error_code ec;
      std::size_t n = co_await read_body_some(piece, ec);
      if (ec) {
        co_return text_response(400, "Failed to buffer the request body: " + ec.message());
      }
      if (body.size() + n > limit) co_return length_limit_refusal();
      body.append(piece, n);
    }
    co_return body;
  }

  asio::awaitable<std::size_t> read_body_some(std::span<char> out, error_code& ec) override {
    ec = {};
    if (body_done_ || out.empty()) co_return 0;
    if (!body_started_) {
      body_started_ = true;
      progress_.restart();
    }
    co_await send_continue_once(ec);
    if (ec) co_return 0;
    // (Kept as two statements: g++ 12 miscompiles co_await inside a conditional expression.)
    if (chunked_) co_return co_await read_chunked(out, ec);
    co_return co_await read_sized(out, ec);
  }

  asio::awaitable<void> respond(Response response) override {
    error_code ec;
    stream_.expires_after(limits_.time.progress);
    co_await send_response(stream_, response, request_.is_head(), decide_keep_alive(), ec);
    stream_.expires_never();
    responded_ = true;
    if (ec) keep_alive_ = false;
  }

  asio::awaitable<void> send_file(Response head, FileRange file,
                                  const asio::any_io_executor& blocking_pool) override {
    error_code ec;
    co_await write_chunked_head(head, ec);
    if (!ec && !request_.is_head()) {
      co_await write_file_chunks(
          file, blocking_pool,
          [this](std::span<const char> bytes, error_code& write_ec) {
            return write_all(bytes, write_ec);
          },
          ec);
      if (!ec) co_await write_all(kLastChunk, ec);
    }
    if (ec) keep_alive_ = false;
  }

  asio::awaitable<void> send_stream(Response head, const asio::any_io_executor& blocking_pool,
                                    StreamBody write_body) override {
    error_code ec;
    co_await write_chunked_head(head, ec);
    if (!ec && !request_.is_head()) {
      ChunkedStream stream([this](std::span<const char> bytes,
                                  error_code& write_ec) { return write_all(bytes, write_ec); },
                           blocking_pool);
      co_await write_body(stream);
      if (co_await stream.flush()) {
        co_await write_all(kLastChunk, ec);
      } else {
        ec = asio::error::broken_pipe;
      }
    }
    if (ec) keep_alive_ = false;
  }

  asio::awaitable<std::unique_ptr<WebSocket>> upgrade_websocket() override {
    auto refusal = chunked_ ? text_response(400, "Bad request: body on a WebSocket upgrade")
                            : websocket_refusal(request_);
    if (refusal) {
      co_await respond(std::move(*refusal));
      co_return nullptr;
    }
    upgraded_ = true;
    responded_ = true;
    keep_alive_ = false;
    websocket::stream<beast::tcp_stream> ws(std::move(stream_));
    // The WebSocket keeps its own time: the TCP stream's limits are off from here on.
    beast::get_lowest_layer(ws).expires_never();
    const auto& limits = limits_.websocket;
    ws.set_option(websocket::stream_base::timeout{
        .handshake_timeout = kWebSocketHandshakeTime,
        .idle_timeout = limits.silence
                            ? std::chrono::duration_cast<std::chrono::nanoseconds>(*limits.silence)
                            : websocket::stream_base::none(),
        .keep_alive_pings = limits.silence.has_value()});
    ws.read_message_max(limits.message_max);
    // WebSocket messages are small: a small send buffer makes a peer that stops reading show
    // in the server's own queue (see WebSocket::backlog) instead of in megabytes of the
    // system's buffer.
    error_code ignored;
    beast::get_lowest_layer(ws).socket().set_option(
        asio::socket_base::send_buffer_size(kWebSocketSendBuffer), ignored);
    auto [ec] = co_await ws.async_accept(parser_.get(), kTuple);
    if (ec) co_return nullptr;
    co_return std::make_unique<BeastWebSocket>(std::move(ws), limits_.time.progress);
  }

 private:
  Response length_limit_refusal() {
    return text_response(413, "Failed to buffer the request body: length limit exceeded");
  }

  // A response sent before the body was read closes the connection: the rest of the body
  // cannot be told apart from a next request.
  bool decide_keep_alive() {
    keep_alive_ = keep_alive_ && request_keep_alive() && body_done_;
    return keep_alive_;
  }
  bool request_keep_alive() const {
    return chunked_ ? chunked_->get().keep_alive() : parser_.get().keep_alive();
  }

  // The head of a chunked response, within the progress limit; the response counts as begun
  // from here on.
  asio::awaitable<void> write_chunked_head(const Response& head, error_code& ec) {
    bhttp::response<bhttp::empty_body> message{status_of(head), 11};
    copy_headers(head, message);
    message.chunked(true);
    message.keep_alive(decide_keep_alive());
    bhttp::response_serializer<bhttp::empty_body> serializer{message};
    progress_.restart();
    stream_.expires_at(progress_.deadline());
    co_await bhttp::async_write_header(stream_, serializer,
                                       asio::redirect_error(asio::use_awaitable, ec));
    stream_.expires_never();
    responded_ = true;
  }

  // Each send call takes all that is left: large framed downloads then cost one system call
  // per buffer.
  asio::awaitable<void> write_all(std::span<const char> bytes, error_code& ec) {
    ec = {};
    while (!bytes.empty()) {
      const std::size_t n = co_await write_some_in_time(bytes, ec);
      if (ec) co_return;
      bytes = bytes.subspan(n);
    }
  }

  // One send call, within the progress limit. The system's send buffer may take megabytes at
  // once and then drain for seconds while the peer reads: the bytes it hands on meanwhile count
  // as progress too, so a peer that reads slowly but steadily is not cut off.
  asio::awaitable<std::size_t> write_some_in_time(std::span<const char> bytes, error_code& ec) {
    using namespace asio::experimental::awaitable_operators;
    auto& socket = stream_.socket();
    while (true) {
      progress_timer_.expires_at(progress_.deadline());
      auto result =
          co_await (socket.async_write_some(asio::buffer(bytes.data(), bytes.size()), kTuple) ||
                    progress_timer_.async_wait(kTuple));
      if (auto* written = std::get_if<0>(&result)) {
        ec = std::get<0>(*written);
        const std::size_t n = std::get<1>(*written);
        progress_.moved(n);
        unsent_at_check_ = unsent_bytes();
        co_return n;
      }
      const std::size_t unsent = unsent_bytes();
      if (unsent + TimeLimits::kProgressBytes <= unsent_at_check_) {
        unsent_at_check_ = unsent;
        progress_.restart();
        continue;
      }
      ec = beast::error::timeout;
      socket.close(ignored_);
      co_return 0;
    }
  }

  // Bytes in the socket's send buffer that the peer has not taken yet.
  std::size_t unsent_bytes() {
    int unsent = 0;
    if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &unsent) != 0) return 0;
    return static_cast<std::size_t>(std::max(unsent, 0));
  }

  asio::awaitable<void> send_continue_once(error_code& ec) {
    if (continue_sent_) co_return;
    continue_sent_ = true;
    auto expect = request_.header("expect");
    if (!expect || !iequals(*expect, "100-continue")) co_return;
    stream_.expires_at(progress_.deadline());
    co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    stream_.expires_never();
  }

  // Bodies with a Content-Length are read straight into the caller's buffer; only what arrived
  // together with the header is copied out of the connection buffer.
  asio::awaitable<std::size_t> read_sized(std::span<char> out, error_code& ec) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, out.size()));
    std::size_t n;
    if (buffer_.size() > 0) {
      n = asio::buffer_copy(asio::buffer(out.data(), want), buffer_.data());
      buffer_.consume(n);
    } else {
      stream_.expires_at(progress_.deadline());
      n = co_await stream_.async_read_some(asio::buffer(out.data(), want),
                                           asio::redirect_error(asio::use_awaitable, ec));
      stream_.expires_never();
      if (ec == asio::error::eof) ec = bhttp::error::partial_message;
      if (ec) {
        keep_alive_ = false;
        co_return 0;
      }
    }
    progress_.moved(n);
    remaining_ -= n;
    body_done_ = remaining_ == 0;
    co_return n;
  }

  asio::awaitable<std::size_t> read_chunked(std::span<char> out, error_code& ec) {
    while (!chunked_->is_done()) {
      chunked_->get().body().data = out.data();
      chunked_->get().body().size = out.size();
      stream_.expires_at(progress_.deadline());
      co_await bhttp::async_read_some(stream_, buffer_, *chunked_,
                                      asio::redirect_error(asio::use_awaitable, ec));
      stream_.expires_never();
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        keep_alive_ = false;
        co_return 0;
      }
      const std::size_t n = out.size() - chunked_->get().body().size;
      progress_.moved(n);
      if (n > 0) {
        body_done_ = chunked_->is_done();
        co_return n;
      }
    }
    body_done_ = true;
    co_return 0;
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  HeaderParser& parser_;
  std::optional<ChunkedParser> chunked_;
  Request request_;
  const ServerLimits& limits_;
  ProgressDeadline progress_;
  asio::steady_timer progress_timer_{stream_.get_executor()};
  std::size_t unsent_at_check_ = 0;
  error_code ignored_;
  RouteOptions options_;
  std::uint64_t remaining_ = 0;
  bool body_done_ = false;
  bool body_started_ = false;
  bool continue_sent_ = false;
  bool responded_ = false;
  bool upgraded_ = false;
  bool keep_alive_ = true;
};

bool is_quiet_end(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout;
}

Response parse_error_response(const error_code& ec) {
  if (ec == bhttp::error::header_limit)
    return text_response(431, "Request header fields too large");
  return text_response(400, "Bad request: " + ec.message());
}

// Ends the connection without a reset: stop sending, then read and drop what the client still
// sends (bounded in bytes and time) until it closes its side.
asio::awaitable<void> close_gracefully(beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.expires_after(kDrainTime);
  char sink[16 * 1024];
  std::size_t drained = 0;
  while (drained < kDrainLimit) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    drained += n;
  }
  stream.socket().close(ignored);
}

// Answers one request; returns whether the connection may carry another.
asio::awaitable<bool> serve_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    HeaderParser& parser, const Router& router,
                                    const asio::ip::tcp::endpoint& peer,
                                    const ServerLimits& limits) {
  BeastExchange exchange(stream, buffer, parser, make_request(parser.get(), peer), limits);
  if (auto refusal = transfer_coding_refusal(exchange.request())) {
    co_await exchange.refuse(std::move(*refusal));
    co_await close_gracefully(stream);
    co_return false;
  }
  Router::Match match = router.match(exchange.request());
  if (match.refusal) {
    co_await exchange.respond(std::move(*match.refusal));
  } else {
    exchange.set_route(std::move(match.params), match.options);
    bool failed = false;
    try {
      co_await (*match.handler)(exchange);
    } catch (const std::exception&) {
      failed = true;
    }
    if (!exchange.responded()) co_await exchange.respond(empty_response(500));
    if (failed) co_return false;
  }
  if (exchange.upgraded()) co_return false;
  if (!exchange.keep_alive()) {
    if (!exchange.body_done()) co_await close_gracefully(stream);
    co_return false;
  }
  co_return true;
}

// Waits for the first byte of a further request on a keep-alive connection, for at most the
// idle limit; false when none came.
asio::awaitable<bool> await_next_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         const TimeLimits& limits) {
  if (buffer.size() > 0) co_return true;  // pipelined
  stream.expires_after(limits.idle);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kHeaderLimit), kTuple);
  buffer.commit(n);
  co_return !ec;
}

std::atomic<std::uint64_t> requests_begun_count{0};

}  // namespace

std::uint64_t requests_begun() {
  return requests_begun_count.load(std::memory_order_relaxed);
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<const Router> router,
                                       std::shared_ptr<const ServerLimits> limits) {
  error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  try {
    for (bool first = true;; first = false) {
      if (!first && !co_await await_next_request(stream, buffer, limits->time)) break;
      requests_begun_count.fetch_add(1, std::memory_order_relaxed);
      HeaderParser parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);
      stream.expires_after(limits->time.header);
      auto [read_ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
      stream.expires_never();
      if (read_ec) {
        if (!is_quiet_end(read_ec)) {
          error_code write_ec;
          stream.expires_after(limits->time.progress);
          co_await send_response(stream, parse_error_response(read_ec), false, false, write_ec);
          co_await close_gracefully(stream);
        }
        co_return;
      }
      if (!co_await serve_request(stream, buffer, parser, *router, peer, *limits)) break;
    }
  } catch (const std::exception&) {
    // A failure inside one connection must never reach the accept loop.
  }
  if (stream.socket().is_open()) {
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
}

}  // namespace pontoon::http
