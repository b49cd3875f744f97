// One request in flight on a connection, as a handler sees it. Plain handlers only read the
// request and return a Response; streaming handlers (uploads, downloads, WebSockets) use the
// body and response streams directly. The connection loop owns the socket; see connection.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "http/chunked_file.hpp"
#include "http/chunked_stream.hpp"
#include "http/message.hpp"

namespace pontoon::http {

// Default limit for buffered request bodies (2 MiB); a route may lift it.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

// A whole buffered body, or the plain-text refusal already chosen for it.
using BufferedBody = std::variant<std::string, Response>;

class WebSocket;

class Exchange {
 public:
  virtual ~Exchange() = default;

  virtual const Request& request() const = 0;

  // Reads the whole body within the route's limit. A refusal is 413 "Failed to buffer the
  // request body: length limit exceeded" or 400 "Failed to buffer the request body: {error}".
  virtual boost::asio::awaitable<BufferedBody> read_body() = 0;
  // Streams the body: fills `buffer` with the next bytes and returns how many; 0 at its end.
  // Sends "100 Continue" first when the request asked for it.
  virtual boost::asio::awaitable<std::size_t> read_body_some(std::span<char> buffer,
                                                             boost::system::error_code& ec) = 0;

  // Sends a complete response (HEAD requests get the headers only).
  virtual boost::asio::awaitable<void> respond(Response response) = 0;

  // Streams a byte range of an open file as a chunked response: the head, the bytes as chunks
  // of at most 4096 bytes (read on `blocking_pool`), then the last chunk; HEAD gets the head
  // only. A write failure ends the response and the connection. A read failure throws: a
  // chunked body cut short can only be signalled by closing the connection, which the
  // connection loop does for a handler that throws. The descriptor stays the caller's.
  virtual boost::asio::awaitable<void> send_file(
      Response head, FileRange file, const boost::asio::any_io_executor& blocking_pool) = 0;

  // Streams a chunked response whose body `write_body` makes while it is sent, out of bytes
  // and file ranges that the stream frames (see ChunkedStream); then the last chunk. HEAD gets
  // the head only and `write_body` is not called. A write failure ends the response and the
  // connection; a throw from `write_body` cuts the body off (the connection loop closes the
  // connection for a handler that throws), the one way to tell the client it is incomplete.
  using StreamBody = std::function<boost::asio::awaitable<void>(ChunkedStream&)>;
  virtual boost::asio::awaitable<void> send_stream(
      Response head, const boost::asio::any_io_executor& blocking_pool, StreamBody write_body) = 0;

  // Answers a WebSocket upgrade: runs the handshake checks (sending the plain-text refusal and
  // returning null when one fails), then hands the connection over. After a successful upgrade
  // the HTTP connection is gone; the returned socket owns it.
  virtual boost::asio::awaitable<std::unique_ptr<WebSocket>> upgrade_websocket() = 0;
};

struct WebSocketMessage {
  std::string data;
  bool is_text = true;  // false for a binary message
};

// The server side of an upgraded connection. All members must be used from the task that
// received it (its executor is the connection's strand).
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next text or binary message; nullopt once the peer closes or the connection fails (at
  // once when a Close frame arrives). Pings are answered while reading; on the LAN server the
  // peer is also pinged, and closed when it stays silent too long (see limits.hpp).
  virtual boost::asio::awaitable<std::optional<WebSocketMessage>> read() = 0;
  // Queues a text frame; frames go out one at a time in queue order.
  virtual void send(std::string text) = 0;
  // The frames queued and not yet sent (the one being sent included).
  virtual std::size_t backlog() const = 0;
  // Forgets the queued frames that have not started to go out.
  virtual void drop_unsent() = 0;
  // Waits for queued frames, then sends a Close frame without a status code. A peer that takes
  // nothing in for the connection's progress limit is cut off without one. Returns at once
  // when the peer's Close frame ended the connection.
  virtual boost::asio::awaitable<void> close() = 0;
};

// The WebSocket handshake checks, in the order clients expect them; the refusal for the first
// that fails, or nothing when the request may be upgraded.
std::optional<Response> websocket_refusal(const Request& request);

}  // namespace pontoon::http
