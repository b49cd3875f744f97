// The direct reader and writer of the data files, held against the document path (parse_strict,
// record_from_json, the ordered document of to_file_json and dump(2)) that defines their
// behaviour.

#include "data_codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "record_json.hpp"
#include "record_oracle.hpp"

namespace pontoon {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// ---------------------------------------------------------------------------------------------
// The document path.

template <class Record>
std::optional<Record> reference_read(std::string_view text) {
  // Only a RecordError counts as a refusal. Another exception escapes and fails the test, so an
  // unexpected error is not mistaken for rejected input.
  try {
    return record_from_json<Record>(parse_strict(text));
  } catch (const RecordError&) {
    return std::nullopt;
  }
}

// dump(2)'s text, or its exception's.
template <class Record>
std::string reference_text(const Record& record) {
  // Text and exception message share one return type, so a caller can compare either. A caller
  // that expects a failure has to check that it got a message, as the invalid UTF-8 test does.
  try {
    return to_file_json(record).dump(2);
  } catch (const Json::type_error& e) {
    return e.what();
  }
}

template <class Record>
std::string written_text(const Record& record) {
  try {
    return write_file_text(record);
  } catch (const Json::type_error& e) {
    return e.what();
  }
}

// ---------------------------------------------------------------------------------------------
// Writing.

// Every control character, then the rest of the escaping rules of dump.
const std::vector<std::string> kTrickyStrings = [] {
  // Starts at 0, so the string holds a NUL byte among its 32 characters. It is built as a
  // std::string because a plain literal would end at that NUL.
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls += c;
  return std::vector<std::string>{
      "",
      "plain text",
      controls,
      "quote \" backslash \\ slash / DEL \x7F",
      "line\nseparator \xE2\x80\xA8 paragraph \xE2\x80\xA9",
      "emoji \xF0\x9F\x98\x80 accent \xC3\xA9 CJK \xE4\xB8\xAD",
      "\\u0041 is not an escape here",
      std::string(300, '\x01') + std::string(300, 'a'),  // longer than any word-wise step
  };
}();

// One record of each kind that has a data file, so that the writing tests can share the same
// content.
struct Samples {
  Config config;
  ClientsData clients;
  SessionsData sessions;
  ActivityData activity;
};

// Every record kind with every field set, from the tricky strings.
Samples tricky_samples() {
  Samples s;
  // The two ports take the ends of the 16-bit range. The strings chosen are the control
  // characters, the line separators and the multi-byte text.
  s.config = Config{
      kTrickyStrings[2], kTrickyStrings[4], 65535, 0, true, kTrickyStrings[5], false, true, false};
  for (std::size_t i = 0; i < kTrickyStrings.size(); ++i) {
    const std::string& t = kTrickyStrings[i];
    // The neighbour in the list, wrapping from the last string to the first. Alternating t and u
    // gives adjacent fields different content, so a writer that swapped two of them would be
    // noticed.
    const std::string& u = kTrickyStrings[(i + 1) % kTrickyStrings.size()];
    s.clients.pending.push_back(Client{t, u, t, u, t});
    s.sessions.sessions.push_back(Session{u, t, u, t, u, t});
    // The first upload carries the largest size, 18446744073709551615, to check that no digit is
    // lost; the others carry their small index.
    s.activity.uploads.push_back(UploadRecord{t, i == 0 ? kU64Max : i, u, t});
    s.activity.downloads.push_back(DownloadRecord{u, i, t, u});
  }
  return s;
}

TEST(DataCodecWrite, MatchesDumpByteForByte) {
  const Samples s = tricky_samples();
  EXPECT_EQ(write_file_text(s.config), reference_text(s.config));
  EXPECT_EQ(write_file_text(s.clients), reference_text(s.clients));
  EXPECT_EQ(write_file_text(s.sessions), reference_text(s.sessions));
  EXPECT_EQ(write_file_text(s.activity), reference_text(s.activity));
  // Default records add the empty case: lists without elements have a layout of their own in
  // indented JSON, and it must match too.
  EXPECT_EQ(write_file_text(ActivityData{}), reference_text(ActivityData{}));
  EXPECT_EQ(write_file_text(Config{}), reference_text(Config{}));
}

// Compares complete records, including ids and times. That works because the writer puts out those
// keys, so the reader has nothing to fill in by itself. A refused text gives nullopt, which is
// unequal to the record.
TEST(DataCodecWrite, ReadsBackAsTheSameRecords) {
  const Samples s = tricky_samples();
  EXPECT_EQ(read_file_text<Config>(write_file_text(s.config)), s.config);
  EXPECT_EQ(read_file_text<ClientsData>(write_file_text(s.clients)), s.clients);
  EXPECT_EQ(read_file_text<SessionsData>(write_file_text(s.sessions)), s.sessions);
  EXPECT_EQ(read_file_text<ActivityData>(write_file_text(s.activity)), s.activity);
}

// Needs a record large enough for more than one piece, hence 5000 uploads. The tab in each device
// makes sure that escapes are spread over the whole text, borders between pieces included.
TEST(DataCodecWrite, LargeRecordsGoOutInPiecesInOrder) {
  ActivityData a;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    a.uploads.push_back(UploadRecord{"file " + std::to_string(i), i, "dev\t", "t"});
  }
  std::vector<std::string> pieces;
  ASSERT_TRUE(write_file_text(a, [&](std::string_view piece) {
    // Copies the view, so the test does not depend on the bytes staying in place after the
    // callback returns.
    pieces.emplace_back(piece);
    return true;
  }));
  EXPECT_GT(pieces.size(), 1u);
  std::string joined;
  for (const std::string& p : pieces) joined += p;
  EXPECT_EQ(joined, reference_text(a));

