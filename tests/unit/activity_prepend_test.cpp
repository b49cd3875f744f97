// activity.json streamed through with new records at the front of its lists, held against the
// document path (parse_strict, activity_from_json, to_file_json and dump(2)) on a table of
// texts and on generated ones, each read in pieces of several sizes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "data_codec.hpp"
#include "json_store.hpp"
#include "record_json.hpp"
#include "record_oracle.hpp"
#include "streamed_activity.hpp"
#include "text/utf8.hpp"

namespace pontoon {
namespace {

namespace fs = std::filesystem;

// One record for each list, with a raw non-ASCII letter, a quote that has to be escaped and a size
// of 0, so that the inserted records test the writing too.
ActivityData new_records() {
  ActivityData front;
  front.uploads.push_back({"neu é.txt", 7, "Phone", "2026-01-02T03:04:05.000006"});
  front.downloads.push_back({"got.bin", 0, "Tab\"let", "2026-01-02T03:04:05.000007"});
  return front;
}

// What an update that inserts `front` writes, by the document path; nothing when the text
// reads as the default record.
std::optional<std::string> expected_text(std::string_view text, const ActivityData& front) {
  // Checked over the whole text first, so that a bad byte anywhere, even after the closing brace,
  // means that the stream must decline.
  if (!text::is_valid_utf8(text)) return std::nullopt;
  ActivityData data;
  try {
    // Either step may throw RecordError: the text may not parse, or its values may not fit the
    // record. Other exceptions are not expected and fail the test.
    data = record_from_json<ActivityData>(parse_strict(text));
  } catch (const RecordError&) {
    return std::nullopt;
  }
  // Inserting the whole range keeps the order within `front`; pushing its records to the front one
  // by one would reverse it.
  data.uploads.insert(data.uploads.begin(), front.uploads.begin(), front.uploads.end());
  data.downloads.insert(data.downloads.begin(), front.downloads.begin(), front.downloads.end());
  return to_file_json(data).dump(2);
}

// Texts with the `at` values that the readers made up for missing keys (today's time) blanked,
// since the two paths make them at different moments.
std::optional<std::string> without_made_up_times(std::optional<std::string> text) {
  if (!text) return text;
  // The first ten characters of the timestamp are the date, and a time such as 14:05:09.004210 has
  // the 15 that follow the T. A fixed time of another day, such as those in kUpload and kDownload,
  // stays and is still compared.
  const std::regex made_up("\"at\": \"" + now_timestamp().substr(0, 10) + "T[0-9:.]{15}\"");
  return std::regex_replace(*text, made_up, "\"at\": \"now\"");
}

// Pieces of one byte split every escape and every multi-byte character across reads. The last size
// is larger than any text here, so that the reader's own buffer capacity sets the length of a
// read.
constexpr std::size_t kPieces[] = {1, 3, 4096, std::size_t(1) << 30};

// Streams `text` in every piece size: it must give the document path's text, or decline
// where that reads the default (or, when `may_decline`, where the lists are out of order).
void check_text(std::string_view text, bool may_decline = false) {
  const ActivityData front = new_records();
  const std::optional<std::string> expected = without_made_up_times(expected_text(text, front));
  for (const std::size_t piece : kPieces) {
    const std::optional<std::string> streamed =
        without_made_up_times(streamed_activity(text, piece, front));
    // No expected text means that the stream must decline at every piece size, however much it has
    // already written.
    if (!expected) {
      EXPECT_FALSE(streamed) << "pieces of " << piece;
    } else if (streamed || !may_decline) {
      // Reached also when the stream declined without leave to, which then fails as nothing
      // against a text. With `may_decline`, declining passes, but a text that does come out must
      // still be the right one.
      EXPECT_EQ(streamed, expected) << "pieces of " << piece;
    }
  }
}

// Written on one line, unlike the output of dump(2), so that texts built from it take the reader
// away from the written form.
const std::string kUpload =
    R"({"filename": "a.txt", "size": 12, "from_device": "Phone", "at": "2025-05-05T10:00:00.000001"})";
const std::string kDownload =
    R"({"filename": "b", "size": 0, "to_device": "PC", "at": "2025-05-05T10:00:00.000002"})";

struct TextCase {
  // Becomes the test's name, so it must be unique within its suite and hold only letters, digits
  // and underscores. The two suites may share one, as they do with size_fraction.
  const char* name;
  std::string text;
  bool may_decline = false;
};

class PrependActivityText : public ::testing::TestWithParam<TextCase> {};

TEST_P(PrependActivityText, MatchesTheDocumentPath) {
  check_text(GetParam().text, GetParam().may_decline);
}

// `count` equal uploads and a single download. An upload is 93 characters and a comma, so 20000 of
// them make about 1.88 million, and a cut at 1500000 falls inside an upload.
std::string many_records(std::size_t count) {
  std::string text = R"({"uploads": [)";
  for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + kUpload;
  return text + R"(], "downloads": [)" + kDownload + "]}";
}

// A log in the written form whose second upload's file name is written as `name` (the JSON
// text between the quotes) and its size as `size`.
std::string written_log(std::string_view name, std::string_view size = "5") {
  // NAME and 99 are placeholders, replaced after the dump so that the given text goes in as it is,
  // escapes and bad bytes included. The first 99 found is taken to be the size, so `name`, which
  // stands before it, must not contain one.
  const ActivityData data{{{"a", 1, "d", "t"}, {"NAME", 99, "d", "t"}, {"c", 3, "d", "t"}},
                          {{"x", 0, "e", "u"}}};
  std::string text = to_file_json(data).dump(2);
  text.replace(text.find("NAME"), 4, name);
  text.replace(text.find("99"), 2, size);
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    WrittenForm, PrependActivityText,
    ::testing::Values(TextCase{"plain", written_log("b")},
                      TextCase{"written_escapes",
                               written_log(R"(\\\"\b\f\n\r\t\u0000\u001f\u007f)")},
                      TextCase{"raw_non_ascii", written_log("é日😀\x7f")},
                      TextCase{"escaped_slash", written_log(R"(a\/b)")},
                      TextCase{"escaped_letter", written_log(R"(\u00e9)")},
                      TextCase{"upper_case_hex", written_log(R"(\u001F)")},
                      TextCase{"long_form_of_a_short_escape", written_log(R"(\u0008\u000a)")},
                      TextCase{"surrogate_pair", written_log(R"(\ud83d\ude00)")},
                      TextCase{"largest_size", written_log("b", "18446744073709551615")},
                      TextCase{"size_too_large", written_log("b", "18446744073709551616")},
                      TextCase{"size_minus_zero", written_log("b", "-0")},
                      TextCase{"size_leading_zero", written_log("b", "05")},
                      TextCase{"size_zero", written_log("b", "0")},
                      TextCase{"size_fraction", written_log("b", "5.0")},
                      TextCase{"raw_control_character", written_log("a\x01")},
                      TextCase{"raw_line_break", written_log("a\n")},
                      TextCase{"bad_escape", written_log(R"(\x)")},
                      TextCase{"cut_escape", written_log(R"(\u00)")},
                      TextCase{"not_utf8", written_log("\xe0\x80\x80")},
                      TextCase{"extra_space", written_log(R"(b",  "x": "y)")},
                      TextCase{"unknown_member", written_log("b\",\n      \"x\": \"y")}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The deep cases come in pairs on either side of 128 levels, counting what encloses the brackets:
// 1 object and 127 arrays make 128, and 128 arrays make 129; inside a record, 3 levels and 125 or
// 126 arrays do the same. Raw literals know no `\x` escapes, so bad bytes stand in ordinary
// literals between them. The two cases that may decline have downloads with no uploads before
// them, where the new upload would have to go in ahead of a list already met.
INSTANTIATE_TEST_SUITE_P(
    Table, PrependActivityText,
    ::testing::Values(
        TextCase{"canonical", to_file_json(ActivityData{{{"x", 1, "d", "t"}, {"y", 2, "e", "u"}},
                                                        {{"z", 3, "f", "v"}}})
                                  .dump(2)},
        TextCase{"empty_lists", R"({"uploads": [], "downloads": []})"},
        TextCase{"empty_object", "{}"},
        TextCase{"uploads_only", R"({"uploads": [)" + kUpload + "]}"},
        TextCase{"downloads_only", R"({"downloads": [)" + kDownload + "]}", true},
        TextCase{"downloads_first",
                 R"({"downloads": [)" + kDownload + R"(], "uploads": [)" + kUpload + "]}", true},
        TextCase{"unknown_members",
                 R"({"x": {"a": [1, 2.5e3, null, true, {"b": "c"}]}, "uploads": [)" + kUpload +
                     R"(], "y": "z", "downloads": [], "w": -0.0})"},
        TextCase{"unknown_keys_in_records",
                 R"({"uploads": [{"filename": "a", "size": 1, "extra": [{}], "at": "t"}]})"},
        TextCase{"escapes",
                 R"({"uploads": [{"filename": "\u00e9\/\"\\\b\f\n\r\t\u0001\ud83d\ude00",)"
                 R"( "size": -0, "from_device": "\u007f", "at": "t"}]})"},
        TextCase{"escaped_key", R"({"upl\u006fads": [)" + kUpload + "]}"},
        TextCase{"byte_order_mark_and_white_space", "\xEF\xBB\xBF \r\n\t{}\n\n  "},
        TextCase{"large_size", R"({"uploads": [{"filename": "a", "size": 18446744073709551615}]})"},
        TextCase{"record_larger_than_the_window", R"({"uploads": [{"filename": ")" +
                                                      std::string(300000, 'n') +
                                                      R"(", "size": 1, "at": "t"}]})"},
        TextCase{"many_records", many_records(20000)},
        // Each of these reads as the default record.
        TextCase{"empty", ""}, TextCase{"blank", " \n "}, TextCase{"only_a_mark", "\xEF\xBB\xBF"},
        TextCase{"repeated_uploads", R"({"uploads": [], "uploads": []})"},
        TextCase{"repeated_unknown", R"({"a": 1, "uploads": [], "a": 2})"},
        TextCase{"repeated_in_record",
                 R"({"uploads": [{"filename": "a", "filename": "b", "size": 1}]})"},
        TextCase{"repeated_deep", R"({"x": {"a": {"b": 1, "b": 2}}})"},
        TextCase{"missing_size", R"({"uploads": [{"filename": "a"}]})"},
        TextCase{"size_fraction", R"({"uploads": [{"filename": "a", "size": 1.0}]})"},
        TextCase{"size_negative", R"({"uploads": [{"filename": "a", "size": -1}]})"},
        TextCase{"size_too_large",
                 R"({"uploads": [{"filename": "a", "size": 18446744073709551616}]})"},
        TextCase{"uploads_not_a_list", R"({"uploads": {}})"},
        TextCase{"cut_halfway", many_records(20000).substr(0, 1500000)},
        TextCase{"two_values", "{}{}"}, TextCase{"trailing_comma", R"({"uploads": [],})"},
        TextCase{"garbage_at_the_end", many_records(3) + "x"},
        TextCase{"not_utf8_in_a_string", R"({"uploads": [{"filename": "a)"
                                         "\xff"
                                         R"(", "size": 1}]})"},
        TextCase{"not_utf8_in_an_unknown_value", R"({"x": ")"
                                                 "\xc3\x28"
                                                 R"("})"},
        TextCase{"not_utf8_after_the_value", "{}\n\xed\xa0\x80"},
        TextCase{"utf8_cut_at_the_end", "{} \xe2\x82"},
        TextCase{"not_utf8_far_into_the_file", many_records(20000) + " \xc0\xaf"},
        TextCase{"too_deep", R"({"x": )" + std::string(128, '[') + std::string(128, ']') + "}"},
        TextCase{"deep_enough", R"({"x": )" + std::string(127, '[') + std::string(127, ']') + "}"},
        TextCase{"deep_in_a_record", R"({"uploads": [{"filename": "a", "size": 1, "x": )" +
                                         std::string(125, '[') + std::string(125, ']') + "}]}"},
        TextCase{"too_deep_in_a_record", R"({"uploads": [{"filename": "a", "size": 1, "x": )" +
                                             std::string(126, '[') + std::string(126, ']') + "}]}"},
        TextCase{"control_character_in_a_string", "{\"x\": \"a\x01\"}"},
        TextCase{"lone_surrogate", R"({"x": "\udc00"})"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Generated logs, each also cut at a random point and with a random byte changed.
TEST(PrependActivityText, MatchesTheDocumentPathOnGeneratedLogs) {
  // A fixed seed repeats the same logs on every run, so that a failure can be reproduced.
  std::mt19937 random(20261222);
  const std::string alphabet[] = {"a",   "Z",       "0", " ",  "\\\"", "\\\\",
                                  "\\n", "\\u00e9", "é", "日", "😀",    "\\ud83d\\ude00",
                                  "{",   "]",       ",", ":"};
  auto text_value = [&] {
    std::string s;
    for (int n = random() % 12; n > 0; --n) s += alphabet[random() % std::size(alphabet)];
    return "\"" + s + "\"";
  };
  for (int round = 0; round < 60; ++round) {
    std::string text = "{";
    bool first = true;
    for (const char* list : {"uploads", "downloads"}) {
      // The space before the colon and the missing one after it are valid JSON but not what
      // dump(2) writes.
      text += std::string(first ? "" : ",") + "\n \"" + list + "\" : [";
      first = false;
      for (int n = random() % 40; n > 0; --n) {
        text += "{\"filename\":" + text_value() + ",\"size\":" + std::to_string(random());
        // About half of the records have no `at`, so the readers make up a time, which check_text
        // blanks. No record here names a device.
        if (random() % 2) text += ",\"at\":" + text_value();
        if (random() % 4 == 0) text += ",\"other\":[" + text_value() + "]";
        // `n` counts down, so the last record has n = 1 and gets no comma.
        text += std::string("}") + (n > 1 ? "," : "");
      }
      text += "]";
    }
    text += "}";
    SCOPED_TRACE(text);
    check_text(text);
    // The remainder is smaller than the length, so at least the closing brace is lost and the cut
    // text is no whole document; it may also be empty.
    check_text(text.substr(0, random() % text.size()));
    std::string changed = text;
    // The new byte may break the syntax, spoil the UTF-8 or leave a valid text; the document path
    // decides which answer is right.
    changed[random() % changed.size()] = static_cast<char>(random());
    check_text(changed);
  }
}

// Generated logs in the written form, long enough to span several reads, each also cut at a
// random point and with a random byte changed.
TEST(PrependActivityText, MatchesTheDocumentPathOnGeneratedWrittenLogs) {
  std::mt19937 random(12221226);
  // Plain characters this time, since dump(2) does the escaping: the quote, backslash, line break
  // and control character each come out as an escape.
  const std::string alphabet[] = {"a", "Z", "0", " ", "\"", "\\", "\n", "\x01", "é", "😀"};
  auto text_value = [&] {
    std::string s;
    for (int n = random() % 30; n > 0; --n) s += alphabet[random() % std::size(alphabet)];
    return s;
  };
  for (int round = 0; round < 8; ++round) {
    ActivityData data;
    // Up to 8999 uploads, with a download beside about one in three; a log may also be empty.
    for (int n = random() % 9000; n > 0; --n) {
      data.uploads.push_back({text_value(), random(), text_value(), text_value()});
      if (random() % 3 == 0) data.downloads.push_back({text_value(), random(), text_value(), ""});
    }
    const std::string text = to_file_json(data).dump(2);
    check_text(text);
    check_text(text.substr(0, random() % text.size()));
    std::string changed = text;
    changed[random() % changed.size()] = static_cast<char>(random());
    check_text(changed);
  }
}

TEST(PrependActivityText, AStringThatIsNotUtf8IsRefusedBeforeAnyOutput) {
  ActivityData front;
  front.uploads.push_back({"bad\xff", 1, "d", "t"});
  // Zero bytes mean the end of the text, whereas an empty optional means that reading failed.
  const TextSource source = [](char*, std::size_t) { return std::optional<std::size_t>(0); };
  bool called = false;
  EXPECT_THROW(prepend_activity_text(front, source,
                                     [&](std::string_view) {
                                       called = true;
                                       return true;
                                     }),
               Json::type_error);
  // The new records have to be checked before the first piece goes out, since a sink cannot take
  // back what it has received.
  EXPECT_FALSE(called);
}

TEST(PrependActivityText, AReadErrorDeclines) {
  const TextSource source = [](char*, std::size_t) { return std::optional<std::size_t>(); };
  EXPECT_FALSE(prepend_activity_text(new_records(), source, [](std::string_view) { return true; }));
}

// ---------------------------------------------------------------------------------------------
// The file operation: every case ends as an update would have left the file.

class PrependJson : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "pontoon-prepend-XXXXXX").string();
    // mkdtemp replaces the X's in `pattern` itself, which afterwards holds the real name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file() const { return dir_ / "activity.json"; }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next step reads it.
  void write(std::string_view text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::string read() const {
    std::stringstream ss;
    ss << std::ifstream(file(), std::ios::binary).rdbuf();
    return ss.str();
  }
  // The reference for the file tests: load, insert, and turn into text, which is returned and not
  // stored here.
  std::string update_result() const {
    const ActivityData front = new_records();
    ActivityData data = load_json<ActivityData>(file());
    data.uploads.insert(data.uploads.begin(), front.uploads.begin(), front.uploads.end());
    data.downloads.insert(data.downloads.begin(), front.downloads.begin(), front.downloads.end());
    return write_file_text(data);
  }

  fs::path dir_;
};

