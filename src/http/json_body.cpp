/*
 * Turns a handler that wants parsed JSON into an ordinary exchange handler. The wrapper checks the
 * media type, buffers the body and parses it, in that order, and the first failure is answered on
 * the spot. An empty optional therefore means a response was already sent.
 */
#include "http/json_body.hpp"

#include "text/ascii.hpp"
#include "text/json_nul.hpp"

namespace pontoon::http {

bool is_json_content_type(std::string_view content_type) {
  const std::string_view essence =
      text::trim_blanks(content_type.substr(0, content_type.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // The suffix needs something before it: `problem+json` passes, a bare `+json` does not.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

boost::asio::awaitable<std::optional<nlohmann::json>> read_json_body(Exchange& exchange) {
  const auto content_type = exchange.request().header("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    co_await exchange.respond(
        text_response(415, "Expected request with `Content-Type: application/json`"));
    co_return std::nullopt;
  }
  BufferedBody body = co_await exchange.read_body();
  if (auto* refusal = std::get_if<Response>(&body)) {
    co_await exchange.respond(std::move(*refusal));
    co_return std::nullopt;
  }
  const std::string& text = std::get<std::string>(body);
  // Carries the message out of the catch block, where `co_await` is not allowed.
  std::string error;
  try {
    nlohmann::json value = nlohmann::json::parse(text);
    // The parser takes a NUL byte as end of input, so `{}` followed by NUL and more text would
    // parse without an exception.
    if (auto nul = text::nul_after_value(text)) {
      error = std::move(*nul);
    } else {
      co_return value;
    }
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
  }
  co_await exchange.respond(
      text_response(400, "Failed to parse the request body as JSON: " + error));
  co_return std::nullopt;
}

Handler with_json_body(JsonHandler handler) {
  // The captured handler lives in the closure, not the coroutine frame, so the returned Handler
  // must outlive each running call.
  return [handler = std::move(handler)](Exchange& exchange) -> boost::asio::awaitable<void> {
    auto body = co_await read_json_body(exchange);
    if (body) co_await exchange.respond(co_await handler(exchange.request(), std::move(*body)));
  };
}

}  // namespace pontoon::http
