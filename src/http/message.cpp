#include "http/message.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

namespace pontoon::http {

namespace {

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

const std::string& Request::param(const std::string& name) const {
  static const std::string kEmpty;
  auto it = params.find(name);
  return it == params.end() ? kEmpty : it->second;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  auto parsed = boost::urls::parse_query(query);
  if (!parsed) return std::nullopt;
  const boost::urls::encoding_opts plus_as_space(true);
  for (auto param : *parsed) {
    auto key = boost::urls::make_pct_string_view(param.key);
    if (!key || key->decode(plus_as_space) != name) continue;
    if (!param.has_value) return std::string();
    auto value = boost::urls::make_pct_string_view(param.value);
    if (!value) return std::nullopt;
    return value->decode(plus_as_space);
  }
  return std::nullopt;
}

std::string_view Response::body_view() const {
  return std::visit([](const auto& b) { return std::string_view(b); }, body);
}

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
  return make_response(status, kApplicationJson,
                       value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response text_response(unsigned status, std::string text) {
  return make_response(status, kTextPlain, std::move(text));
}

Response empty_response(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response bytes_response(std::string_view content_type, std::string_view static_bytes) {
  return make_response(200, content_type, static_bytes);
}

}  // namespace pontoon::http
