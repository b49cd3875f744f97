#include "owner_routes.hpp"

#include <charconv>

#include "activity_page.hpp"
#include "assets.hpp"
#include "internal.hpp"
#include "qr.hpp"

namespace pontoon {

namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;

// The page controls the backend, so no other site may frame it and trick the owner into a
// click (the Host and Origin guard does not see frames).
Response owner_asset(std::string_view name, std::string_view content_type) {
  const auto bytes = find_asset(name);
  if (!bytes) return http::empty_response(404);
  Response response = http::bytes_response(content_type, *bytes);
  response.set_header("X-Frame-Options", "DENY");
  response.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  response.set_header("Cache-Control", "no-cache");
  return response;
}

http::Handler asset_route(std::string_view name, std::string_view content_type) {
  return http::plain([name, content_type](const Request&) -> awaitable<Response> {
    co_return owner_asset(name, content_type);
  });
}

awaitable<Response> qr_code(const Request& request) {
  const auto text = request.query_param("text");
  if (!text || text->empty()) co_return error_response(400, "Missing text");
  auto svg = qr_svg(*text);
  if (!svg) co_return error_response(400, "Text too long for a QR code");
  Response response;
  response.body = std::move(*svg);
  response.set_header("Content-Type", "image/svg+xml");
  co_return response;
}

// A query number of at most nine digits, `fallback` when absent, nothing when malformed.
std::optional<std::size_t> whole_number(const std::optional<std::string>& text,
                                        std::size_t fallback) {
  if (!text) return fallback;
  std::size_t value = 0;
  const char* end = text->data() + text->size();
  if (text->empty() || text->size() > 9 || std::from_chars(text->data(), end, value).ptr != end) {
    return std::nullopt;
  }
  return value;
}

std::variant<ActivityPaging, Response> read_paging(const Request& request) {
  const auto limit = whole_number(request.query_param("limit"), ActivityPaging::kDefaultLimit);
  const auto offset = whole_number(request.query_param("offset"), 0);
  Json problems = Json::array();
  if (!limit || *limit > ActivityPaging::kMaxLimit) {
    problems.push_back("limit must be a whole number from 0 to " +
                       std::to_string(ActivityPaging::kMaxLimit));
  }
  if (!offset) problems.push_back("offset must be a whole number below 1000000000");
  if (!problems.empty()) return error_response(400, "Invalid paging", std::move(problems));
  return ActivityPaging{.offset = *offset, .limit = *limit};
}

awaitable<Response> activity(AppState state, const Request& request) {
  auto paging = read_paging(request);
  if (auto* refusal = std::get_if<Response>(&paging)) co_return std::move(*refusal);
  const ActivityData data = co_await state.storage->load_activity();
  co_return http::json_response(activity_page(data, std::get<ActivityPaging>(paging)));
}

}  // namespace

void add_owner_routes(http::Router& router, AppState state) {
  router.add("GET", "/", asset_route("owner.html", "text/html; charset=utf-8"))
      .add("GET", "/owner.css", asset_route("owner.css", "text/css; charset=utf-8"))
      .add("GET", "/owner.js", asset_route("owner.js", "application/javascript; charset=utf-8"))
      .add("GET", "/internal/qr", http::plain(qr_code))
      .add("GET", "/internal/activity",
           http::plain([state](const Request& request) { return activity(state, request); }));
}

}  // namespace pontoon
