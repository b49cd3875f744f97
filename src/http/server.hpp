// Listening sockets and the accept loop shared by both servers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/router.hpp"

namespace pontoon::http {

using boost::asio::ip::tcp;

// A TCP listener opened close-on-exec and non-blocking, with address reuse set before the
// bind and a backlog of 128. nullopt (with `ec` set) when the address cannot be bound.
std::optional<tcp::acceptor> bind_listener(const boost::asio::any_io_executor& executor,
                                           const std::string& address, std::uint16_t port,
                                           boost::system::error_code& ec);

// Accepts connections until the listener fails or the task is cancelled; each connection is
// served on a strand of its own, as a task that outlives this loop.
boost::asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router);

// A running accept loop that can be stopped: stop() cancels the loop and returns once it has
// ended and its listener is closed. Accepted connections are not affected.
class ServerTask {
 public:
  static std::unique_ptr<ServerTask> start(tcp::acceptor acceptor,
                                           std::shared_ptr<const Router> router);
  ~ServerTask();
  boost::asio::awaitable<void> stop();

 private:
  struct State;
  explicit ServerTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace pontoon::http
