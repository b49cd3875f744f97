// Records, their document and file forms, strict parsing and the shared helpers.

#include "models.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "data_codec.hpp"
#include "record_json.hpp"
#include "store_fixtures.hpp"

namespace pontoon {
namespace {

using test_support::named_client;
using test_support::parse_error_of;
using test_support::session;
using ::testing::HasSubstr;

// Falls back to "/" when getcwd fails, for instance when the path does not fit in the buffer.
std::string cwd() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) ? buffer : "/";
}

// ---------------------------------------------------------------------------------------------
// Reading rules.

struct ReadCase {
  // Becomes the last part of the test's name without any change, so it must be unique in its table
  // and hold just letters, digits and underscores.
  const char* name;
  const char* text;
  // Whether parsing and reading together must succeed; a case marked false may be turned down by
  // either step.
  bool valid;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter of a
// failing case; without it the struct would be printed as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name << ": " << c.text;
}

// Parses strictly, then reads with `read`; true when both succeed.
bool reads(std::string_view text, const std::function<void(const Json&)>& read) {
  // Parsing and reading share one try block, so a RecordError from either counts as a refusal. An
  // exception of another type passes through and fails the test, which keeps an unexpected error
  // from looking like a proper rejection.
  try {
    read(parse_strict(text));
    return true;
  } catch (const RecordError&) {
    return false;
  }
}

class ConfigReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ConfigReading, FollowsTheReadingRules) {
  // The record itself is dropped here, since the table is about acceptance; the values that
  // reading yields are checked by the ConfigRead tests.
  EXPECT_EQ(reads(GetParam().text, [](const Json& j) { record_from_json<Config>(j); }),
            GetParam().valid);
}

// Reading limits ports to what 16 bits hold: 65535 passes and 65536 does not. The narrower
// 1000-10000 range belongs to validate_ports, which is why port 0 is accepted here. Numbers
// written as floating point are refused even when whole, such as 8080.0 and 8e3. A null is an
// error and does not stand for a missing key, and a repeated key is an error even when the key is
// unknown.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigReading,
    ::testing::Values(
        ReadCase{"empty_object", R"({})", true},
        ReadCase{"all_fields",
                 R"({"upload_dir":"/u","shared_dir":"/s","port":9000,"internal_port":9001,
                     "sharing_enabled":true,"server_secret":"","auto_start":true,
                     "notify_on_upload":false,"notify_on_download":false})",
                 true},
        ReadCase{"unknown_keys_ignored", R"({"extra":[1,{"x":null}],"port":1234})", true},
        ReadCase{"port_zero", R"({"port":0})", true},
        ReadCase{"port_max", R"({"port":65535})", true},
        ReadCase{"port_minus_zero", R"({"port":-0})", true},
        ReadCase{"port_too_big", R"({"port":70000})", false},
        ReadCase{"port_65536", R"({"port":65536})", false},
        ReadCase{"port_negative", R"({"port":-1})", false},
        ReadCase{"port_fraction", R"({"port":8080.5})", false},
        ReadCase{"port_float_integral", R"({"port":8080.0})", false},
        ReadCase{"port_exponent", R"({"port":8e3})", false},
        ReadCase{"port_string", R"({"port":"8080"})", false},
        ReadCase{"port_null", R"({"port":null})", false},
        ReadCase{"internal_port_too_big", R"({"internal_port":100000})", false},
        ReadCase{"upload_dir_number", R"({"upload_dir":5})", false},
        ReadCase{"shared_dir_null", R"({"shared_dir":null})", false},
        ReadCase{"sharing_enabled_string", R"({"sharing_enabled":"true"})", false},
        ReadCase{"sharing_enabled_number", R"({"sharing_enabled":1})", false},
        ReadCase{"server_secret_null", R"({"server_secret":null})", false},
        ReadCase{"auto_start_null", R"({"auto_start":null})", false},
        ReadCase{"notify_on_upload_string", R"({"notify_on_upload":"no"})", false},
        ReadCase{"notify_on_download_array", R"({"notify_on_download":[]})", false},
        ReadCase{"top_level_array", R"([])", false},
        ReadCase{"top_level_string", R"("config")", false},
        ReadCase{"top_level_null", R"(null)", false},
        ReadCase{"duplicate_key", R"({"port":8080,"port":8081})", false},
        ReadCase{"duplicate_unknown_key", R"({"x":1,"x":1})", false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

class ClientsReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ClientsReading, FollowsTheReadingRules) {
  EXPECT_EQ(reads(GetParam().text, [](const Json& j) { record_from_json<ClientsData>(j); }),
            GetParam().valid);
}

