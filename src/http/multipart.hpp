// Streaming multipart/form-data parsing (RFC 2046 framing, RFC 7578 form fields).
//
// Nothing here throws or allocates per byte of part data. Malformed input is an ordinary
// result: nullopt from the header parsers, an error event from the body parser. Memory stays
// bounded whatever the body size: the parser keeps at most one part's header block
// (MultipartParser::kMaxHeaderBlock) and a carry-over shorter than the boundary delimiter.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pontoon::http {

// The boundary parameter of a multipart/form-data Content-Type value (type and parameter
// names case-insensitive, value quoted or bare). nullopt when the type is another one, the
// value is malformed, or the boundary is missing, repeated, or not 1 to 70 RFC 2046 boundary
// characters.
std::optional<std::string> multipart_boundary(std::string_view content_type);

struct ContentDisposition {
  std::string type;  // in lower case, normally "form-data"
  std::optional<std::string> name;
  // The bytes between the quotes, with \" and \\ unescaped and nothing else decoded: browsers
  // send a file name's quote, CR and LF as %22, %0D and %0A but a literal "%22" the same way,
  // so percent escapes cannot be told apart and are kept as sent. Other backslashes are kept
  // too, since browsers do not escape them.
  std::optional<std::string> filename;

  bool operator==(const ContentDisposition&) const = default;
};

// Parses a Content-Disposition value: a type, then ";"-separated parameters whose names are
// case-insensitive and whose values are tokens or quoted strings. Unknown parameters
// (filename* included) are ignored. nullopt when the value is malformed or repeats name or
// filename.
std::optional<ContentDisposition> parse_content_disposition(std::string_view value);

// The headers of one part that a form handler needs; any other header is ignored.
struct PartHeaders {
  std::optional<ContentDisposition> disposition;  // absent when the part has none
  std::optional<std::string> content_type;
};

enum class MultipartEvent {
  need_input,  // all fed input is used up: feed() the next piece of the body, or finish()
  part_begin,  // a part starts; its headers are in part()
  part_data,   // the next bytes of the current part are in data()
  part_end,    // the current part is complete
  body_end,    // the closing boundary was read; anything after it is ignored
  error,       // the body is malformed; error() tells how. Final, like body_end.
};

// Pull parser over a body fed in pieces of any size (one byte up to the whole body).
//
// The caller alternates feed() and next():
//
//   MultipartParser parser(boundary);
//   for (;;) {
//     switch (parser.next()) {
//       case MultipartEvent::need_input:  // read into buffer; feed it, or finish() at the end
//       case MultipartEvent::part_begin:  // look at parser.part(), open a file or skip
//       case MultipartEvent::part_data:   // write parser.data()
//       case MultipartEvent::part_end:    // close the file
//       case MultipartEvent::body_end:    // done
//       case MultipartEvent::error:       // stop; parser.error()
//     }
//   }
//
// An error between part_begin and part_end means that part is incomplete (its data was cut
// short or its closing boundary line is malformed); any other error is in the framing between
// parts or in part headers. A part's data is confirmed complete only when its whole boundary
// line has been read, so part_end never precedes an error about that line.
//
// Lifetimes: a fed piece must stay unchanged until next() returns need_input; data() points
// into it (or into the parser's carry-over for a few bytes held back across pieces) and is
// valid until the next call of next(). part() is valid until the next part_begin.
//
// Line breaks must be CRLF, as every browser and curl send them: a body with bare LFs fails
// at its first boundary line.
class MultipartParser {
 public:
  // Upper bound of one part's header block, counted from after its boundary line to the end
  // of the empty line that closes the block.
  static constexpr std::size_t kMaxHeaderBlock = 16 * 1024;

  // An invalid boundary (see multipart_boundary) makes the first next() report an error.
  explicit MultipartParser(std::string_view boundary);

  // Hands over the next piece of the body. Only after next() returned need_input.
  void feed(std::string_view piece);
  // Declares the end of the body. Only after next() returned need_input.
  void finish();

  [[nodiscard]] MultipartEvent next();

  const PartHeaders& part() const { return part_; }
  std::string_view data() const { return data_; }
  std::string_view error() const { return error_; }

 private:
  enum class State { preamble, boundary_line, headers, data, closing, done, failed };
  // Position inside the rest of a boundary line: "--" closes the body; otherwise optional
  // blanks (transport padding) and CRLF start the next part.
  enum class Line { start, dash, padding, cr };

  struct Scan {
    std::string_view content;  // bytes before the delimiter (or all that cannot start one)
    bool found;                // a whole delimiter was consumed
  };

  std::optional<MultipartEvent> skip_preamble();
  std::optional<MultipartEvent> read_boundary_line();
  std::optional<MultipartEvent> read_headers();
  std::optional<MultipartEvent> read_data();

  Scan scan_for_delimiter();
  Scan resolve_carry();
  void enter_boundary_line();
  std::optional<MultipartEvent> end_part();
  MultipartEvent starve();
  MultipartEvent fail(std::string_view reason);

  std::string delimiter_;  // CRLF "--" boundary
  State state_ = State::preamble;
  Line line_ = Line::start;
  std::string_view input_;
  bool input_ended_ = false;
  bool in_part_ = false;
  // A proper prefix of delimiter_ found at the end of the previous piece.
  std::string carry_;
  // A former carry that turned out to be part data; data() may point here.
  std::string carry_out_;
  std::string header_block_;
  PartHeaders part_;
  std::string_view data_;
  std::string_view error_;
};

}  // namespace pontoon::http
