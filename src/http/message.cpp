/*
 * Implements lookups on a request and the building of responses. Header names are compared without
 * regard to case, while query names are form-decoded first and then compared exactly. The response
 * helpers with a body share one builder, which sets the status, the content type and a body that
 * is either owned or only viewed.
 */
#include "http/message.hpp"

namespace pontoon::http {

namespace {

// Returns -1 for anything but a hex digit, which form_decode() uses to recognise a "%" that starts
// no escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, %XX a byte; a "%" that starts no escape stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a "+". Decoded bytes are not looked at again, so "%2541"
      // becomes "%41" and not "A".
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// The view points into `headers` and is valid only while that entry is unchanged.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

const std::string& Request::param(const std::string& name) const {
  // Static, so that the reference returned for an absent name stays valid.
  static const std::string kEmpty;
  auto it = params.find(name);
  return it == params.end() ? kEmpty : it->second;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  std::optional<std::string> value;
  std::string_view rest = query;
  // Goes through all pairs without stopping at a match, so that a later one overwrites it:
  // "a=1&b=2&a=3" gives "3" for "a".
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    if (form_decode(pair.substr(0, equals)) != name) continue;
    // Only the first "=" separates: "a=b=c" gives "b=c". A name without "=" counts as present with
    // an empty value.
    value = equals == std::string_view::npos ? "" : form_decode(pair.substr(equals + 1));
  }
  return value;
}

// For an owned body the view points into this response, which must outlive it unchanged.
std::string_view Response::body_view() const {
  return std::visit([](const auto& b) { return std::string_view(b); }, body);
}

// Replaces the value of the first header with this name and keeps its spelling; appends one if
// there is none.
Response& Response::set_header(std::string name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (iequals(key, name)) {
      existing = std::move(value);
      return *this;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

namespace {

Response make_response(unsigned status, std::string_view content_type,
                       std::variant<std::string, std::string_view> body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

}  // namespace

Response json_response(const nlohmann::json& value, unsigned status) {
  // Invalid UTF-8 in a string is written as the replacement character; by default dump() would
  // throw.
  return make_response(status, kApplicationJson,
                       value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response json_text_response(std::string text, unsigned status) {
  return make_response(status, kApplicationJson, std::move(text));
}

Response text_response(unsigned status, std::string text) {
  return make_response(status, kTextPlain, std::move(text));
}

Response empty_response(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

// The bytes are not copied, so they must outlive the response.
Response bytes_response(std::string_view content_type, std::string_view static_bytes) {
  return make_response(200, content_type, static_bytes);
}

}  // namespace pontoon::http
