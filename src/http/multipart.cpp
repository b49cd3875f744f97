#include "http/multipart.hpp"

#include <algorithm>
#include <cassert>

#include "text/ascii.hpp"

namespace pontoon::http {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::size_t kMaxBoundaryLength = 70;

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// RFC 7230 token character.
bool is_tchar(char c) {
  return is_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 2046 boundary character.
bool is_bchar(char c) {
  return is_alnum(c) || std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

bool is_ctl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), text::ascii_lower);
  return out;
}

void skip_blanks(std::string_view& s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
}

bool is_valid_boundary(std::string_view boundary) {
  return !boundary.empty() && boundary.size() <= kMaxBoundaryLength && boundary.back() != ' ' &&
         std::all_of(boundary.begin(), boundary.end(), is_bchar);
}

std::string_view take_token(std::string_view& s) {
  const auto end = std::find_if_not(s.begin(), s.end(), is_tchar);
  const std::string_view token = s.substr(0, static_cast<std::size_t>(end - s.begin()));
  s.remove_prefix(token.size());
  return token;
}

// A quoted string at the front of `s`. Only \" and \\ are escapes: browsers send other
// backslashes of a file name unescaped, so a backslash before anything else is kept.
std::optional<std::string> take_quoted(std::string_view& s) {
  std::string out;
  s.remove_prefix(1);
  while (!s.empty()) {
    char c = s.front();
    s.remove_prefix(1);
    if (c == '"') return out;
    if (is_ctl(c)) return std::nullopt;
    if (c == '\\' && !s.empty() && (s.front() == '"' || s.front() == '\\')) {
      c = s.front();
      s.remove_prefix(1);
    }
    out += c;
  }
  return std::nullopt;
}

