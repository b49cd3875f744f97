/*
 * Opens IPv4 listeners, runs the loop that accepts on them and spreads the accepted connections
 * over several I/O threads. serve() asks for an executor, accepts a socket bound to it, takes a
 * ticket where connections are capped and starts the connection as a detached coroutine there.
 * ServerTask wraps that loop in shared state: a strand on which the loop is started and cancelled,
 * and a channel that reports its end. That state is held by the loop's completion handler as well
 * as by the task object, so either may go first.
 */
#include "http/listener.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "http/connection.hpp"

namespace pontoon::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr int kBacklog = 128;
// Makes an awaited operation return its error code as a value, so that the accept loop can tell
// errors apart without catching exceptions.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Accept failures that say nothing about the listener itself (out of descriptors, a peer that
// gave up): wait a moment and accept again.
bool is_transient(const error_code& ec) {
  // Errors without a name in asio::error are compared by their errno number. A code missing from
  // this list makes serve() throw and so ends the loop.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::timed_out ||
         ec == asio::error::network_down || ec == asio::error::host_unreachable ||
         ec.value() == EPROTO || ec.value() == ENFILE || ec.value() == EPERM;
}

}  // namespace

std::optional<tcp::acceptor> bind_listener(const asio::any_io_executor& executor,
                                           const std::string& address, std::uint16_t port,
                                           error_code& ec) {
  ec = {};
  // Takes a numeric IPv4 address only; a host name fails here with `ec` set.
  const tcp::endpoint endpoint(asio::ip::make_address_v4(address, ec), port);
  if (ec) return std::nullopt;
  // Setting both flags in the call itself leaves no moment in which a child process started by
  // another thread could inherit the descriptor.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return std::nullopt;
  }
  tcp::acceptor acceptor(executor);
  acceptor.assign(tcp::v4(), fd, ec);
  // A failed assign leaves the descriptor outside the acceptor, so it has to be closed by hand.
  // After a successful one the acceptor owns it and closes it on the later error return.
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Each step runs only if the one before succeeded, so `ec` keeps the first failure.
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) return std::nullopt;
  return acceptor;
}

IoThreads::IoThreads(std::size_t count) {
  // A count of 0 still makes one context, which main() and run() rely on.
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // The guard keeps run() from returning while its context has nothing to do yet.
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

IoThreads::~IoThreads() {
  stop();
}

// Round robin over all contexts, the main one included: with three, successive calls give 0, 1, 2,
// 0. Relaxed order is enough because only the counter itself is shared.
asio::any_io_executor IoThreads::next() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]
      ->get_executor();
}

void IoThreads::run() {
  std::vector<std::thread> threads;
  // Starts at 1 because context 0 runs on the calling thread.
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([context = contexts_[i].get()] { context->run(); });
  }
  contexts_.front()->run();
  for (auto& thread : threads) thread.join();
}

void IoThreads::stop() {
  // Dropping the guards alone would let run() go on until all pending work had finished; stopping
  // the contexts makes it return without waiting for that.
  guards_.clear();
  for (auto& context : contexts_) context->stop();
}

namespace {

// Serves one connection while it holds its place among the capped connections.
asio::awaitable<void> serve_admitted(tcp::socket socket, std::shared_ptr<const Router> router,
                                     std::shared_ptr<const ServerLimits> limits,
                                     std::unique_ptr<AdmissionCounter::Ticket> ticket) {
  co_await serve_connection(std::move(socket), std::move(router), std::move(limits));
  // Gives the place back once the connection has ended. If serving throws, destroying the
  // coroutine's frame releases the ticket instead.
  ticket.reset();
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                            ConnectionExecutors executors,
                            std::shared_ptr<const ServerLimits> limits) {
  asio::steady_timer pause(acceptor.get_executor());
  while (true) {
    // The socket belongs to its connection's executor, so that everything done with it (also
    // work a connection spawns on the socket's executor, such as WebSocket writes) runs there.
    const asio::any_io_executor executor = executors();
    auto [ec, socket] = co_await acceptor.async_accept(executor, kTuple);
    // Cancelling the task ends the loop quietly here.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (!is_transient(ec)) throw boost::system::system_error(ec);
      // Without the pause, a lasting shortage such as running out of descriptors would turn the
      // loop into a busy one.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    std::unique_ptr<AdmissionCounter::Ticket> ticket;
    if (limits->connections) {
      // Fails if the peer has already gone; then no ticket is taken and the socket is closed as if
      // over the cap.
      const auto peer = socket.remote_endpoint(ec);
      if (!ec) ticket = limits->connections->admit(peer.address().to_string());
      if (!ticket) {
        socket.close(ec);
        continue;
      }
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(executor, serve_admitted(std::move(socket), router, limits, std::move(ticket)),
                   asio::detached);
  }
}

struct ServerTask::State {
  explicit State(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), finished(executor, 1) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;  // used on `strand` only
  // Room for one message, so that the end of the loop is remembered even when it comes before
  // stop() starts waiting.
  asio::experimental::concurrent_channel<void(error_code)> finished;
};

std::unique_ptr<ServerTask> ServerTask::start(tcp::acceptor acceptor,
                                              std::shared_ptr<const Router> router,
                                              ConnectionExecutors executors,
                                              std::shared_ptr<const ServerLimits> limits) {
  auto state = std::make_shared<State>(acceptor.get_executor());
  asio::co_spawn(
      state->strand,
      serve(std::move(acceptor), std::move(router), std::move(executors), std::move(limits)),
      asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr) {
        state->finished.try_send(error_code{});
      }));
  return std::unique_ptr<ServerTask>(new ServerTask(std::move(state)));
}

ServerTask::~ServerTask() {
  // Dropping a task that was not stopped still ends its loop.
  auto state = state_;
  // Posted because the signal may only be used on the strand. The destructor does not wait for the
  // loop to end.
  asio::post(state->strand, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> ServerTask::stop() {
  // The local copy keeps the channel alive while this coroutine is suspended, even if the task
  // object is destroyed.
  auto state = state_;
  asio::post(state->strand, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
  co_await state->finished.async_receive(kTuple);
}

}  // namespace pontoon::http