  int calls = 0;
  // A callback that returns false stops the writing, and the caller sees false as the overall
  // result.
  EXPECT_FALSE(write_file_text(a, [&](std::string_view) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);  // nothing more after the refused piece
}

// dump names the byte where strict decoding gives up, or the last byte of an unfinished
// sequence.
class InvalidUtf8 : public ::testing::TestWithParam<const char*> {};

TEST_P(InvalidUtf8, FailsLikeDumpBeforeAnyPiece) {
  SessionsData d;
  // The bad string is the third field and follows a valid two-byte character in the first one. The
  // message must therefore give the position within the offending string and not within the whole
  // text.
  d.sessions.push_back(Session{"\xC3\xA9 fine", "", GetParam(), "", "", ""});
  const std::string expected = reference_text(d);
  // Makes sure that the document path really failed. Otherwise expected would be ordinary JSON and
  // the comparison below would mean nothing.
  ASSERT_NE(expected.find("type_error.316"), std::string::npos);
  bool called = false;
  try {
    write_file_text(d, [&](std::string_view) {
      called = true;
      return true;
    });
    ADD_FAILURE() << "no exception";
  } catch (const Json::type_error& e) {
    EXPECT_EQ(e.what(), expected);
  }
  // The complete record has to be checked before output begins, so that a callback writing to a
  // file never receives the start of a text that cannot be finished.
  EXPECT_FALSE(called);
}

// The rows cover stray and impossible lead bytes, sequences cut off by the end or by another
// character, overlong forms such as C0 AF, the encoded surrogate ED A0 80 and F4 90 80 80, which
// lies above U+10FFFF. The two long rows put the fault behind 13 plain bytes, past a first step of
// eight. The rows get numbers as names, since such bytes cannot appear in a test name.
INSTANTIATE_TEST_SUITE_P(Table, InvalidUtf8,
                         ::testing::Values("\xFF", "\x80", "a\xC3", "a\xC3(", "\xC0\xAF",
                                           "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                           "\xF5\x80\x80\x80", "ok \xF0\x9F\x98", "\xE2\x82 x",
                                           "eight or more\xFF", "eight or more\xC3"));

// ---------------------------------------------------------------------------------------------
// Reading: acceptance and records equal to the document path's.

// Fields that a reader fills itself for a missing key differ between two readings; they are
// cleared before records are compared. The round trip above covers them when present.
void clear_generated(Config& c) {
  // The secret is the one Config field cleared, so defaults for the remaining fields still have to
  // agree between the two readers.
  c.server_secret.clear();
}
void clear_generated(ClientsData& d) {
  // Both lists hold the same type, and a missing id or time can be filled in for either.
  for (auto* list : {&d.pending, &d.connected}) {
    for (Client& c : *list) c.id = c.connected_at = "";
  }
}
void clear_generated(SessionsData& d) {
  for (Session& s : d.sessions) s.id = s.approved_at = s.last_active = "";
}
void clear_generated(ActivityData& d) {
  for (UploadRecord& u : d.uploads) u.at.clear();
  for (DownloadRecord& r : d.downloads) r.at.clear();
}

// Checks agreement only: two refusals count as equal, whether or not the text ought to be valid.
// That is why the caller also states a fixed verdict. The assertion returns from this function on
// a mismatch, so neither optional is dereferenced while empty.
template <class Record>
void expect_same_reading(std::string_view text) {
  std::optional<Record> fast = read_file_text<Record>(text);
  std::optional<Record> reference = reference_read<Record>(text);
  ASSERT_EQ(fast.has_value(), reference.has_value());
  if (!fast) return;
  clear_generated(*fast);
  clear_generated(*reference);
  EXPECT_EQ(*fast, *reference);
}

// Selects the record type at run time, since a row of a test table cannot carry a template
// argument.
enum class Kind { config, clients, sessions, activity };

struct ReadCase {
  const char* name;
  std::string text;
  Kind kind;   // the record whose verdict `valid` states
  bool valid;  // as the document path decides
};

// The test framework finds this overload through the namespace of ReadCase and prints the name in
// place of the raw content, which may hold control bytes or run to 100000 characters.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

template <class Record>
bool reads(std::string_view text) {
  return read_file_text<Record>(text).has_value();
}

// Turns the run-time kind into a template argument. The activity case leaves the switch and uses
// the final return, so the function ends with a value on each path.
bool reads_as(Kind kind, std::string_view text) {
  switch (kind) {
    case Kind::config:
      return reads<Config>(text);
    case Kind::clients:
      return reads<ClientsData>(text);
    case Kind::sessions:
      return reads<SessionsData>(text);
    case Kind::activity:
      break;
  }
  return reads<ActivityData>(text);
}

class DataCodecRead : public ::testing::TestWithParam<ReadCase> {};

// The fixed verdict comes first and catches the case where both readers are wrong in the same way.
// After that the same text is read as all four kinds. A port of 65536 is refused as Config, but
// for the other kinds port is just an unknown key, and there the document path decides.
TEST_P(DataCodecRead, AgreesWithTheDocumentPath) {
  const ReadCase& c = GetParam();
  EXPECT_EQ(reads_as(c.kind, c.text), c.valid);
  expect_same_reading<Config>(c.text);
  expect_same_reading<ClientsData>(c.text);
  expect_same_reading<SessionsData>(c.text);
  expect_same_reading<ActivityData>(c.text);
}

// Depth counts the brackets: nested(2) is "[[]]", two levels. The innermost array is empty, so no
// value adds to the count.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// An upload with `extra` as one more member.
std::string upload_with(const std::string& extra) {
  // The text in extra goes in unchanged and must be a full member with its key. With "size":2 the
  // record has size twice, which the duplicate rows rely on.
  return R"({"uploads":[{"filename":"f","size":1,"at":"t",)" + extra + "}]}";
}

// Inserts the value as raw JSON, so a row can pass text that is no valid number, or a string with
// its own quotes.
std::string with_port(const std::string& value) {
  return R"({"port":)" + value + "}";
}

// Uses downloads, where upload_with uses uploads, so number handling is tested on the other list.
// The time is left out and has to be filled in by the reader.
std::string with_size(const std::string& value) {
  return R"({"downloads":[{"filename":"f","size":)" + value + "}]}";
}

// The known key comes after the unknown one, so the reader must skip the value exactly and go on
// at the right place, not merely tolerate it.
std::string with_unknown(const std::string& value) {
  return R"({"x":)" + value + R"(,"uploads":[]})";
}

// The argument includes its own quotes, which lets a row leave a string open or break it. The
// filename comes last, so a string that fails to close swallows the rest of the text.
std::string with_filename(const std::string& json_string) {
  return R"({"uploads":[{"size":1,"at":"t","filename":)" + json_string + "}]}";
}

// Rows with a NUL give the length explicitly, since a literal would otherwise be cut at that byte;
// std::string("{}\0", 3) keeps all three bytes. A byte order mark is accepted only as the very
// first bytes: one blank before it makes the text invalid. White space is fine on both sides of
// the object, but other content after it is not. Most rows are syntax errors, so their verdict
// does not depend on the kind.
INSTANTIATE_TEST_SUITE_P(
    Structure, DataCodecRead,
    ::testing::Values(
        ReadCase{"empty_object", "{}", Kind::activity, true},
        ReadCase{"white_space_around", " \t\r\n{ \n} \r\n\t", Kind::sessions, true},
        ReadCase{"pretty_file", "{\n  \"sessions\": [\n    {\n      \"id\": \"a\"\n    }\n  ]\n}",
                 Kind::sessions, true},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF{}", Kind::clients, true},
        ReadCase{"byte_order_mark_after_space", " \xEF\xBB\xBF{}", Kind::clients, false},
        ReadCase{"empty_text", "", Kind::clients, false},
        ReadCase{"only_white_space", " \n", Kind::clients, false},
        ReadCase{"trailing_word", "{} x", Kind::activity, false},
        ReadCase{"two_objects", "{}{}", Kind::activity, false},
        ReadCase{"trailing_comma_after_value", "{},", Kind::activity, false},
        ReadCase{"nul_after_value", std::string("{}\0", 3), Kind::activity, false},
        ReadCase{"nul_inside", std::string("{\0}", 3), Kind::activity, false},
        ReadCase{"unclosed", "{", Kind::activity, false},
        ReadCase{"trailing_comma_in_object", R"({"uploads":[],})", Kind::activity, false},
        ReadCase{"trailing_comma_in_array", with_unknown("[1,]"), Kind::activity, false},
        ReadCase{"missing_colon", R"({"uploads" []})", Kind::activity, false},
        ReadCase{"missing_comma", R"({"x":1 "y":2})", Kind::activity, false},
        ReadCase{"unquoted_key", R"({uploads:[]})", Kind::activity, false},
        ReadCase{"single_quotes", R"({'uploads':[]})", Kind::activity, false},
        ReadCase{"comment", "{/* c */}", Kind::activity, false},
        ReadCase{"top_level_array", "[]", Kind::activity, false},
        ReadCase{"top_level_string", R"("x")", Kind::config, false},
        ReadCase{"top_level_number", "1", Kind::config, false},
        ReadCase{"top_level_null", "null", Kind::config, false},
        ReadCase{"literals", with_unknown("[true,false,null]"), Kind::activity, true},
        ReadCase{"literal_cut", with_unknown("nul"), Kind::activity, false},
        ReadCase{"literal_capital", with_unknown("True"), Kind::activity, false},
        ReadCase{"literal_run_on", with_unknown("truex"), Kind::activity, false},
        ReadCase{"unknown_values_of_every_kind",
                 with_unknown(R"({"a":[1,-2.5e-3,"s",{},[]],"b":{"c":null}})"), Kind::activity,
                 true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Duplicates, DataCodecRead,
    ::testing::Values(
        ReadCase{"known_key", R"({"uploads":[],"uploads":[]})", Kind::activity, false},
        ReadCase{"unknown_key", R"({"x":1,"x":1})", Kind::activity, false},
        ReadCase{"in_record", upload_with(R"("size":2)"), Kind::activity, false},
        ReadCase{"unknown_in_record", upload_with(R"("y":1,"y":2)"), Kind::activity, false},
        ReadCase{"deep_in_unknown", with_unknown(R"({"a":{"b":1,"b":2}})"), Kind::activity, false},
        ReadCase{"in_array_in_unknown", with_unknown(R"([{"k":1},{"k":1,"k":1}])"), Kind::activity,
                 false},
        ReadCase{"same_key_other_objects", with_unknown(R"([{"k":1},{"k":1}])"), Kind::activity,
                 true},
        ReadCase{"spelt_with_an_escape", R"({"x":1,"\u0078":2})", Kind::activity, false},
        ReadCase{"known_key_with_an_escape", R"({"p\u006frt":9000})", Kind::config, true},
        ReadCase{"known_key_twice_once_escaped", R"({"port":1,"p\u006frt":2})", Kind::config,
                 false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The limit is 128 levels, wherever they occur. Under an unknown key the outer object adds one, so
// nested(127) just fits and nested(128) does not. Inside an upload three levels are already open,
// so 3 + 125 = 128 fits and 126 is one too many. The last row has 100000 open brackets, a depth at
// which recursion without a limit could exhaust the stack.
INSTANTIATE_TEST_SUITE_P(
    Nesting, DataCodecRead,
    ::testing::Values(
        // The outer object counts as one level.
        ReadCase{"128_levels", with_unknown(nested(127)), Kind::activity, true},
        ReadCase{"129_levels", with_unknown(nested(128)), Kind::activity, false},
        ReadCase{"128_levels_of_objects",
                 [] {
                   std::string objects;
                   for (int i = 0; i < 127; ++i) objects += R"({"a":)";
                   return objects + "1" + std::string(127, '}');
                 }(),
                 Kind::clients, true},
        // Object, list and record are three levels.
        ReadCase{"128_levels_in_a_record", upload_with(R"("x":)" + nested(125)), Kind::activity,
                 true},
        ReadCase{"129_levels_in_a_record", upload_with(R"("x":)" + nested(126)), Kind::activity,
                 false},
        ReadCase{"unclosed_deep", std::string(100000, '['), Kind::activity, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Ports and sizes need integer notation: 1.0 and 1e2 are refused although their values are whole,
// while -0 is accepted. Numbers under unknown keys are checked as well. There 1e400 is refused
// because it exceeds a double, while 1e-400 is accepted. An integer too long for 64 bits is judged
// as a double: 300 nines fit below the maximum of about 1.8e308, 400 do not. For size the limit is
// exact, so 18446744073709551616, one above the largest 64-bit value, fails.
INSTANTIATE_TEST_SUITE_P(
    Numbers, DataCodecRead,
    ::testing::Values(
        ReadCase{"port_65535", with_port("65535"), Kind::config, true},
        ReadCase{"port_65536", with_port("65536"), Kind::config, false},
        ReadCase{"port_minus_zero", with_port("-0"), Kind::config, true},
        ReadCase{"port_minus_one", with_port("-1"), Kind::config, false},
        ReadCase{"port_one_point_zero", with_port("1.0"), Kind::config, false},
        ReadCase{"port_exponent", with_port("1e2"), Kind::config, false},
        ReadCase{"port_minus_zero_point_zero", with_port("-0.0"), Kind::config, false},
        ReadCase{"size_65536", with_size("65536"), Kind::activity, true},
        ReadCase{"size_u64_max", with_size("18446744073709551615"), Kind::activity, true},
        ReadCase{"size_above_u64", with_size("18446744073709551616"), Kind::activity, false},
        ReadCase{"size_far_above_u64", with_size(std::string(400, '9')), Kind::activity, false},
        ReadCase{"size_minus_zero", with_size("-0"), Kind::activity, true},
        ReadCase{"size_minus_one", with_size("-1"), Kind::activity, false},
        ReadCase{"size_leading_zero", with_size("01"), Kind::activity, false},
        ReadCase{"size_plus", with_size("+1"), Kind::activity, false},
        ReadCase{"bare_minus", with_unknown("-"), Kind::activity, false},
        ReadCase{"no_fraction_digits", with_unknown("1."), Kind::activity, false},
        ReadCase{"no_integer_digits", with_unknown(".5"), Kind::activity, false},
        ReadCase{"no_exponent_digits", with_unknown("1e+"), Kind::activity, false},
        ReadCase{"exponent_forms", with_unknown("[1E5,1e-5,1.5E+3,-0.0]"), Kind::activity, true},
        ReadCase{"double_overflow", with_unknown("1e400"), Kind::activity, false},
        ReadCase{"negative_double_overflow", with_unknown("-1e400"), Kind::activity, false},
        ReadCase{"double_underflow", with_unknown("1e-400"), Kind::activity, true},
        ReadCase{"integer_as_finite_double", with_unknown(std::string(300, '9')), Kind::activity,
                 true},
        ReadCase{"integer_overflowing_double", with_unknown(std::string(400, '9')), Kind::activity,
                 false},
        ReadCase{"below_i64", with_unknown("-9223372036854775809"), Kind::activity, true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Raw literals hand the backslashes to the reader unchanged. A high surrogate must be followed at
// once by an escaped low one: d83d and de00 give 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600. In
// escape_at_end the backslash takes the closing quote, so the string runs to the end of the text.
// Control characters must be escaped, but DEL may stand as it is. The last row has 100 plain
// characters on each side of an escape, so copying has to stop and resume in mid-string.
INSTANTIATE_TEST_SUITE_P(
    Strings, DataCodecRead,
    ::testing::Values(
        ReadCase{"simple_escapes", with_filename(R"("\"\\\/\b\f\n\r\t")"), Kind::activity, true},
        ReadCase{"unicode_escapes", with_filename(R"("\u00e9\u00E9\u4e2d\u0000\u001f")"),
                 Kind::activity, true},
        ReadCase{"surrogate_pair", with_filename(R"("\ud83d\ude00\uD83D\uDE00")"), Kind::activity,
                 true},
        ReadCase{"lone_high_surrogate", with_filename(R"("\ud83d")"), Kind::activity, false},
        ReadCase{"high_then_text", with_filename(R"("\ud83dx")"), Kind::activity, false},
        ReadCase{"high_then_other_escape", with_filename(R"("\ud83d\n")"), Kind::activity, false},
        ReadCase{"high_then_high", with_filename(R"("\ud83d\ud83d")"), Kind::activity, false},
        ReadCase{"high_then_bmp", with_filename(R"("\ud83d\u0041")"), Kind::activity, false},
        ReadCase{"lone_low_surrogate", with_filename(R"("\ude00")"), Kind::activity, false},
        ReadCase{"unknown_escape", with_filename(R"("\x41")"), Kind::activity, false},
        ReadCase{"short_unicode_escape", with_filename(R"("\u12")"), Kind::activity, false},
        ReadCase{"bad_hex_digit", with_filename(R"("\u12G4")"), Kind::activity, false},
        ReadCase{"escape_at_end", with_filename(R"("\)"), Kind::activity, false},
        ReadCase{"raw_tab", with_filename("\"a\tb\""), Kind::activity, false},
        ReadCase{"raw_nul", with_filename(std::string("\"a\0b\"", 5)), Kind::activity, false},
        ReadCase{"raw_del_and_non_ascii",
                 with_filename("\"\x7F \xE2\x80\xA8 \xF0\x9F\x98\x80 \xC3\xA9\""), Kind::activity,
                 true},
        ReadCase{"unterminated", R"({"uploads":[{"filename":"abc)", Kind::activity, false},
        ReadCase{"long_plain_and_escaped",
                 with_filename('"' + std::string(100, 'a') + R"(\n)" + std::string(100, 'b') + '"'),
                 Kind::activity, true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A missing key and a wrong type are treated differently. A client with only its device is
// accepted, but null for a string or a list is refused, so null does not count as absent. A record
// without filename or size is refused, because these two have no default. In the last row
// to_device is not an upload's key, so its number is skipped like the value of another unknown
// key.
INSTANTIATE_TEST_SUITE_P(
    Shapes, DataCodecRead,
    ::testing::Values(
        ReadCase{"all_config_fields",
                 R"({"upload_dir":"/u","shared_dir":"/s","port":1,"internal_port":2,
                     "sharing_enabled":true,"server_secret":"k","auto_start":false,
                     "notify_on_upload":false,"notify_on_download":true})",
                 Kind::config, true},
        ReadCase{"bool_as_number", R"({"auto_start":1})", Kind::config, false},
        ReadCase{"string_as_null", R"({"upload_dir":null})", Kind::config, false},
        ReadCase{"list_as_object", R"({"pending":{}})", Kind::clients, false},
        ReadCase{"list_as_null", R"({"sessions":null})", Kind::sessions, false},
        ReadCase{"element_not_an_object", R"({"connected":[[]]})", Kind::clients, false},
        ReadCase{"client_defaults", R"({"connected":[{"device":"d"}]})", Kind::clients, true},
        ReadCase{"size_as_string", with_size(R"("1")"), Kind::activity, false},
        ReadCase{"missing_size", R"({"uploads":[{"filename":"f"}]})", Kind::activity, false},
        ReadCase{"missing_filename", R"({"downloads":[{"size":1}]})", Kind::activity, false},
        ReadCase{"device_key_of_the_other_kind",
                 R"({"uploads":[{"filename":"f","size":1,"to_device":5}]})", Kind::activity, true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace pontoon