std::optional<std::string> take_value(std::string_view& s) {
  if (!s.empty() && s.front() == '"') return take_quoted(s);
  const std::string_view token = take_token(s);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

// Reads the parameter list that follows a media type or disposition type:
// *( OWS ";" OWS name OWS "=" OWS value ), a trailing ";" allowed. Calls
// on_parameter(lower-case name, value) for each; false on a syntax error or when
// on_parameter refuses a parameter.
template <class OnParameter>
bool parse_parameters(std::string_view s, OnParameter on_parameter) {
  for (;;) {
    skip_blanks(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    skip_blanks(s);
    if (s.empty()) return true;
    const std::string name = to_lower(take_token(s));
    skip_blanks(s);
    if (name.empty() || s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    skip_blanks(s);
    std::optional<std::string> value = take_value(s);
    if (!value || !on_parameter(name, std::move(*value))) return false;
  }
}

// Stores a parameter that may appear once.
bool set_once(std::optional<std::string>& slot, std::string value) {
  if (slot) return false;
  slot = std::move(value);
  return true;
}

// Fills `part` from a header block whose every line ends in CRLF. Returns the reason it is
// malformed, or an empty view.
std::string_view parse_part_headers(std::string_view lines, PartHeaders& part) {
  part = {};
  while (!lines.empty()) {
    const std::size_t eol = lines.find(kCrlf);
    const std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol + kCrlf.size());
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return "Invalid part header line";
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = text::trim_blanks(line.substr(colon + 1));
    // A leading blank (a folded line) or a blank before the colon fails the token test.
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar) ||
        std::any_of(value.begin(), value.end(), is_ctl)) {
      return "Invalid part header line";
    }
    if (text::iequals(name, "Content-Disposition")) {
      if (part.disposition) return "Duplicate Content-Disposition header";
      part.disposition = parse_content_disposition(value);
      if (!part.disposition) return "Invalid Content-Disposition header";
    } else if (text::iequals(name, "Content-Type")) {
      if (part.content_type) return "Duplicate Content-Type header";
      part.content_type = std::string(value);
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  std::string_view s = content_type;
  skip_blanks(s);
  const std::string_view type = take_token(s);
  if (s.empty() || s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  const std::string_view subtype = take_token(s);
  if (!text::iequals(type, "multipart") || !text::iequals(subtype, "form-data"))
    return std::nullopt;
  std::optional<std::string> boundary;
  const bool well_formed = parse_parameters(s, [&](const std::string& name, std::string value) {
    return name != "boundary" || set_once(boundary, std::move(value));
  });
  if (!well_formed || !boundary || !is_valid_boundary(*boundary)) return std::nullopt;
  return boundary;
}

std::optional<ContentDisposition> parse_content_disposition(std::string_view value) {
  skip_blanks(value);
  const std::string_view type = take_token(value);
  if (type.empty()) return std::nullopt;
  ContentDisposition disposition{.type = to_lower(type), .name = {}, .filename = {}};
  const bool well_formed =
      parse_parameters(value, [&](const std::string& name, std::string parameter) {
        if (name == "name") return set_once(disposition.name, std::move(parameter));
        if (name == "filename") return set_once(disposition.filename, std::move(parameter));
        return true;
      });
  if (!well_formed) return std::nullopt;
  return disposition;
}

MultipartParser::MultipartParser(std::string_view boundary) {
  if (!is_valid_boundary(boundary)) {
    fail("Invalid boundary");
    return;
  }
  delimiter_ = std::string(kCrlf) + "--" + std::string(boundary);
  carry_.reserve(delimiter_.size());
  carry_out_.reserve(delimiter_.size());
  // The first boundary may open the body without a line break before it: acting as if the
  // body began with CRLF lets one delimiter search serve the preamble and the parts.
  carry_ = kCrlf;
}

void MultipartParser::feed(std::string_view piece) {
  assert(input_.empty() && !input_ended_);
  input_ = piece;
}

void MultipartParser::finish() {
  assert(input_.empty());
  input_ended_ = true;
}

MultipartEvent MultipartParser::next() {
  for (;;) {
    std::optional<MultipartEvent> event;
    switch (state_) {
      case State::preamble:
        event = skip_preamble();
        break;
      case State::boundary_line:
        event = read_boundary_line();
        break;
      case State::headers:
        event = read_headers();
        break;
      case State::data:
        event = read_data();
        break;
      case State::closing:
        state_ = State::done;
        return MultipartEvent::body_end;
      case State::done:
        input_ = {};  // more of the epilogue
        return MultipartEvent::body_end;
      case State::failed:
        return MultipartEvent::error;
    }
    if (event) return *event;
  }
}

std::optional<MultipartEvent> MultipartParser::skip_preamble() {
  const Scan scan = scan_for_delimiter();
  if (scan.found) {
    enter_boundary_line();
    return std::nullopt;
  }
  if (!input_.empty()) return std::nullopt;
  return starve();
}

std::optional<MultipartEvent> MultipartParser::read_data() {
  const Scan scan = scan_for_delimiter();
  if (scan.found) enter_boundary_line();
  if (!scan.content.empty()) {
    data_ = scan.content;
    return MultipartEvent::part_data;
  }
  if (scan.found || !input_.empty()) return std::nullopt;
  return starve();
}

std::optional<MultipartEvent> MultipartParser::read_boundary_line() {
  while (!input_.empty()) {
    const char c = input_.front();
    input_.remove_prefix(1);
    switch (line_) {
      case Line::start:
        if (c == '-') {
          line_ = Line::dash;
          continue;
        }
        [[fallthrough]];
      case Line::padding:
        if (is_blank(c)) {
          line_ = Line::padding;
          continue;
        }
        if (c != '\r') return fail("Invalid boundary line");
        line_ = Line::cr;
        continue;
      case Line::dash:
        if (c != '-') return fail("Invalid boundary line");
        state_ = State::closing;
        input_ = {};  // the epilogue
        return end_part();
      case Line::cr:
        if (c != '\n') return fail("Invalid boundary line");
        state_ = State::headers;
        // Keeping the line's CRLF in front of the block makes an empty block and the end of
        // a non-empty one the same CRLF CRLF.
        header_block_ = kCrlf;
        return end_part();
    }
  }
  return starve();
}

std::optional<MultipartEvent> MultipartParser::read_headers() {
  constexpr std::string_view kBlockEnd = "\r\n\r\n";
  const std::size_t capacity = kCrlf.size() + kMaxHeaderBlock;
  const std::size_t old_size = header_block_.size();
  const std::size_t taken = std::min(input_.size(), capacity - old_size);
  header_block_.append(input_.substr(0, taken));
  // The end may straddle two pieces: look again at the last bytes already held.
  const std::size_t end =
      header_block_.find(kBlockEnd, old_size - std::min(old_size, std::size_t{3}));
  if (end == std::string::npos) {
    input_.remove_prefix(taken);
    if (header_block_.size() == capacity) return fail("Part header block too large");
    return starve();
  }
  input_.remove_prefix(end + kBlockEnd.size() - old_size);
  const std::string_view lines = std::string_view(header_block_).substr(kCrlf.size(), end);
  if (const std::string_view reason = parse_part_headers(lines, part_); !reason.empty()) {
    return fail(reason);
  }
  state_ = State::data;
  in_part_ = true;
  return MultipartEvent::part_begin;
}

MultipartParser::Scan MultipartParser::scan_for_delimiter() {
  if (!carry_.empty()) return resolve_carry();
  const std::size_t hit = input_.find(delimiter_);
  if (hit != std::string_view::npos) {
    const std::string_view content = input_.substr(0, hit);
    input_.remove_prefix(hit + delimiter_.size());
    return {content, true};
  }
  // Hold back a tail that could be the start of a delimiter. A delimiter contains one CR, its
  // first byte (boundary characters exclude CR), so only the last CR can start such a tail.
  std::size_t kept = 0;
  const std::size_t window = std::min(input_.size(), delimiter_.size() - 1);
  const std::string_view tail = input_.substr(input_.size() - window);
  if (const std::size_t cr = tail.rfind('\r'); cr != std::string_view::npos) {
    const std::string_view candidate = tail.substr(cr);
    if (std::string_view(delimiter_).starts_with(candidate)) kept = candidate.size();
  }
  const std::string_view content = input_.substr(0, input_.size() - kept);
  carry_.assign(input_.substr(content.size()));
  input_ = {};
  return {content, false};
}

MultipartParser::Scan MultipartParser::resolve_carry() {
  const std::string_view rest = std::string_view(delimiter_).substr(carry_.size());
  const std::size_t taken = std::min(rest.size(), input_.size());
  if (input_.substr(0, taken) != rest.substr(0, taken)) {
    // The carry's CR starts no delimiter and the carry holds no other CR, so all of it is
    // content. It moves aside because data() may point at it until the next call.
    carry_out_.swap(carry_);
    carry_.clear();
    return {carry_out_, false};
  }
  carry_.append(input_.substr(0, taken));
  input_.remove_prefix(taken);
  const bool found = carry_.size() == delimiter_.size();
  if (found) carry_.clear();
  return {{}, found};
}

void MultipartParser::enter_boundary_line() {
  state_ = State::boundary_line;
  line_ = Line::start;
}

std::optional<MultipartEvent> MultipartParser::end_part() {
  if (!in_part_) return std::nullopt;
  in_part_ = false;
  return MultipartEvent::part_end;
}

MultipartEvent MultipartParser::starve() {
  if (!input_ended_) return MultipartEvent::need_input;
  return fail(state_ == State::preamble ? "Missing opening boundary"
                                        : "Body ended before the closing boundary");
}

MultipartEvent MultipartParser::fail(std::string_view reason) {
  state_ = State::failed;
  error_ = reason;
  return MultipartEvent::error;
}

}  // namespace pontoon::http
