/*
 * Drives the multipart parser by pulling events from next(): need_input is answered with feed()
 * while pieces remain and with finish() after the last one, until body_end or error ends the run.
 * The events are rendered as short strings, so a table of bodies can be compared with expected
 * transcripts however each body is cut into pieces. Separate tests pin down the header block
 * limit, data handed out as a view into the fed buffer, and boundaries refused at construction.
 * The last two tests check, on plain strings, the functions that read a boundary from a
 * Content-Type value and the fields of a Content-Disposition value.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pontoon::http {
namespace {

using namespace std::string_literals;

// Body lines carry this with two dashes in front, so the delimiter line reads --Bnd7 and the
// closing one --Bnd7--.
constexpr std::string_view kBoundary = "Bnd7";

// Fields that are absent leave no trace in the text, so a missing file name differs from an empty
// one, which would show as filename[]. A part without any headers renders as plain "begin".
std::string describe(const PartHeaders& part) {
  std::string text = "begin";
  if (const auto& disposition = part.disposition) {
    text += " " + disposition->type;
    if (disposition->name) text += " name[" + *disposition->name + "]";
    if (disposition->filename) text += " filename[" + *disposition->filename + "]";
  }
  if (part.content_type) text += " type[" + *part.content_type + "]";
  return text;
}

// Runs a parser over `pieces` and renders its events as text. Data pieces of one part are
// merged, since how a part's data is cut depends on how the body was fed; an empty data piece
// is recorded as a fault.
std::vector<std::string> transcript(std::string_view boundary,
                                    const std::vector<std::string_view>& pieces) {
  // The parser is built anew for each transcript, so no state carries over from one way of cutting
  // the body to the next.
  MultipartParser parser(boundary);
  std::vector<std::string> events;
  std::size_t fed = 0;
  bool finished = false;
  bool after_data = false;
  std::size_t body_size = 0;
  for (std::string_view piece : pieces) body_size += piece.size();
  // Bounds the loop, so a parser that keeps returning events without reaching a final one fails
  // the comparison instead of hanging the test. For --Bnd7-- fed whole, the budget is 4 * (8 + 1)
  // + 16 = 52 steps. Counting the pieces as well leaves room for empty ones, which add a
  // need_input round but no bytes.
  const std::size_t max_steps = 4 * (body_size + pieces.size()) + 16;
  for (std::size_t step = 0; step < max_steps; ++step) {
    const MultipartEvent event = parser.next();
    if (event == MultipartEvent::part_data) {
      if (parser.data().empty()) events.push_back("empty data piece");
      // Only the first piece of a run opens a new entry; later pieces are appended to the entry at
      // the back. This relies on nothing else being pushed between pieces of one run, which
      // after_data tracks.
      if (!after_data) events.push_back("data:");
      events.back() += parser.data();
      after_data = true;
      continue;
    }
    // A request for input does not end a run of data. If "hel" and "lo" arrive in separate feeds,
    // the need_input between them leaves after_data set and the transcript still says data:hello.
    // Clearing it here would make the result depend on the cut.
    if (event != MultipartEvent::need_input) after_data = false;
    switch (event) {
      case MultipartEvent::need_input:
        // After finish() there is nothing left to give, so another request could not be answered.
        // It is recorded as an entry that no expected transcript contains.
        if (finished) {
          events.push_back("need_input after finish");
          return events;
        }
        // One piece is fed for each request, and finish() is called once, at the first request
        // after the pieces run out. The pieces are views, so the caller's body must stay alive
        // until the transcript is done.
        if (fed < pieces.size()) {
          parser.feed(pieces[fed++]);
        } else {
          parser.finish();
          finished = true;
        }
        break;
      case MultipartEvent::part_begin:
        events.push_back(describe(parser.part()));
        break;
      case MultipartEvent::part_end:
        events.push_back("end");
        break;
      case MultipartEvent::body_end:
      case MultipartEvent::error:
        events.push_back(event == MultipartEvent::body_end
                             ? "body end"
                             : "error: " + std::string(parser.error()));
        // Both are final: asking again gives the same answer.
        if (parser.next() != event) events.push_back("terminal event not repeated");
        return events;
      // Data is handled before the switch and never gets here; the case is listed so that the
      // switch names this event too.
      case MultipartEvent::part_data:
        break;
    }
  }
  // Reached only when the step budget runs out.
  events.push_back("no terminal event");
  return events;
}

// An empty body still makes one empty piece here, while fed_bytewise makes none and goes straight
// to finish(). Both ways must give the same events.
std::vector<std::string> fed_whole(std::string_view boundary, std::string_view body) {
  return transcript(boundary, {body});
}

// Puts a feed boundary between every two bytes, so each delimiter, line end and header has to be
// recognised across calls.
std::vector<std::string> fed_bytewise(std::string_view boundary, std::string_view body) {
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < body.size(); ++i) pieces.push_back(body.substr(i, 1));
  return transcript(boundary, pieces);
}

// Feeds the body whole, split in two at every position, and one byte at a time, expecting
// the same events every time.
void expect_events_for_every_split(std::string_view boundary, std::string_view body,
                                   const std::vector<std::string>& expected) {
  // These two only record a failure and go on, so a mismatch shows whether whole feeding, bytewise
  // feeding or both are affected. A body of n bytes takes n + 3 parser runs in total.
  EXPECT_EQ(fed_whole(boundary, body), expected) << "fed whole";
  EXPECT_EQ(fed_bytewise(boundary, body), expected) << "fed one byte at a time";
  // Both ends are included, so the first or the second piece is empty once each. The assertion
  // inside leaves this helper at the first bad split, which keeps one defect from printing a
  // failure for every position.
  for (std::size_t split = 0; split <= body.size(); ++split) {
    ASSERT_EQ(transcript(boundary, {body.substr(0, split), body.substr(split)}), expected)
        << "split at " << split;
  }
}

// The boundary comes last and has a default, so the designated initialisers below name it only
// where a case needs another one. The events are in the form that transcript() produces, and the
// name also becomes part of the test's name.
struct BodyCase {
  std::string name;
  std::string body;
  std::vector<std::string> events;
  std::string_view boundary = kBoundary;
};

// Ends with the empty line that closes the header block, so whatever is appended next is part
// data. It must stay above kBodyCases: objects in one source file are initialised in order of
// definition, and the table's bodies are built from this string.
const std::string kFileHeaders =
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n\r\n";
// The text describe() gives for kFileHeaders; the two have to change together.
const std::string kFileBegin = "begin form-data name[file] filename[a.txt] type[text/plain]";

// The line break before a delimiter belongs to the delimiter, not the data: "hello\r\n--Bnd7"
// yields data:hello. A part's end is reported only once its boundary line is complete, so
// "hal\r\n--Bnd7\r\n" gives "end" before the error, while "hal\r\n--Bnd7" gives the error alone.
// Dashes count towards the boundary itself, so with boundary "-" the delimiter is three dashes and
// the closing one five. The s suffix on literals with \x00 is required, as a plain literal would
// be cut at that byte.
const std::vector<BodyCase> kBodyCases = {
    {.name = "two files",
     .body = "--Bnd7\r\n" + kFileHeaders +
             "hello\r\n"
             "--Bnd7\r\n"
             "Content-Disposition: form-data; name=\"file\"; filename=\"b.bin\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n"
             "\x00\x01\xff\r\n"
             "--Bnd7--\r\n"s,
     .events = {kFileBegin, "data:hello", "end",
                "begin form-data name[file] filename[b.bin] type[application/octet-stream]",
                "data:\x00\x01\xff"s, "end", "body end"}},
    {.name = "a field then a file",
     .body = "--Bnd7\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi there\r\n"
             "--Bnd7\r\n" +
             kFileHeaders + "x\r\n--Bnd7--",
     .events = {"begin form-data name[note]", "data:hi there", "end", kFileBegin, "data:x", "end",
                "body end"}},
    {.name = "file names as browsers and curl send them",
     .body = "--Bnd7\r\nContent-Disposition: form-data; name=\"file\"; "
             "filename=\"say %22hi%22%0D%0A.txt\"\r\n\r\n1\r\n"
             "--Bnd7\r\nContent-Disposition: form-data; name=\"file\"; "
             "filename=\"q\\\"uote\\\\d.txt\"\r\n\r\n2\r\n"
             "--Bnd7\r\nContent-Disposition: form-data; name=file; filename=bare.txt\r\n\r\n3\r\n"
             "--Bnd7\r\nContent-Disposition: form-data; name=\"file\"; "
             "filename=\"r\xc3\xa9sum\xc3\xa9 2024 (final).pdf\"\r\n\r\n4\r\n"
             "--Bnd7--\r\n",
     .events = {"begin form-data name[file] filename[say %22hi%22%0D%0A.txt]", "data:1", "end",
                "begin form-data name[file] filename[q\"uote\\d.txt]", "data:2", "end",
                "begin form-data name[file] filename[bare.txt]", "data:3", "end",
                "begin form-data name[file] filename[r\xc3\xa9sum\xc3\xa9 2024 (final).pdf]",
                "data:4", "end", "body end"}},
    {.name = "part without a file name",
     .body = "--Bnd7\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc\r\n--Bnd7--",
     .events = {"begin form-data name[file]", "data:abc", "end", "body end"}},
    {.name = "empty part",
     .body = "--Bnd7\r\n" + kFileHeaders + "\r\n--Bnd7--",
     .events = {kFileBegin, "end", "body end"}},
    {.name = "part without headers",
     .body = "--Bnd7\r\n\r\nraw\r\n--Bnd7--",
     .events = {"begin", "data:raw", "end", "body end"}},
    {.name = "header names in any case, other headers ignored",
     .body =
         "--Bnd7\r\ncontent-disposition: form-data; name=\"file\"\r\nCONTENT-TYPE:image/png \r\n"
         "X-Other: ignored\r\n\r\npng\r\n--Bnd7--",
     .events = {"begin form-data name[file] type[image/png]", "data:png", "end", "body end"}},
    {.name = "preamble and epilogue are ignored",
     .body = "preamble that says --Bnd7 mid-line\r\n--Bnd7\r\n" + kFileHeaders +
             "x\r\n--Bnd7--\r\nepilogue\r\n--Bnd7\r\nnot: a part\r\n\r\n",
     .events = {kFileBegin, "data:x", "end", "body end"}},
    {.name = "closing boundary only", .body = "--Bnd7--", .events = {"body end"}},
    {.name = "transport padding after boundaries",
     .body = "--Bnd7 \t \r\n" + kFileHeaders + "x\r\n--Bnd7--  \r\n",
     .events = {kFileBegin, "data:x", "end", "body end"}},
    {.name = "boundary lookalikes inside data",
     .body = "--Bnd7\r\n" + kFileHeaders +
             "\r\n--Bnd\r\n-Bnd7\r\n--bnd7\n--Bnd7 x--Bnd7\r\r\n--\r\n\r\n--Bn\r\r\n--Bnd7--",
     .events = {kFileBegin,
                "data:\r\n--Bnd\r\n-Bnd7\r\n--bnd7\n--Bnd7 x--Bnd7\r\r\n--\r\n\r\n--Bn\r", "end",
                "body end"}},
    {.name = "data that ends in CR LF dashes",
     .body = "--Bnd7\r\n" + kFileHeaders + "\r\n--\r\n--Bnd7--",
     .events = {kFileBegin, "data:\r\n--", "end", "body end"}},
    {.name = "long boundary of a browser",
     .body = "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n" + kFileHeaders +
             "------WebKitFormBoundary7MA4YWxkTrZu0g\r\n"
             "------WebKitFormBoundary7MA4YWxkTrZu0gW--\r\n",
     .events = {kFileBegin, "data:------WebKitFormBoundary7MA4YWxkTrZu0g", "end", "body end"},
     .boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
    {.name = "boundary of one dash",
     .body = "---\r\n\r\na--\r\n---\r\n\r\nb-\r\n-----",
     .events = {"begin", "data:a--", "end", "begin", "data:b-", "end", "body end"},
     .boundary = "-"},
    {.name = "boundary followed by other characters",
     .body = "--Bnd7\r\n" + kFileHeaders + "x\r\n--Bnd7X\r\n--Bnd7--",
     .events = {kFileBegin, "data:x", "error: Invalid boundary line"}},
    {.name = "closing boundary with one dash",
     .body = "--Bnd7\r\n" + kFileHeaders + "x\r\n--Bnd7-\r\n",
     .events = {kFileBegin, "data:x", "error: Invalid boundary line"}},
    {.name = "bare LF line breaks",
     .body = "--Bnd7\nContent-Disposition: form-data; name=\"file\"\n\nx\n--Bnd7--\n",
     .events = {"error: Invalid boundary line"}},
    {.name = "body cut in part data",
     .body = "--Bnd7\r\n" + kFileHeaders + "hal",
     .events = {kFileBegin, "data:hal", "error: Body ended before the closing boundary"}},
    {.name = "body cut in a delimiter",
     .body = "--Bnd7\r\n" + kFileHeaders + "hal\r\n--Bn",
     .events = {kFileBegin, "data:hal", "error: Body ended before the closing boundary"}},
    {.name = "body cut after a boundary without its line end",
     .body = "--Bnd7\r\n" + kFileHeaders + "hal\r\n--Bnd7",
     .events = {kFileBegin, "data:hal", "error: Body ended before the closing boundary"}},
    {.name = "closing boundary missing",
     .body = "--Bnd7\r\n" + kFileHeaders + "hal\r\n--Bnd7\r\n",
     .events = {kFileBegin, "data:hal", "end", "error: Body ended before the closing boundary"}},
    {.name = "body cut in part headers",
     .body = "--Bnd7\r\nContent-Disposition: form-da",
     .events = {"error: Body ended before the closing boundary"}},
    {.name = "no boundary at all",
     .body = "just some text\r\n--Bnd",
     .events = {"error: Missing opening boundary"}},
    {.name = "empty body", .body = "", .events = {"error: Missing opening boundary"}},
    {.name = "header line without colon",
     .body = "--Bnd7\r\nContent-Disposition form-data\r\n\r\nx\r\n--Bnd7--",
     .events = {"error: Invalid part header line"}},
    {.name = "folded header line",
     .body = "--Bnd7\r\nContent-Disposition: form-data;\r\n name=\"file\"\r\n\r\nx\r\n--Bnd7--",
     .events = {"error: Invalid part header line"}},
    {.name = "bare LF inside the header block",
     .body = "--Bnd7\r\nContent-Type: text/plain\nX: y\r\n\r\nx\r\n--Bnd7--",
     .events = {"error: Invalid part header line"}},
    {.name = "control character in a header value",
     .body = "--Bnd7\r\nContent-Type: text/\x01plain\r\n\r\nx\r\n--Bnd7--",
     .events = {"error: Invalid part header line"}},
    {.name = "malformed Content-Disposition",
     .body = "--Bnd7\r\nContent-Disposition: form-data; filename=\"a.txt\r\n\r\nx\r\n--Bnd7--",
     .events = {"error: Invalid Content-Disposition header"}},
    {.name = "two Content-Disposition headers",
     .body = "--Bnd7\r\nContent-Disposition: form-data; name=\"a\"\r\n"
             "Content-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--Bnd7--",
     .events = {"error: Duplicate Content-Disposition header"}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BodyCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const BodyCase& c, std::ostream* os) {
  *os << c.name;
}

class MultipartBody : public testing::TestWithParam<BodyCase> {};

// The case brings its own boundary, so the same check also covers the long browser boundary and
// the one-dash boundary.
TEST_P(MultipartBody, GivesTheSameEventsHoweverTheBodyIsSplit) {
  const BodyCase& c = GetParam();
  expect_events_for_every_split(c.boundary, c.body, c.events);
}

// GoogleTest allows only letters, digits and underscores in these suffixes and requires them to be
// unique. "two files" becomes two_files, so two case names that differ only in punctuation or
// blanks would collide.
INSTANTIATE_TEST_SUITE_P(Bodies, MultipartBody, testing::ValuesIn(kBodyCases),
                         [](const testing::TestParamInfo<BodyCase>& test_case) {
                           std::string name;
                           // The cast to unsigned char below is needed because isalnum is
                           // undefined for negative values, which a plain char can hold.
                           for (char c : test_case.param.name)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// A header block of `size` bytes: one filler header, then the empty line.
std::string header_block_of_size(std::size_t size) {
  // The filler is what remains after the 8 bytes of this prefix and the 4 bytes of the two line
  // ends: a size of 100 gives 88 letters. A size below 12 would wrap around in the unsigned
  // subtraction.
  const std::string head = "X-Fill: ";
  return head + std::string(size - head.size() - 4, 'f') + "\r\n\r\n";
}

// The limit is inclusive and counts the whole block, with the header's line end and the closing
// empty line. The filler header is not one the parser reports, so the part renders as a bare
// "begin".
TEST(MultipartParser, AcceptsAHeaderBlockUpToTheLimit) {
  const std::string body =
      "--Bnd7\r\n" + header_block_of_size(MultipartParser::kMaxHeaderBlock) + "x\r\n--Bnd7--";
  const std::vector<std::string> expected = {"begin", "data:x", "end", "body end"};
  EXPECT_EQ(fed_whole(kBoundary, body), expected);
  EXPECT_EQ(fed_bytewise(kBoundary, body), expected);
}

// One byte more is refused before the part is announced, so the error is the only event, both fed
// whole and byte by byte.
TEST(MultipartParser, RefusesAHeaderBlockOverTheLimit) {
  const std::string body =
      "--Bnd7\r\n" + header_block_of_size(MultipartParser::kMaxHeaderBlock + 1) + "x\r\n--Bnd7--";
  const std::vector<std::string> expected = {"error: Part header block too large"};
  EXPECT_EQ(fed_whole(kBoundary, body), expected);
  EXPECT_EQ(fed_bytewise(kBoundary, body), expected);
}

TEST(MultipartParser, HandsOutDataWithoutCopying) {
  const std::string data(1 << 20, 'd');
  const std::string body = "--Bnd7\r\n" + kFileHeaders + data + "\r\n--Bnd7--";
  MultipartParser parser(kBoundary);
  // A valid parser starts without input and asks for it first; the body is fed in answer to that
  // request.
  ASSERT_EQ(parser.next(), MultipartEvent::need_input);
  parser.feed(body);
  ASSERT_EQ(parser.next(), MultipartEvent::part_begin);
  ASSERT_EQ(parser.next(), MultipartEvent::part_data);
  // Compares addresses, not contents: the data view must point into body itself. The fed buffer
  // therefore has to outlive every use of data(). The search lands on the payload because the
  // headers contain no run of that many d characters.
  EXPECT_EQ(parser.data().data(), body.data() + body.find(data));
  // With the whole body in one feed, the full 1 MiB comes as a single piece that stops before the
  // line break of the delimiter.
  EXPECT_EQ(parser.data().size(), data.size());
  EXPECT_EQ(parser.next(), MultipartEvent::part_end);
}

// The constructor takes a bad boundary without failing; the error shows at the first next(),
// before anything is fed. Covered are an empty boundary, one of 71 characters, one containing CR
// and one ending in a blank.
TEST(MultipartParser, RefusesAnInvalidBoundary) {
  for (const std::string& boundary : {""s, std::string(71, 'a'), "a\rb"s, "ends in blank "s}) {
    MultipartParser parser(boundary);
    EXPECT_EQ(parser.next(), MultipartEvent::error) << boundary;
    EXPECT_EQ(parser.error(), "Invalid boundary");
  }
}

TEST(MultipartBoundary, ExtractsTheBoundaryOfFormData) {
  // 70 characters are accepted; the row that appends one more b expects no boundary.
  const std::string longest(70, 'b');
  // The media type and parameter name match in any case and blanks around them are dropped, while
  // the value keeps its form. Quotes allow characters such as blanks and colons, but not a
  // trailing blank. A repeated boundary parameter makes the whole header invalid instead of
  // letting one of them win.
  const struct {
    std::string content_type;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"multipart/form-data; boundary=------------------------d74496d66958873e",
       "------------------------d74496d66958873e"},
      {"Multipart/Form-Data; BOUNDARY=abc", "abc"},
      {"  multipart/form-data ;  boundary=abc  ", "abc"},
      {"multipart/form-data; charset=utf-8; boundary=abc;", "abc"},
      {"multipart/form-data; boundary=\"a b:c?\"", "a b:c?"},
      {"multipart/form-data; boundary=" + longest, longest},
      {"multipart/form-data; boundary=" + longest + "b", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"abc \"", std::nullopt},
      {"multipart/form-data; boundary=a!b", std::nullopt},
      {"multipart/form-data; boundary=\"abc", std::nullopt},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
      {"multipart/form-data; boundary=abc extra", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"multipart/form-datax; boundary=abc", std::nullopt},
      {"text/plain; boundary=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both sides are optionals, so a row expecting nullopt fails if any boundary is returned, even
    // an empty one.
    EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
  }
}

TEST(ContentDispositionParsing, ReadsTypeNameAndFileName) {
  using CD = ContentDisposition;
  // A backslash escapes only a quote or another backslash, so C:\dir\a.txt keeps its separators
  // while a\"b\\c.txt is unescaped. Percent sequences stay as sent. An empty quoted file name is
  // present but empty, whereas filename* is ignored and leaves the field unset. One trailing
  // semicolon is accepted, an empty parameter between two semicolons is not.
  const struct {
    std::string value;
    std::optional<CD> expected;
  } cases[] = {
      {"form-data; name=\"file\"; filename=\"a.txt\"", CD{"form-data", "file", "a.txt"}},
      {"FORM-DATA; NAME=file; FileName=a.txt", CD{"form-data", "file", "a.txt"}},
      {"form-data; name = \"f\" ;filename=\"b\"", CD{"form-data", "f", "b"}},
      {"form-data; name=\"file\"; filename=\"a\\\"b\\\\c.txt\"",
       CD{"form-data", "file", "a\"b\\c.txt"}},
      {"form-data; filename=\"C:\\dir\\a.txt\"", CD{"form-data", std::nullopt, "C:\\dir\\a.txt"}},
      {"form-data; filename=\"a%22b%0D%0A.txt\"", CD{"form-data", std::nullopt, "a%22b%0D%0A.txt"}},
      {"form-data; filename=\"a;b=c.txt\"", CD{"form-data", std::nullopt, "a;b=c.txt"}},
      {"form-data; filename=\"r\xc3\xa9sum\xc3\xa9.pdf\"",
       CD{"form-data", std::nullopt, "r\xc3\xa9sum\xc3\xa9.pdf"}},
      {"form-data; name=\"file\"; filename=\"\"", CD{"form-data", "file", ""}},
      {"form-data; name=\"file\"; filename*=UTF-8''a%20b.txt",
       CD{"form-data", "file", std::nullopt}},
      {"form-data", CD{"form-data", std::nullopt, std::nullopt}},
      {"form-data; name=\"x\";", CD{"form-data", "x", std::nullopt}},
      {"", std::nullopt},
      {"; name=\"x\"", std::nullopt},
      {"form-data; name=\"x", std::nullopt},
      {"form-data; name", std::nullopt},
      {"form-data; name=", std::nullopt},
      {"form-data; name=\"a\"x", std::nullopt},
      {"form-data; name=a b", std::nullopt},
      {"form-data;; name=a", std::nullopt},
      {"form-data; name=\"a\"; NAME=\"b\"", std::nullopt},
      {"form-data; filename=\"a\"; filename=\"b\"", std::nullopt},
      {"form-data; filename=\"a\x01.txt\"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_content_disposition(c.value), c.expected) << c.value;
  }
}

}  // namespace
}  // namespace pontoon::http