// A client has no required keys, so {} is a valid list element, while null or a number in its
// place is not. Unknown keys such as "other" are skipped inside elements too, and duplicates are
// refused both at the top level and within an element.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientsReading,
    ::testing::Values(
        ReadCase{"empty_object", R"({})", true},
        ReadCase{"empty_lists", R"({"pending":[],"connected":[]})", true},
        ReadCase{"client_empty_object", R"({"pending":[{}]})", true},
        ReadCase{"client_full",
                 R"({"connected":[{"id":"a","device":"d","ip":"1.2.3.4","user_agent":"u",
                     "connected_at":"t","other":7}]})",
                 true},
        ReadCase{"pending_object", R"({"pending":{}})", false},
        ReadCase{"pending_null", R"({"pending":null})", false},
        ReadCase{"connected_string", R"({"connected":"x"})", false},
        ReadCase{"element_number", R"({"pending":[1]})", false},
        ReadCase{"element_null", R"({"pending":[null]})", false},
        ReadCase{"id_number", R"({"pending":[{"id":5}]})", false},
        ReadCase{"device_null", R"({"pending":[{"device":null}]})", false},
        ReadCase{"ip_bool", R"({"connected":[{"ip":true}]})", false},
        ReadCase{"user_agent_array", R"({"connected":[{"user_agent":[]}]})", false},
        ReadCase{"connected_at_number", R"({"connected":[{"connected_at":1}]})", false},
        ReadCase{"duplicate_in_element", R"({"pending":[{"id":"a","id":"b"}]})", false},
        ReadCase{"duplicate_list", R"({"pending":[],"pending":[]})", false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

class SessionsReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SessionsReading, FollowsTheReadingRules) {
  EXPECT_EQ(reads(GetParam().text, [](const Json& j) { record_from_json<SessionsData>(j); }),
            GetParam().valid);
}

// The same rules as for clients: missing keys are filled in, but a key that is present must have
// the right type, and null never has it.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionsReading,
    ::testing::Values(ReadCase{"empty_object", R"({})", true},
                      ReadCase{"session_empty_object", R"({"sessions":[{}]})", true},
                      ReadCase{"session_full",
                               R"({"sessions":[{"id":"s","client_id":"c","device":"d",
                                   "ip":"i","approved_at":"a","last_active":"l"}]})",
                               true},
                      ReadCase{"sessions_null", R"({"sessions":null})", false},
                      ReadCase{"sessions_object", R"({"sessions":{}})", false},
                      ReadCase{"client_id_number", R"({"sessions":[{"client_id":1}]})", false},
                      ReadCase{"last_active_null", R"({"sessions":[{"last_active":null}]})", false},
                      ReadCase{"approved_at_bool", R"({"sessions":[{"approved_at":false}]})",
                               false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

class ActivityReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ActivityReading, FollowsTheReadingRules) {
  EXPECT_EQ(reads(GetParam().text, [](const Json& j) { record_from_json<ActivityData>(j); }),
            GetParam().valid);
}

