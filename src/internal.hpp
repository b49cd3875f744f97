// The internal API: the controller's control surface on 127.0.0.1.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>

#include "http/router.hpp"
#include "server.hpp"

namespace pontoon {

// {"status":"error","message":…} with an optional "detail", sent with `status`.
http::Response error_response(unsigned status, std::string message,
                              std::optional<Json> detail = std::nullopt);

// Refuses requests that did not come from a local program: a Host header that names something
// other than a loopback host, or a browser Origin that is not a local page. This keeps web pages
// open in the owner's browser from driving the API (cross-site requests, DNS rebinding).
std::optional<http::Response> refuse_foreign_request(const http::Request& request);

// `blocking_pool` runs the requests that wait on the kernel (LAN address discovery).
std::shared_ptr<const http::Router> make_internal_router(
    AppState state, boost::asio::any_io_executor blocking_pool);

}  // namespace pontoon
