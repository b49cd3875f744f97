/*
 * Builds both waits from Asio coroutines: a plain function spawned on another executor, and two
 * awaitables joined by &&.
 */
#include "http/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pontoon::http {

boost::asio::awaitable<void> run_blocking(const boost::asio::any_io_executor& pool,
                                          std::function<void()> work) {
  // The lambda may hold `work` by reference because this coroutine's frame stays suspended until
  // the spawned one ends.
  co_await boost::asio::co_spawn(
      pool,
      [&work]() -> boost::asio::awaitable<void> {
        work();
        co_return;
      },
      boost::asio::use_awaitable);
}

boost::asio::awaitable<void> run_both(boost::asio::awaitable<void> first,
                                      boost::asio::awaitable<void> second) {
  using namespace boost::asio::experimental::awaitable_operators;
  // If one side throws, && asks the other to cancel.
  co_await (std::move(first) && std::move(second));
}

}  // namespace pontoon::http