// Unlike the other lists, uploads and downloads have required keys: filename and size. Size covers
// the whole unsigned 64-bit range, so 18446744073709551615 passes and the next integer up fails.
// It must also be written as an integer, so 1e3 is refused although it equals 1000.
INSTANTIATE_TEST_SUITE_P(
    Table, ActivityReading,
    ::testing::Values(
        ReadCase{"empty_object", R"({})", true},
        ReadCase{"upload_minimal", R"({"uploads":[{"filename":"a","size":1}]})", true},
        ReadCase{"download_minimal", R"({"downloads":[{"filename":"a","size":0}]})", true},
        ReadCase{"size_u64_max", R"({"uploads":[{"filename":"a","size":18446744073709551615}]})",
                 true},
        ReadCase{"size_above_u64", R"({"uploads":[{"filename":"a","size":18446744073709551616}]})",
                 false},
        ReadCase{"upload_without_size", R"({"uploads":[{"filename":"a"}]})", false},
        ReadCase{"upload_without_filename", R"({"uploads":[{"size":1}]})", false},
        ReadCase{"download_without_size", R"({"downloads":[{"filename":"a"}]})", false},
        ReadCase{"download_without_filename", R"({"downloads":[{"size":1}]})", false},
        ReadCase{"size_negative", R"({"uploads":[{"filename":"a","size":-1}]})", false},
        ReadCase{"size_fraction", R"({"uploads":[{"filename":"a","size":1.5}]})", false},
        ReadCase{"size_exponent", R"({"uploads":[{"filename":"a","size":1e3}]})", false},
        ReadCase{"size_string", R"({"uploads":[{"filename":"a","size":"1"}]})", false},
        ReadCase{"size_null", R"({"uploads":[{"filename":"a","size":null}]})", false},
        ReadCase{"filename_null", R"({"uploads":[{"filename":null,"size":1}]})", false},
        ReadCase{"from_device_number", R"({"uploads":[{"filename":"a","size":1,"from_device":2}]})",
                 false},
        ReadCase{"to_device_null", R"({"downloads":[{"filename":"a","size":1,"to_device":null}]})",
                 false},
        ReadCase{"at_number", R"({"downloads":[{"filename":"a","size":1,"at":3}]})", false},
        ReadCase{"uploads_null", R"({"uploads":null})", false},
        // The device key of the other record kind is just an unknown key.
        ReadCase{"upload_with_to_device",
                 R"({"uploads":[{"filename":"a","size":1,"to_device":5}]})", true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// ---------------------------------------------------------------------------------------------
// Defaults of missing keys.

TEST(ConfigRead, OnlyPortKeepsEveryOtherDefaultWithAFreshSecret) {
  // Parsed once and read twice, so any difference between the two records must come from the
  // reading step.
  const Json j = parse_strict(R"({"port":9000})");
  const Config a = record_from_json<Config>(j);
  const Config b = record_from_json<Config>(j);
  EXPECT_EQ(a.port, 9000);
  EXPECT_EQ(a.upload_dir, default_share_dir());
  EXPECT_EQ(a.shared_dir, default_share_dir());
  EXPECT_EQ(a.internal_port, 8765);
  EXPECT_FALSE(a.sharing_enabled);
  EXPECT_FALSE(a.auto_start);
  EXPECT_TRUE(a.notify_on_upload);
  EXPECT_TRUE(a.notify_on_download);
  // 36 characters is the length of a UUID in text form, the same shape that new_id gives. A
  // missing secret is generated on each read, so a caller that wants to keep it has to store the
  // record.
  EXPECT_EQ(a.server_secret.size(), 36u);
  EXPECT_NE(a.server_secret, b.server_secret);
}

TEST(ConfigRead, AllFieldsAreTaken) {
  // The booleans and ports all differ from their defaults, so a field that was skipped by the
  // reader would show up in the checks below.
  const Config c = record_from_json<Config>(parse_strict(
      R"({"upload_dir":"~/in","shared_dir":"out","port":1000,"internal_port":10000,
          "sharing_enabled":true,"server_secret":"s","auto_start":true,
          "notify_on_upload":false,"notify_on_download":false})"));
  EXPECT_EQ(c.upload_dir, "~/in");  // reading does not normalise
  EXPECT_EQ(c.shared_dir, "out");
  EXPECT_EQ(c.port, 1000);
  EXPECT_EQ(c.internal_port, 10000);
  EXPECT_TRUE(c.sharing_enabled);
  EXPECT_EQ(c.server_secret, "s");
  EXPECT_TRUE(c.auto_start);
  EXPECT_FALSE(c.notify_on_upload);
  EXPECT_FALSE(c.notify_on_download);
}

// A config built from nothing and one read from a document with missing keys must agree, so a
// default changed in one place has to be changed in the other. The secret is again fresh for each
// object.
TEST(ConfigRead, MakeDefaultMatchesTheWhenMissingColumn) {
  const Config a = Config::make_default();
  const Config b = Config::make_default();
  EXPECT_EQ(a.upload_dir, default_share_dir());
  EXPECT_EQ(a.shared_dir, default_share_dir());
  EXPECT_EQ(a.port, 8080);
  EXPECT_EQ(a.internal_port, 8765);
  EXPECT_FALSE(a.sharing_enabled);
  EXPECT_FALSE(a.auto_start);
  EXPECT_TRUE(a.notify_on_upload);
  EXPECT_TRUE(a.notify_on_download);
  EXPECT_NE(a.server_secret, b.server_secret);
}

TEST(ClientRead, OnlyIdGivesEmptyTextsAndTheTimeOfReading) {
  const Client c = record_from_json<Client>(parse_strict(R"({"id":"abc"})"));
  EXPECT_EQ(c.id, "abc");
  EXPECT_EQ(c.device, "");
  EXPECT_EQ(c.ip, "");
  EXPECT_EQ(c.user_agent, "");
  // The fixed timestamp length: 10 for the date, 1 for the T, 8 for the time, 1 for the point and
  // 6 for the microseconds make 26.
  EXPECT_EQ(c.connected_at.size(), 26u);
  // The first 16 characters run from the year to the minute. Seconds and microseconds are left out
  // because the two readings are taken at different moments.
  EXPECT_EQ(c.connected_at.substr(0, 16), now_timestamp().substr(0, 16));
}

TEST(SessionRead, MissingIdIsFreshOnEveryRead) {
  // The session has a client_id but no id, so the reader has to make one up; the two reads of this
  // one document show that it is not cached or derived from the content.
  const Json j = parse_strict(R"({"sessions":[{"client_id":"c"}]})");
  const SessionsData a = record_from_json<SessionsData>(j);
  const SessionsData b = record_from_json<SessionsData>(j);
  // ASSERT stops the test here, because indexing an empty vector below would be undefined
  // behaviour.
  ASSERT_EQ(a.sessions.size(), 1u);
  EXPECT_EQ(a.sessions[0].id.size(), 36u);
  EXPECT_NE(a.sessions[0].id, b.sessions[0].id);
  EXPECT_EQ(a.sessions[0].client_id, "c");
  EXPECT_EQ(a.sessions[0].approved_at.size(), 26u);
  EXPECT_EQ(a.sessions[0].last_active.size(), 26u);
}

TEST(ActivityRead, KeepsOrderAndFields) {
  const ActivityData a = record_from_json<ActivityData>(parse_strict(
      R"({"uploads":[{"filename":"n","size":2,"from_device":"p","at":"t1"},
                     {"filename":"o","size":1,"at":"t0"}],
          "downloads":[{"filename":"d","size":18446744073709551615,"to_device":"q"}]})"));
  ASSERT_EQ(a.uploads.size(), 2u);
  EXPECT_EQ(a.uploads[0], (UploadRecord{"n", 2, "p", "t1"}));
  // The second upload has no from_device, which reads as empty text. The list also keeps document
  // order and is not sorted by time: "t1" stays ahead of "t0".
  EXPECT_EQ(a.uploads[1], (UploadRecord{"o", 1, "", "t0"}));
  ASSERT_EQ(a.downloads.size(), 1u);
  // The largest size must survive exactly; a detour through a double would round it to 2^64, which
  // no longer fits.
  EXPECT_EQ(a.downloads[0].size, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a.downloads[0].to_device, "q");
  EXPECT_EQ(a.downloads[0].at.size(), 26u);
}

TEST(RecordRead, EmptyObjectsGiveEmptyLists) {
  // A missing list equals an empty one, so an empty object can stand for a record with nothing in
  // it.
  EXPECT_EQ(record_from_json<ClientsData>(parse_strict("{}")), ClientsData{});
  EXPECT_EQ(record_from_json<SessionsData>(parse_strict("{}")), SessionsData{});
  EXPECT_EQ(record_from_json<ActivityData>(parse_strict("{}")), ActivityData{});
}

TEST(RecordRead, MovingReadersGiveTheSameRecords) {
  const char* text = R"({"pending":[{"id":"a","device":"d","ip":"i","user_agent":"u",
                          "connected_at":"t"}],"connected":[]})";
  EXPECT_EQ(record_from_json<ClientsData>(parse_strict(text)),
            record_from_json<ClientsData>(Json(parse_strict(text))));
}

