// Plain request and response values shared by both servers. Nothing here knows a socket, so
// handlers built on these types can be tested without a server running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/ascii.hpp"

namespace pontoon::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

using text::iequals;

struct Request {
  std::string method;                         // "GET", "POST", ...
  std::string target;                         // as received: path and query
  std::string path;                           // target up to '?', still percent-encoded
  std::string query;                          // after '?', still encoded; empty when absent
  unsigned version = 11;                      // 10 or 11
  Headers headers;                            // in arrival order, names as sent
  std::map<std::string, std::string> params;  // route parameters, percent-decoded
  std::string peer_address;                   // the TCP peer's IP address as text

  // Value of the first header with this name.
  std::optional<std::string_view> header(std::string_view name) const;
  // Value of a route parameter ("" when absent).
  const std::string& param(const std::string& name) const;
  // Form-decoded value of a query parameter ("+" is a blank, a "%" that starts no escape stays);
  // the last one wins when it is repeated; nullopt when absent.
  std::optional<std::string> query_param(std::string_view name) const;
  bool is_head() const { return method == "HEAD"; }
};

struct Response {
  unsigned status = 200;
  Headers headers;
  // Owned bytes, or bytes that outlive the response (the embedded web files).
  std::variant<std::string, std::string_view> body;

  std::string_view body_view() const;
  Response& set_header(std::string name, std::string value);
};

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

// Compact JSON with sorted keys (nlohmann::json keeps keys in ascending order).
Response json_response(const nlohmann::json& value, unsigned status = 200);
// A body that is already compact JSON text.
Response json_text_response(std::string text, unsigned status = 200);
Response text_response(unsigned status, std::string text);
Response empty_response(unsigned status);
Response bytes_response(std::string_view content_type, std::string_view static_bytes);

}  // namespace pontoon::http
