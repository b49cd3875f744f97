// Fuzzes routing on the real route tables of both servers: the path matching, the percent-
// decoding of parameters, and the internal API's Host and Origin guard.
//
// Input layout: byte 0 picks the method, byte 1 the Host and Origin headers; the rest is the
// request target. Every match is a handler or a refusal (400, 403, 404 or 405), HEAD routes
// like GET wherever GET has a handler, and each parameter a handler receives is valid UTF-8 and
// equal to a plain percent-decoding of the raw path segments it was taken from.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "browser.hpp"
#include "internal.hpp"
#include "text/utf8.hpp"

namespace {

using pontoon::http::Request;
using pontoon::http::Router;

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};
struct Site {
  const char* host;    // nullptr: no header
  const char* origin;  // nullptr: no header
};
constexpr Site kSites[] = {{nullptr, nullptr},
                           {"127.0.0.1:8765", nullptr},
                           {"localhost:8765", "http://localhost:3000"},
                           {"[::1]:8765", "null"},
                           {"evil.example", "http://evil.example"},
                           {"127.0.0.1", "https://app.localhost"},
                           {"192.168.1.5:8080", "http://192.168.1.5:8080"}};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    const int high = hex_value(raw[i + 1]);
    const int low = hex_value(raw[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The raw text a parameter of the matched route was taken from.
std::optional<std::string_view> raw_parameter(std::string_view path, std::string_view name) {
  struct Prefix {
    std::string_view param, prefix;
  };
  constexpr Prefix kPrefixes[] = {{"filepath", "/api/files/"},
                                  {"client_id", "/internal/approve/"},
                                  {"client_id", "/internal/reject/"},
                                  {"id", "/api/uploads/"}};
  for (const auto& [param, prefix] : kPrefixes) {
    if (param == name && path.starts_with(prefix)) return path.substr(prefix.size());
  }
  return std::nullopt;
}

void check_match(const Router& router, const Request& request) {
  const Router::Match match = router.match(request);
  if ((match.handler == nullptr) == !match.refusal) __builtin_trap();
  if (match.refusal) {
    const unsigned status = match.refusal->status;
    if (status != 400 && status != 403 && status != 404 && status != 405) __builtin_trap();
    if (!match.params.empty()) __builtin_trap();
    return;
  }
  for (const auto& [name, value] : match.params) {
    const auto raw = raw_parameter(request.path, name);
    if (!raw || !pontoon::text::is_valid_utf8(value)) __builtin_trap();
    const bool one_segment = name == "client_id" || name == "id";
    if (one_segment && raw->find('/') != std::string_view::npos) __builtin_trap();
    if (percent_decoded(*raw) != value) __builtin_trap();
  }
}

Request request_from(std::string_view method, const Site& site, std::string_view target) {
  Request request;
  request.method = method;
  request.target = target;
  const auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  if (site.host) request.headers.emplace_back("Host", site.host);
  if (site.origin) request.headers.emplace_back("Origin", site.origin);
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context io;  // never run: routing alone does not reach the handlers
  static const auto lan = pontoon::make_lan_router({}, {});
  static const auto internal = pontoon::make_internal_router({}, io.get_executor());
  if (size < 2) return 0;
  const std::string_view target(reinterpret_cast<const char*>(data) + 2, size - 2);
  Request request = request_from(kMethods[data[0] % std::size(kMethods)],
                                 kSites[data[1] % std::size(kSites)], target);
  for (const Router* router : {lan.get(), internal.get()}) {
    check_match(*router, request);
    if (request.method == "HEAD") {
      Request get = request;
      get.method = "GET";
      const auto a = router->match(request);
      const auto b = router->match(get);
      // HEAD answers like GET wherever GET has a handler; a route of its own may add HEAD
      // where GET has none (the resumable upload's offset query).
      if (b.handler && (a.handler != b.handler || a.params != b.params)) __builtin_trap();
    }
  }
  return 0;
}
