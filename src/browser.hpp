// The LAN server's router: the embedded web client, the status check, the client WebSocket,
// uploads, and the listing and download of shared files.
#pragma once

#include <memory>

#include "http/router.hpp"
#include "server.hpp"

namespace pontoon {

std::shared_ptr<const http::Router> make_lan_router(AppState state);

}  // namespace pontoon
