// An Exchange without a socket, for running handlers in unit tests: the request is given, the
// body is a string, and what the handler answers is recorded. A streamed file is kept as the
// exact chunked bytes the connection would send; a WebSocket upgrade is recorded and refused.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "http/chunked_file.hpp"
#include "http/exchange.hpp"

namespace pontoon::testing {

class FakeExchange final : public http::Exchange {
 public:
  explicit FakeExchange(http::Request request, std::string body = {})
      : request_(std::move(request)), body_(std::move(body)) {}

  // The answer: a whole response, or the head of a streamed file.
  const std::optional<http::Response>& response() const { return response_; }
  // The framed chunks of a streamed file or body, last chunk included.
  const std::string& chunked_body() const { return chunked_; }
  bool upgrade_requested() const { return upgrade_requested_; }

  // A header of the answer; nullopt when it has none by that name.
  std::optional<std::string> response_header(const std::string& name) const {
    if (!response_) return std::nullopt;
    for (const auto& [key, value] : response_->headers) {
      if (http::iequals(key, name)) return value;
    }
    return std::nullopt;
  }

  const http::Request& request() const override { return request_; }

  boost::asio::awaitable<http::BufferedBody> read_body() override { co_return body_; }

  boost::asio::awaitable<std::size_t> read_body_some(std::span<char> buffer,
                                                     boost::system::error_code& ec) override {
    ec = {};
    const std::size_t n = std::min(buffer.size(), body_.size() - body_read_);
    std::memcpy(buffer.data(), body_.data() + body_read_, n);
    body_read_ += n;
    co_return n;
  }

  boost::asio::awaitable<void> respond(http::Response response) override {
    response_ = std::move(response);
    co_return;
  }

  boost::asio::awaitable<void> send_file(
      http::Response head, http::FileRange file,
      const boost::asio::any_io_executor& blocking_pool) override {
    response_ = std::move(head);
    if (request_.is_head()) co_return;
    boost::system::error_code ec;
    co_await http::write_file_chunks(file, blocking_pool, recorder(), ec);
    chunked_ += "0\r\n\r\n";
  }

  boost::asio::awaitable<void> send_stream(http::Response head,
                                           const boost::asio::any_io_executor& blocking_pool,
                                           StreamBody write_body) override {
    response_ = std::move(head);
    if (request_.is_head()) co_return;
    http::ChunkedStream stream(recorder(), blocking_pool);
    co_await write_body(stream);
    co_await stream.flush();
    chunked_ += "0\r\n\r\n";
  }

  boost::asio::awaitable<std::unique_ptr<http::WebSocket>> upgrade_websocket() override {
    upgrade_requested_ = true;
    co_return nullptr;
  }

 private:
  // Keeps what would go to the peer.
  http::ChunkWriter recorder() {
    return [this](std::span<const char> bytes,
                  boost::system::error_code& write_ec) -> boost::asio::awaitable<void> {
      write_ec = {};
      chunked_.append(bytes.data(), bytes.size());
      co_return;
    };
  }

  http::Request request_;
  std::string body_;
  std::size_t body_read_ = 0;
  std::optional<http::Response> response_;
  std::string chunked_;
  bool upgrade_requested_ = false;
};

}  // namespace pontoon::testing
