// Listening sockets, the accept loop and the I/O threads shared by both servers.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/limits.hpp"
#include "http/router.hpp"

namespace pontoon::http {

using boost::asio::ip::tcp;

// A TCP listener opened close-on-exec and non-blocking, with address reuse set before the
// bind and a backlog of 128. nullopt (with `ec` set) when the address cannot be bound.
std::optional<tcp::acceptor> bind_listener(const boost::asio::any_io_executor& executor,
                                           const std::string& address, std::uint16_t port,
                                           boost::system::error_code& ec);

// Threads that each run an io_context of their own. Connections are handed out to them in turn,
// so all the work of one connection runs on one thread (it needs no strand) and wakes no other.
// Each thread serves many connections, so work that may wait on a slow disk for long goes to the
// blocking pool (http/blocking.hpp): the data files, the paths, listings and file data that
// downloads read, and the creation of uploaded files. (Uploads write their pieces on the I/O
// thread, into the page cache: a hop per piece costs about a fifth of their speed.)
class IoThreads {
 public:
  explicit IoThreads(std::size_t count);
  ~IoThreads();

  // The context of the thread that calls run(): for the accept loops and the process's tasks.
  boost::asio::io_context& main() { return *contexts_.front(); }
  // The executor for the next connection.
  boost::asio::any_io_executor next();
  // Runs every context, the first on the calling thread, until stop().
  void run();
  void stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::atomic<std::size_t> next_{0};
};

// Where each accepted connection runs.
using ConnectionExecutors = std::function<boost::asio::any_io_executor()>;

// Accepts connections until the listener fails or the task is cancelled; each connection runs
// on an executor from `executors`, as a task that outlives this loop, within `limits`. A
// connection beyond the caps of `limits` is closed as soon as it is accepted, without a word.
boost::asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                   ConnectionExecutors executors,
                                   std::shared_ptr<const ServerLimits> limits);

// A running accept loop that can be stopped: stop() cancels the loop and returns once it has
// ended and its listener is closed. Accepted connections are not affected.
class ServerTask {
 public:
  static std::unique_ptr<ServerTask> start(tcp::acceptor acceptor,
                                           std::shared_ptr<const Router> router,
                                           ConnectionExecutors executors,
                                           std::shared_ptr<const ServerLimits> limits);
  ~ServerTask();
  boost::asio::awaitable<void> stop();

 private:
  struct State;
  explicit ServerTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace pontoon::http
