// JSON request bodies: the media-type check, the buffered read within the route's limit, and
// the parse, each with the plain-text refusal clients rely on.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>

#include "http/router.hpp"

namespace pontoon::http {

// application/json, or any application type with the +json suffix; parameters allowed.
bool is_json_content_type(std::string_view content_type);

// Reads and parses the body, or answers the refusal itself and returns nullopt.
boost::asio::awaitable<std::optional<nlohmann::json>> read_json_body(Exchange& exchange);

// A handler that receives the parsed body of any JSON shape.
using JsonHandler =
    std::function<boost::asio::awaitable<Response>(const Request&, nlohmann::json body)>;
Handler with_json_body(JsonHandler handler);

}  // namespace pontoon::http