struct FileCase {
  const char* name;
  std::optional<std::string> text;  // nothing: no file
  bool reported;                    // a "Failed to parse" line
};

// A derived class adds the parameter, so that tests without one can still use PrependJson.
class PrependJsonCases : public PrependJson, public ::testing::WithParamInterface<FileCase> {};

TEST_P(PrependJsonCases, LeavesTheFileAsAnUpdateWould) {
  const FileCase& c = GetParam();
  if (c.text) write(*c.text);
  ::testing::internal::CaptureStderr();
  // Has to come before prepend_json, or the new records would be counted twice. What loading
  // prints is caught and dropped, so that `message` holds only the output of prepend_json.
  const std::string expected = update_result();
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  // The result is true on failure, as the directory test below shows. A file that does not parse
  // is no failure: it is replaced just as an update would replace it.
  EXPECT_FALSE(prepend_json(file(), new_records()));
  const std::string message = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read(), expected);
  // Where `reported` is false, only this opening is ruled out; other output would pass.
  EXPECT_EQ(message.starts_with("Failed to parse " + file().string() + ": "), c.reported)
      << message;
  // No temporary file may stay behind, even where the text turns out malformed after much of it
  // has been read.
  EXPECT_FALSE(fs::exists(temp_path_for(file())));
}

// Covers files that can be streamed through and files that cannot, which must end the same way.
// The malformed one is cut at 300000 of about 470000 characters, inside its 3192nd upload, so the
// error comes late.
INSTANTIATE_TEST_SUITE_P(
    Files, PrependJsonCases,
    ::testing::Values(FileCase{"missing", std::nullopt, false},
                      FileCase{"valid", many_records(5000), false},
                      FileCase{"out_of_order", R"({"downloads": [], "uploads": []})", false},
                      FileCase{"empty", "", false}, FileCase{"blank", "\n", false},
                      FileCase{"not_utf8", many_records(100) + "\xff", false},
                      FileCase{"malformed_halfway", many_records(5000).substr(0, 300000), true},
                      FileCase{"wrong_shape", R"({"uploads": 3})", true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(PrependJson, ADirectoryInTheWayIsLeftAlone) {
  // A directory under the file's own name can be neither read as a log nor replaced by one, so the
  // call must report failure.
  fs::create_directory(file());
  EXPECT_TRUE(prepend_json(file(), new_records()));
  EXPECT_TRUE(fs::is_directory(file()));
}

}  // namespace
}  // namespace pontoon