TEST(RecordRead, ShapeErrorsNameTheKey) {
  // Returns the error text of a failed read, or empty text when nothing was thrown, in which case
  // the HasSubstr checks below fail as they should.
  auto message = [](const char* text, auto read) -> std::string {
    try {
      read(parse_strict(text));
    } catch (const RecordError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_THAT(message(R"({"port":70000})", [](const Json& j) { record_from_json<Config>(j); }),
              HasSubstr("`port`"));
  EXPECT_THAT(message(R"({"port":"x"})", [](const Json& j) { record_from_json<Config>(j); }),
              HasSubstr("`port`"));
  // For a list element the message gives the key together with the list name and the position, so
  // that one bad element can be found in a long file.
  EXPECT_THAT(message(R"({"uploads":[{"filename":"a"}]})",
                      [](const Json& j) { record_from_json<ActivityData>(j); }),
              HasSubstr("missing required key `size` in uploads[0]"));
  // Positions count from zero: the first element, {}, is valid, and the fault in the second is
  // reported as pending[1].
  EXPECT_THAT(message(R"({"pending":[{},{"ip":1}]})",
                      [](const Json& j) { record_from_json<ClientsData>(j); }),
              HasSubstr("`ip` in pending[1]"));
}

// ---------------------------------------------------------------------------------------------
// parse_strict.

std::string nested(std::size_t depth) {
  // Builds balanced arrays: a depth of 3 gives "[[[]]]", so the depth equals the number of levels.
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseStrict, DuplicateKeyAtAnyDepthIsAnError) {
  // An empty result from parse_error_of means the text was accepted. The message names the key
  // alone, without its path, so "c" three objects down is reported just as a top-level key would
  // be.
  EXPECT_EQ(parse_error_of(R"({"id":1,"id":2})"), "duplicate key `id`");
  EXPECT_EQ(parse_error_of(R"({"a":{"b":{"c":1,"c":1}}})"), "duplicate key `c`");
  // The two values have different types here, and the repeat is still refused: the key alone
  // decides.
  EXPECT_EQ(parse_error_of(R"([[{"k":[],"k":{}}]])"), "duplicate key `k`");
  EXPECT_EQ(parse_error_of(R"({"a":{"x":1},"b":{"x":1}})"), "");  // same key, different objects
}

TEST(ParseStrict, NestingLimitIs128Levels) {
  EXPECT_EQ(parse_error_of(nested(128)), "");
  EXPECT_EQ(parse_error_of(nested(129)), "nesting deeper than 128 levels");
  // These brackets are never closed, yet the depth error is the one reported. The limit thus has
  // to act while the text is being read, before the parser reaches the end and finds the closers
  // missing.
  EXPECT_EQ(parse_error_of(std::string(100000, '[')), "nesting deeper than 128 levels");
  std::string objects;
  // Objects count towards the limit as arrays do: 129 openings of {"a":, one innermost value and
  // 129 closing braces.
  for (int i = 0; i < 129; ++i) objects += R"({"a":)";
  objects += "1" + std::string(129, '}');
  EXPECT_EQ(parse_error_of(objects), "nesting deeper than 128 levels");
}

TEST(ParseStrict, OnlyWhiteSpaceMayFollowTheValue) {
  // The four characters that JSON treats as white space may follow the value; another value or
  // stray text after it is an error, even when each part would be valid alone.
  EXPECT_EQ(parse_error_of("{} \n\t\r "), "");
  EXPECT_THAT(parse_error_of("{}{}"), HasSubstr("expected end of input"));
  EXPECT_THAT(parse_error_of("{} x"), HasSubstr("parse error"));
  EXPECT_THAT(parse_error_of("1 2"), HasSubstr("parse error"));
}

TEST(ParseStrict, SyntaxErrorsCarryLineAndColumn) {
  // The input ends after one character, so the error is placed at column 2, just past the end.
  EXPECT_THAT(parse_error_of("{"), HasSubstr("line 1, column 2"));
  // On the second line two spaces fill columns 1 and 2, "a" with its quotes 3 to 5, the colon 6
  // and a space 7, which puts the unexpected brace at column 8. Both counts start at one.
  EXPECT_THAT(parse_error_of("{\n  \"a\": }"), HasSubstr("line 2, column 8"));
  EXPECT_THAT(parse_error_of(""), HasSubstr("parse error"));
}

TEST(ParseStrict, BuildsTheDocument) {
  const Json j = parse_strict(R"( {"b":[1,-2,3.5,"s",true,null,{}],"a":{"c":[]}} )");
  // The two texts list the keys in different order. Json objects compare by content, so this
  // checks the values and nesting and not the order in the text.
  EXPECT_EQ(j, Json::parse(R"({"a":{"c":[]},"b":[1,-2,3.5,"s",true,null,{}]})"));
  EXPECT_EQ(parse_strict("7"), Json(7));
  EXPECT_EQ(parse_strict("\"x\""), Json("x"));
}

// ---------------------------------------------------------------------------------------------
// File form.

TEST(FileForm, ClientsWithOnePendingClientIsTwelveLines) {
  // Pins the exact bytes of the file form: two-space indentation, keys in declared order, an empty
  // list kept on its line as [], and no line break after the last brace.
  ClientsData d;
  d.pending.push_back(
      Client{"0b5c", "Pixel", "192.168.1.20", "Mozilla/5.0", "2025-03-07T14:05:09.004210"});
  const std::string expected =
      "{\n"
      "  \"pending\": [\n"
      "    {\n"
      "      \"id\": \"0b5c\",\n"
      "      \"device\": \"Pixel\",\n"
      "      \"ip\": \"192.168.1.20\",\n"
      "      \"user_agent\": \"Mozilla/5.0\",\n"
      "      \"connected_at\": \"2025-03-07T14:05:09.004210\"\n"
      "    }\n"
      "  ],\n"
      "  \"connected\": []\n"
      "}";
  EXPECT_EQ(write_file_text(d), expected);
}

TEST(FileForm, EmptyRecordsAreObjectsOfEmptyArrays) {
  // An empty list is still written out as a key with [], and is not left out, although the readers
  // would accept a file without it.
  EXPECT_EQ(write_file_text(ClientsData{}), "{\n  \"pending\": [],\n  \"connected\": []\n}");
  EXPECT_EQ(write_file_text(SessionsData{}), "{\n  \"sessions\": []\n}");
  EXPECT_EQ(write_file_text(ActivityData{}), "{\n  \"uploads\": [],\n  \"downloads\": []\n}");
}

TEST(FileForm, ConfigKeepsDeclaredOrder) {
  // The secret is set by hand because a generated one would make the expected text differ on each
  // run. The ports and flags are left at the values a plain Config starts with.
  Config c;
  c.upload_dir = "/u";
  c.shared_dir = "/s";
  c.server_secret = "k";
  EXPECT_EQ(write_file_text(c),
            "{\n"
            "  \"upload_dir\": \"/u\",\n"
            "  \"shared_dir\": \"/s\",\n"
            "  \"port\": 8080,\n"
            "  \"internal_port\": 8765,\n"
            "  \"sharing_enabled\": false,\n"
            "  \"server_secret\": \"k\",\n"
            "  \"auto_start\": false,\n"
            "  \"notify_on_upload\": true,\n"
            "  \"notify_on_download\": true\n"
            "}");
}

TEST(FileForm, SessionsAndActivityKeepDeclaredOrder) {
  SessionsData s;
  s.sessions.push_back(Session{"s", "c", "d", "i", "a", "l"});
  EXPECT_EQ(write_file_text(s),
            "{\n  \"sessions\": [\n    {\n      \"id\": \"s\",\n      \"client_id\": \"c\",\n"
            "      \"device\": \"d\",\n      \"ip\": \"i\",\n      \"approved_at\": \"a\",\n"
            "      \"last_active\": \"l\"\n    }\n  ]\n}");
  ActivityData a;
  // The largest unsigned 64-bit size must come out as plain digits, without a sign or an exponent,
  // since the reader refuses both.
  a.uploads.push_back(UploadRecord{"f", 18446744073709551615ULL, "p", "t"});
  a.downloads.push_back(DownloadRecord{"g", 0, "q", "u"});
  EXPECT_EQ(write_file_text(a),
            "{\n  \"uploads\": [\n    {\n      \"filename\": \"f\",\n"
            "      \"size\": 18446744073709551615,\n      \"from_device\": \"p\",\n"
            "      \"at\": \"t\"\n    }\n  ],\n  \"downloads\": [\n    {\n"
            "      \"filename\": \"g\",\n      \"size\": 0,\n      \"to_device\": \"q\",\n"
            "      \"at\": \"u\"\n    }\n  ]\n}");
}

TEST(FileForm, EscapesOnlyQuoteBackslashAndControls) {
  SessionsData s;
  // In the expected text the quote, backslash, line feed and byte 0x01 are escaped, while the
  // accented letter, the euro sign, the slash and byte 0x7F pass through as they are.
  s.sessions.push_back(Session{"\xC3\xA9\"\\\n\x01\x7F/\xE2\x82\xAC", "", "", "", "", ""});
  EXPECT_THAT(write_file_text(s),
              HasSubstr("\"id\": \"\xC3\xA9\\\"\\\\\\n\\u0001\x7F/\xE2\x82\xAC\""));
}

TEST(FileForm, RoundTripsThroughTheReaders) {
  ActivityData a;
  a.uploads.push_back(UploadRecord{"x", 5, "p", "t"});
  EXPECT_EQ(record_from_json<ActivityData>(parse_strict(write_file_text(a))), a);
  const Config c = Config::make_default();
  // The generated secret is part of the comparison, so this also shows that a stored secret is
  // read back and not replaced by a fresh one.
  EXPECT_EQ(record_from_json<Config>(parse_strict(write_file_text(c))), c);
}

TEST(FileForm, InvalidUtf8DirectoryCannotBeWritten) {
  Config c = Config::make_default();
  // The byte 0xFF cannot occur in UTF-8. Writing throws and does not substitute a replacement
  // character, which would silently store the name of a different directory.
  c.upload_dir = "/data/\xFF";
  EXPECT_THROW(write_file_text(c), Json::type_error);
}

// ---------------------------------------------------------------------------------------------
// Wire form.

TEST(WireForm, ConfigKeysAreSorted) {
  // The wire form has its keys in alphabetical order, unlike the file form, which keeps the
  // declared one. Both carry the same nine keys, so a new field has to be added to each expected
  // text.
  Config c;
  c.upload_dir = "/u";
  c.shared_dir = "/s";
  c.server_secret = "k";
  EXPECT_EQ(to_wire_json(c).dump(),
            R"({"auto_start":false,"internal_port":8765,"notify_on_download":true,)"
            R"("notify_on_upload":true,"port":8080,"server_secret":"k","shared_dir":"/s",)"
            R"("sharing_enabled":false,"upload_dir":"/u"})");
}

TEST(WireForm, ClientAndSessionKeysAreSorted) {
  // The initialisers follow the declared order (id, device, ip, user_agent, connected_at), and the
  // output is sorted by key, so the values change places: the last one, "t", comes out first.
  EXPECT_EQ(to_wire_json(Client{"i", "d", "p", "u", "t"}).dump(),
            R"({"connected_at":"t","device":"d","id":"i","ip":"p","user_agent":"u"})");
  EXPECT_EQ(to_wire_json(Session{"i", "c", "d", "p", "a", "l"}).dump(),
            R"({"approved_at":"a","client_id":"c","device":"d","id":"i","ip":"p",)"
            R"("last_active":"l"})");
}

// ---------------------------------------------------------------------------------------------
// Record operations.

TEST(ValidatePorts, ReportsPortThenInternalPort) {
  Config c;
  // One below the lower limit and one above the upper. Both faults are reported in a single call,
  // port first, so checking does not stop at the first problem.
  c.port = 999;
  c.internal_port = 10001;
  EXPECT_THAT(c.validate_ports(),
              ::testing::ElementsAre("port must be in range 1000-10000",
                                     "internal_port must be in range 1000-10000"));
  // Both ends of the range are inclusive.
  c.port = 1000;
  c.internal_port = 10000;
  EXPECT_TRUE(c.validate_ports().empty());
  c.port = 0;
  EXPECT_THAT(c.validate_ports(), ::testing::ElementsAre("port must be in range 1000-10000"));
  c.port = 8080;
  c.internal_port = 65535;
  EXPECT_THAT(c.validate_ports(),
              ::testing::ElementsAre("internal_port must be in range 1000-10000"));
}

// Every port in the accepted range that browsers refuse to connect to.
constexpr std::uint16_t refused_in_range[] = {1719, 1720, 1723, 2049, 3659, 4045, 4190, 5060, 5061,
                                              6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697};

TEST(ValidatePorts, RefusesPortsThatBrowsersRefuseNamingThePort) {
  Config c;
  for (std::uint16_t port : refused_in_range) {
    // internal_port keeps its valid default, so the single expected message can come from port
    // alone.
    c.port = port;
    EXPECT_THAT(c.validate_ports(),
                ::testing::ElementsAre("port must not be " + std::to_string(port) +
                                       ": web browsers refuse to connect to it as an unsafe port"))
        << port;
  }
  // Out of the range, the range message alone, even for a port that browsers refuse too.
  c.port = 22;
  EXPECT_THAT(c.validate_ports(), ::testing::ElementsAre("port must be in range 1000-10000"));
  // Only the LAN port is opened by browsers.
  c.port = 8080;
  // 2049 is refused for port in the loop above but accepted here, as internal_port is checked
  // against the range and not against the refused list.
  c.internal_port = 2049;
  EXPECT_TRUE(c.validate_ports().empty());
}

TEST(ValidatePorts, AcceptsEveryOtherPortInRange) {
  Config c;
  int accepted = 0;
  // Guards against refusing too much: the previous test would still pass if ports outside its list
  // were turned down as well.
  for (int port = 1000; port <= 10000; ++port) {
    c.port = static_cast<std::uint16_t>(port);
    if (c.validate_ports().empty()) ++accepted;
  }
  // 1000 to 10000 inclusive is 9001 ports; less the 18 in the list, 8983 must be accepted. Adding
  // a refused port to the implementation means adding it to the list above too.
  EXPECT_EQ(accepted, 9001 - static_cast<int>(std::size(refused_in_range)));
}

TEST(TakeSession, RemovesAndReturnsOnlyTheFirstMatch) {
  SessionsData d;
  // Two sessions share the id "t"; the second argument becomes the client_id, which tells them
  // apart afterwards.
  d.sessions = {session("a", "1"), session("t", "2"), session("b", "3"), session("t", "4")};
  const std::optional<Session> taken = d.take_session("t");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->client_id, "2");
  // The later duplicate stays, and the remaining sessions keep their relative order.
  ASSERT_EQ(d.sessions.size(), 3u);
  EXPECT_EQ(d.sessions[0].client_id, "1");
  EXPECT_EQ(d.sessions[1].client_id, "3");
  EXPECT_EQ(d.sessions[2].client_id, "4");
}

TEST(TakeSession, NoMatchChangesNothing) {
  SessionsData d;
  d.sessions = {session("a"), session("b")};
  // A full copy, so that the final comparison would catch a change to any session and not just to
  // the number of them.
  const SessionsData before = d;
  EXPECT_FALSE(d.take_session("A").has_value());  // exact, case-sensitive
  EXPECT_FALSE(d.take_session("").has_value());
  EXPECT_EQ(d, before);
}

// With the id "t" on two sessions the earlier one wins, as in take_session. An id that matches
// nothing gives the text "Unknown" and no error.
TEST(DeviceOf, IsTheFirstMatchingSessionsDeviceOrUnknown) {
  SessionsData d;
  d.sessions = {session("a"), session("t"), session("t")};
  d.sessions[0].device = "tablet";
  d.sessions[1].device = "phone";
  d.sessions[2].device = "laptop";
  EXPECT_EQ(d.device_of("t"), "phone");
  EXPECT_EQ(d.device_of("T"), "Unknown");  // exact, case-sensitive
  EXPECT_EQ(d.device_of(""), "Unknown");
}

TEST(RemoveClient, RemovesTheFirstMatchOfItsListOnly) {
  ClientsData d;
  // The same id is placed twice in pending and once in connected, so removing too many, or from
  // the wrong list, would change the counts below.
  d.pending = {named_client("x", "1"), named_client("x", "2")};
  d.connected = {named_client("x", "3")};
  d.remove_pending_client("x");
  ASSERT_EQ(d.pending.size(), 1u);
  EXPECT_EQ(d.pending[0].device, "2");
  EXPECT_EQ(d.connected.size(), 1u);
  d.remove_connected_client("x");
  EXPECT_TRUE(d.connected.empty());
  d.remove_connected_client("x");  // nothing left: nothing happens
  EXPECT_EQ(d.pending.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Paths.

struct PathCase {
  // The path given to normalize_path, and next to it the exact text expected back.
  const char* in;
  const char* out;
};

class NormalizePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(NormalizePath, IsLexical) {
  // The result depends on the text alone: the paths in the table need not exist, and links are not
  // followed.
  EXPECT_EQ(normalize_path(GetParam().in), GetParam().out);
}

// Empty and "." parts vanish, and ".." removes the part before it, so "/a/b/../c" becomes "/a/c".
// With nothing left to remove, ".." is dropped, for relative paths too: "../a" gives "a" and
// "a/../.." gives empty text. Names that merely contain dots, such as "..." and "..b", are
// ordinary parts, and so is "~", which expand_dir alone treats specially.
INSTANTIATE_TEST_SUITE_P(
    Table, NormalizePath,
    ::testing::Values(PathCase{"/srv/share/a/../b/./c", "/srv/share/b/c"}, PathCase{"/..", "/"},
                      PathCase{"/../..", "/"}, PathCase{"/../a", "/a"},
                      PathCase{"/data/./in//", "/data/in"}, PathCase{"/a/b/../c", "/a/c"},
                      PathCase{"/", "/"}, PathCase{"//", "/"}, PathCase{"///a///b///", "/a/b"},
                      PathCase{"/a/b/..", "/a"}, PathCase{"/a/b/../..", "/"},
                      PathCase{"/a/./././b", "/a/b"}, PathCase{"/a/.../b", "/a/.../b"},
                      PathCase{"/a/..b/c", "/a/..b/c"}, PathCase{"/~/x", "/~/x"},
                      PathCase{"a/b", "a/b"}, PathCase{"./a", "a"}, PathCase{"../a", "a"},
                      PathCase{"a/../..", ""}, PathCase{".", ""}, PathCase{"", ""}));

TEST(ExpandDir, Table) {
  const std::string home = home_dir();
  const std::string here = cwd();
  // Spells out the expected result for a relative directory: joined to the base, then normalised.
  // Taking the base from the running process keeps the table independent of where the tests are
  // started.
  auto under = [](const std::string& base, const std::string& tail) {
    return normalize_path(base + "/" + tail);
  };
  EXPECT_EQ(expand_dir("~"), normalize_path(home.empty() ? here : home));
  EXPECT_EQ(expand_dir("~/"), expand_dir("~"));
  EXPECT_EQ(expand_dir("~//"), expand_dir("~"));
  // When the home is the root, plain joining would give "//Music", so that case is spelled out.
  EXPECT_EQ(expand_dir("~/Music"), expand_dir("~") == "/" ? "/Music" : expand_dir("~") + "/Music");
  // The tilde has a meaning just when it stands alone or is followed by a slash. "~alice" is not
  // looked up as another user's home, and a tilde later in the path is an ordinary name.
  EXPECT_EQ(expand_dir("~alice/x"), under(here, "~alice/x"));
  EXPECT_EQ(expand_dir("a/~"), under(here, "a/~"));
  EXPECT_EQ(expand_dir("share"), under(here, "share"));
  // Empty text means the working directory, not the root and not the home.
  EXPECT_EQ(expand_dir(""), normalize_path(here));
  EXPECT_EQ(expand_dir("/data/./in//"), "/data/in");
  EXPECT_EQ(expand_dir("/a/b/../c"), "/a/c");
  EXPECT_EQ(expand_dir("/~"), "/~");
  // Never a trailing separator, unless the result is the root.
  const std::string tilde = expand_dir("~/");
  EXPECT_TRUE(tilde == "/" || tilde.back() != '/') << tilde;
}

TEST(ExpandDir, UsesTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is put back at the end; later tests
  // that use relative paths depend on it.
  const std::string saved = cwd();
  ASSERT_EQ(::chdir("/tmp"), 0);
  const std::string tmp = cwd();  // /tmp may itself be a link; getcwd gives the real path
  EXPECT_EQ(expand_dir("share"), tmp + "/share");
  EXPECT_EQ(expand_dir("../x"), normalize_path(tmp + "/../x"));
  ASSERT_EQ(::chdir("/"), 0);
  // At the root, joining must not leave a doubled slash, and going up from there stays at the
  // root.
  EXPECT_EQ(expand_dir("share"), "/share");
  EXPECT_EQ(expand_dir(".."), "/");
  ASSERT_EQ(::chdir(saved.c_str()), 0);
}

TEST(HomeDir, IsHomeOrRoot) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    EXPECT_EQ(home_dir(), "/");
  } else {
    EXPECT_EQ(home_dir(), home);  // assumes the test runner's HOME is UTF-8
  }
  // Comparing addresses shows that each call returns a reference to the same string, so callers
  // may hold on to it without copying.
  EXPECT_EQ(&home_dir(), &home_dir());
  EXPECT_EQ(default_share_dir(), share_dir_under(home_dir()));
}

TEST(HomeDir, ComesFromTheVariableWhenItIsText) {
  EXPECT_EQ(home_dir_from("/home/alice"), "/home/alice");
  EXPECT_EQ(home_dir_from("/home/r\xC3\xA9my"), "/home/r\xC3\xA9my");
  EXPECT_EQ(home_dir_from(nullptr), "/");
  // A home that is not valid UTF-8 is treated like a missing one. Such text could not be written
  // to the config file, where the writer throws on it.
  EXPECT_EQ(home_dir_from("/home/\xFF"), "/");
}

TEST(ShareDir, IsPublicUnderTheHome) {
  EXPECT_EQ(share_dir_under("/home/alice"), "/home/alice/Public");
  // A trailing slash on the home must not be doubled in the result, and the same goes for the root
  // below.
  EXPECT_EQ(share_dir_under("/home/bob/"), "/home/bob/Public");
  EXPECT_EQ(share_dir_under("/"), "/Public");
}

TEST(Normalize, DirsAreExpandedInPlace) {
  Config c;
  // The step that reading leaves out: record_from_json keeps directories as they were written, and
  // this call turns them into absolute, normalised paths within the same object.
  c.upload_dir = "/x/../in/";
  c.shared_dir = "/out/.";
  c.normalize_dirs();
  EXPECT_EQ(c.upload_dir, "/in");
  EXPECT_EQ(c.shared_dir, "/out");
}

// ---------------------------------------------------------------------------------------------
// Timestamps and ids.

TEST(NowTimestamp, HasTheFixedShape) {
  static const std::regex shape(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}$)");
  // The fraction must be padded to six digits even when it starts with zeros. A single reading
  // would seldom show a lost zero, so many are taken.
  for (int i = 0; i < 100; ++i) {
    const std::string t = now_timestamp();
    EXPECT_EQ(t.size(), 26u) << t;
    EXPECT_TRUE(std::regex_match(t, shape)) << t;
  }
}

