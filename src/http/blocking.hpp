// The threading rule: work that may wait on a disk or the kernel for long (the data files, path
// resolution, directory reads, file reads that miss the page cache, file creation)
// runs on the blocking pool, not on an I/O thread. Each I/O thread serves many connections, and
// one stalled disk (a USB drive, a network mount) must not stall every connection that shares
// its thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>

namespace pontoon::http {

// Runs `work` on `pool` and resumes the caller on its own executor once it is done; an
// exception thrown by `work` is rethrown to the caller.
boost::asio::awaitable<void> run_blocking(const boost::asio::any_io_executor& pool,
                                          std::function<void()> work);

// Runs `first` and `second` side by side on the caller's executor and resumes the caller once
// both are done (the next step's blocking work prepared while this step's I/O goes on). An
// exception from either is rethrown to the caller once both have ended.
boost::asio::awaitable<void> run_both(boost::asio::awaitable<void> first,
                                      boost::asio::awaitable<void> second);

}  // namespace pontoon::http
