/*
 * Registers the owner page's routes and answers them. The page and its style and script come from
 * embedded assets, the QR route turns query text into an SVG, and the activity route checks the
 * paging numbers before it loads the data from storage. Bad input ends in a 400 response and a
 * missing asset in a 404, so the handlers pass problems back as responses.
 */
#include "owner_routes.hpp"

#include "activity_page.hpp"
#include "assets.hpp"
#include "internal.hpp"
#include "qr.hpp"
#include "tus_headers.hpp"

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
  // Browsers may keep a copy but must revalidate it before use, so a changed page is not hidden by
  // an old one.
  response.set_header("Cache-Control", "no-cache");
  return response;
}

// The handler keeps only views of both texts, so they must outlive the router; the string literals
// passed at registration do.
http::Handler asset_route(std::string_view name, std::string_view content_type) {
  return http::plain([name, content_type](const Request&) -> awaitable<Response> {
    co_return owner_asset(name, content_type);
  });
}

awaitable<Response> qr_code(const Request& request) {
  const auto text = request.query_param("text");
  if (!text || text->empty()) co_return error_response(400, "Missing text");
  // Empty text is refused above, so what fails here is text over kMaxQrText bytes or text the
  // encoder rejects.
  auto svg = qr_svg(*text);
  if (!svg) co_return error_response(400, "Text too long for a QR code");
  Response response;
  response.body = std::move(*svg);
  response.set_header("Content-Type", "image/svg+xml");
  co_return response;
}

// A query number up to `max`: `fallback` when absent, nothing when malformed or too large.
std::optional<std::size_t> query_number(const Request& request, std::string_view name,
                                        std::size_t fallback, std::size_t max) {
  const auto text = request.query_param(name);
  if (!text) return fallback;
  const auto value = parse_upload_number(*text);
  // The limit is inclusive: with a max of 999999999 that number passes and 1000000000 yields
  // nothing. Too large a value is refused, not clamped.
  if (!value || *value > max) return std::nullopt;
  return *value;
}

std::variant<ActivityPaging, Response> read_paging(const Request& request) {
  const auto limit =
      query_number(request, "limit", ActivityPaging::kDefaultLimit, ActivityPaging::kMaxLimit);
  // Below a billion, so that a page's end never overflows.
  const auto offset = query_number(request, "offset", 0, 999'999'999);
  // Both numbers are checked before answering, so one response can name both problems.
  Json problems = Json::array();
  if (!limit) {
    problems.push_back("limit must be a whole number from 0 to " +
                       std::to_string(ActivityPaging::kMaxLimit));
  }
  if (!offset) problems.push_back("offset must be a whole number below 1000000000");
  if (!problems.empty()) return error_response(400, "Invalid paging", std::move(problems));
  // Dereferencing is sound here because an empty problem list means both values are present.
  return ActivityPaging{.offset = *offset, .limit = *limit};
}

// The state is taken by value so the coroutine owns its copy across the suspension; the request is
// only referenced and must outlive it.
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
