// The LAN server's router: the embedded web client, the status check, the client WebSocket,
// uploads, and the listing and download of shared files.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "http/router.hpp"
#include "server.hpp"

namespace pontoon {

// `blocking_pool` runs the file work of listings and downloads.
std::shared_ptr<const http::Router> make_lan_router(AppState state,
                                                    boost::asio::any_io_executor blocking_pool);

}  // namespace pontoon
