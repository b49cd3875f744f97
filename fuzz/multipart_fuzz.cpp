// Fuzzes the multipart parser and the header-value parsers next to it.
//
// Input layout: byte 0 picks the boundary, byte 1 a small piece size, bytes 2 and 3 two split
// points; the rest is the body. The body is parsed fed whole, fed in three pieces and fed in
// small pieces, and the three event sequences must agree.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/multipart.hpp"

namespace {

using pontoon::http::MultipartEvent;
using pontoon::http::MultipartParser;

constexpr std::string_view kBoundaries[] = {
    "Bnd7", "-", "----WebKitFormBoundary7MA4YWxkTrZu0gW",
    "0123456789012345678901234567890123456789012345678901234567890123456789"};

struct Event {
  MultipartEvent kind;
  std::string text;  // merged data of a part, the part's headers or the error
  bool operator==(const Event&) const = default;
};

std::string describe(const pontoon::http::PartHeaders& part) {
  std::string text;
  if (part.disposition) {
    text += part.disposition->type + '\0' + part.disposition->name.value_or("-") + '\0' +
            part.disposition->filename.value_or("-");
  }
  return text + '\0' + part.content_type.value_or("-");
}

std::vector<Event> parse(std::string_view boundary, const std::vector<std::string_view>& pieces,
                         std::size_t body_size) {
  MultipartParser parser(boundary);
  std::vector<Event> events;
  std::size_t fed = 0;
  bool finished = false;
  const std::size_t max_steps = 4 * (body_size + pieces.size()) + 16;
  for (std::size_t step = 0; step < max_steps; ++step) {
    const MultipartEvent kind = parser.next();
    switch (kind) {
      case MultipartEvent::need_input:
        if (finished) __builtin_trap();
        if (fed < pieces.size()) {
          parser.feed(pieces[fed++]);
        } else {
          parser.finish();
          finished = true;
        }
        break;
      case MultipartEvent::part_data:
        if (parser.data().empty()) __builtin_trap();
        if (events.empty() || events.back().kind != kind) events.push_back({kind, {}});
        events.back().text += parser.data();
        break;
      case MultipartEvent::part_begin:
        events.push_back({kind, describe(parser.part())});
        break;
      case MultipartEvent::part_end:
        events.push_back({kind, {}});
        break;
      case MultipartEvent::body_end:
      case MultipartEvent::error:
        events.push_back({kind, std::string(parser.error())});
        return events;
    }
  }
  __builtin_trap();  // the parser stopped making progress
}

std::vector<std::string_view> small_pieces(std::string_view body, std::size_t size) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < body.size(); at += size) pieces.push_back(body.substr(at, size));
  return pieces;
}

std::vector<std::string_view> three_pieces(std::string_view body, std::uint8_t a, std::uint8_t b) {
  std::size_t first = body.size() * a / 255;
  std::size_t second = body.size() * b / 255;
  if (first > second) std::swap(first, second);
  return {body.substr(0, first), body.substr(first, second - first), body.substr(second)};
}

void check_header_parsers(std::string_view text) {
  if (const auto boundary = pontoon::http::multipart_boundary(text)) {
    // Every boundary it accepts must be one the parser accepts.
    MultipartParser parser(*boundary);
    if (parser.next() != MultipartEvent::need_input) __builtin_trap();
  }
  (void)pontoon::http::parse_content_disposition(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 4, size - 4);
  check_header_parsers(body);
  const std::string_view boundary = kBoundaries[data[0] % std::size(kBoundaries)];
  const std::vector<Event> whole = parse(boundary, {body}, body.size());
  if (parse(boundary, three_pieces(body, data[2], data[3]), body.size()) != whole) {
    __builtin_trap();
  }
  if (parse(boundary, small_pieces(body, data[1] % 16 + 1), body.size()) != whole) {
    __builtin_trap();
  }
  return 0;
}
