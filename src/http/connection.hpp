// The HTTP/1.1 connection loop: reads requests one after another on a keep-alive connection,
// routes each and lets its handler answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

#include "http/limits.hpp"
#include "http/router.hpp"

namespace pontoon::http {

// Serves one accepted connection until the peer closes it, a response ends it, a time limit
// of `limits` runs out, or it is upgraded to a WebSocket. Never throws.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router,
                                              std::shared_ptr<const ServerLimits> limits);

// How many requests every connection of the process has begun reading so far: a change tells
// that the process was not idle meanwhile.
std::uint64_t requests_begun();

}  // namespace pontoon::http
