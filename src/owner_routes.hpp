// The owner's page on the internal API: the page itself (GET /, /owner.css, /owner.js, all
// embedded) and the two routes only it needs, GET /internal/qr and GET /internal/activity.
#pragma once

#include "http/router.hpp"
#include "server.hpp"

namespace pontoon {

void add_owner_routes(http::Router& router, AppState state);

}  // namespace pontoon