// Sets TZ for the life of the object and restores it afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the variable is changed.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", value, 1);
  }
  // A variable that was unset is removed again and not set to empty text, which would be a
  // different setting. The tzset call then makes the C library take up the restored zone.
  ~ScopedTz() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Holds no value when TZ was not set at construction, which is distinct from holding empty text.
  std::optional<std::string> saved_;
};

int hour_of(const std::string& t) {
  // In "2025-03-07T14:05:09.004210" the date takes positions 0 to 9 and the T position 10, so the
  // hour is at 11 and the minute, after a colon, at 14.
  return std::stoi(t.substr(11, 2));
}
int minute_of(const std::string& t) {
  return std::stoi(t.substr(14, 2));
}

TEST(NowTimestamp, HonoursTz) {
  // Two readings in zones five and a half hours apart; retried if a minute boundary falls
  // between them.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string utc, india;
    {
      // The inner braces end this object's life before the next zone is set, so each one saves and
      // restores the outer setting.
      ScopedTz tz("UTC0");
      utc = now_timestamp();
    }
    {
      // In the POSIX form of TZ the sign is reversed: the offset is what must be added to local
      // time to reach UTC, so -5:30 means five and a half hours ahead.
      ScopedTz tz("IST-5:30");
      india = now_timestamp();
    }
    const int utc_minutes = hour_of(utc) * 60 + minute_of(utc);
    const int india_minutes = hour_of(india) * 60 + minute_of(india);
    // Adding a day before the remainder copes with the date change. With 20:00 UTC and 01:30 in
    // the other zone, 90 - 1200 + 1440 gives 330, which is 5 * 60 + 30.
    if ((india_minutes - utc_minutes + 24 * 60) % (24 * 60) == 5 * 60 + 30) return;
  }
  FAIL() << "TZ was not honoured";
}

TEST(NowTimestamp, MatchesUtcUnderUtc) {
  ScopedTz tz("UTC0");
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::time_t before = std::time(nullptr);
    const std::string t = now_timestamp();
    const std::time_t after = std::time(nullptr);
    // When the clock shows the same second before and after, the timestamp in between must fall in
    // that second too; otherwise the expected text would be ambiguous and the attempt is repeated.
    if (before != after) continue;
    std::tm utc{};
    ::gmtime_r(&before, &utc);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S", &utc);
    // The first 19 characters reach to the seconds. The microseconds are left out, as time() does
    // not supply them.
    EXPECT_EQ(t.substr(0, 19), expected);
    return;
  }
  FAIL() << "every attempt straddled a second boundary";
}

TEST(NewId, IsVersion4WithTheRfc4122Variant) {
  // The third group starts with the version, 4. The fourth starts with 8, 9, a or b, the hex
  // digits whose two top bits are 10, which marks the variant. Letters must be lower case.
  static const std::regex shape(
      R"(^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_id();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // A set keeps one copy of equal ids, so a single repeat among the thousand would lower the
  // count.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace pontoon
