// load_json, save_json and JsonStore.

#include "json_store.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "record_oracle.hpp"
#include "store_fixtures.hpp"

namespace pontoon {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using test_support::client;
using test_support::parse_error_of;
using test_support::read_file;
using test_support::Runtime;
using test_support::session;
using test_support::TempDir;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------------------------
// Fixture helpers.

unsigned mode_of(const fs::path& path) {
  // The struct keyword is needed because a function with the same name hides the type.
  struct stat st {};
  // A file that cannot be examined gives 0, which no test expects as a mode.
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps the permission bits with setuid, setgid and sticky: 0100600
  // becomes 0600.
  return st.st_mode & 07777;
}

// While it lives, the process has no descriptor left: the soft limit is lowered to what is open
// now and the last free numbers are taken. The limit and the descriptors are given back after.
class DescriptorsExhausted {
 public:
  // The sanitizers' runtimes need descriptors of their own to check a thrown exception (they
  // probe memory through a pipe), so these cases run in the plain build only.
  static bool possible() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    return true;
#endif
  }

  // First lowers the soft limit, then opens descriptors until none is left. Whatever the test
  // needs open must be opened before this object is built.
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // Starting from the saved values keeps the hard limit, so the destructor may raise the soft
    // limit again without privileges.
    rlimit low = saved_;
    // The soft limit bounds descriptor numbers, not how many are open. With 10 entries in
    // /proc/self/fd the limit becomes 74, so numbers 0 to 73 can be used. The extra 64 leave room
    // for gaps in the numbering, and the low limit keeps the loop below short.
    low.rlim_cur = 64 + static_cast<rlim_t>(std::distance(fs::directory_iterator("/proc/self/fd"),
                                                          fs::directory_iterator()));
    ::setrlimit(RLIMIT_NOFILE, &low);
    // open() takes the lowest free number, so this also fills gaps. The first failure ends the
    // loop, and its negative result is not stored.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorsExhausted() {
    // Only the descriptors opened by the constructor are closed; those that were open before it
    // belong to others.
    for (const int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// The base for the file tests. Each test gets its own directory, so the same file names can be
// used again without one test seeing another's files.
class JsonFileTest : public ::testing::Test {
 protected:
  // Builds the path only; nothing is created.
  fs::path file(const char* name) const { return dir_.path() / name; }
  TempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// temp_path_for.

TEST(TempPathFor, ReplacesTheExtension) {
  EXPECT_EQ(temp_path_for("clients.json"), fs::path("clients.tmp"));
  EXPECT_EQ(temp_path_for("data/config.json"), fs::path("data/config.tmp"));
  EXPECT_EQ(temp_path_for("/d/activity.json"), fs::path("/d/activity.tmp"));
  // Only the last extension is replaced.
  EXPECT_EQ(temp_path_for("a.b.json"), fs::path("a.b.tmp"));
  EXPECT_EQ(temp_path_for("noext"), fs::path("noext.tmp"));
  // The dot in a directory name does not count as the start of an extension.
  EXPECT_EQ(temp_path_for("dir.d/noext"), fs::path("dir.d/noext.tmp"));
  // A name that begins with its only dot has no extension for std::filesystem, so .tmp is appended
  // instead of replacing the whole name.
  EXPECT_EQ(temp_path_for(".hidden"), fs::path(".hidden.tmp"));
}

// ---------------------------------------------------------------------------------------------
// load_json: silent defaults.

TEST_F(JsonFileTest, MissingFileReadsAsDefaultAndIsNotCreated) {
  ::testing::internal::CaptureStderr();
  const ClientsData d = load_json<ClientsData>(file("clients.json"));
  // GetCapturedStderr also ends the capture, so each CaptureStderr needs exactly one such call
  // before the next capture.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(d.pending.empty());
  EXPECT_TRUE(d.connected.empty());
  EXPECT_FALSE(fs::exists(file("clients.json")));
}

TEST_F(JsonFileTest, MissingConfigGetsAFreshSecretEachTime) {
  // Neither load saves anything, so both meet a missing file and build their own default. Two
  // different secrets show that the default is made anew for each load; the port, in contrast, is
  // fixed.
  const Config a = load_json<Config>(file("config.json"));
  const Config b = load_json<Config>(file("config.json"));
  EXPECT_NE(a.server_secret, b.server_secret);
  EXPECT_EQ(a.port, 8080);
}

struct SilentCase {
  const char* name;
  std::string text;
};

// JsonFileTest already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in Test a second time.
class SilentDefault : public JsonFileTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentDefault, ReadsAsDefaultWithoutAMessage) {
  const fs::path path = file("sessions.json");
  write_file(path, GetParam().text);
  ::testing::internal::CaptureStderr();
  const SessionsData d = load_json<SessionsData>(path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(d.sessions.empty());
  EXPECT_EQ(read_file(path), GetParam().text);  // never rewritten by a load
}

// Two groups are silent: texts of nothing but white space, Unicode's included, and texts that are
// not valid UTF-8. The encoding is judged before the syntax: truncated_utf8 begins with a complete
// {} and would otherwise be reported as having garbage after the value.
INSTANTIATE_TEST_SUITE_P(
    Table, SilentDefault,
    ::testing::Values(SilentCase{"empty", ""}, SilentCase{"newline", "\n"},
                      SilentCase{"ascii_white_space", " \t\r\n\v\f "},
                      SilentCase{"unicode_white_space", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\n"},
                      SilentCase{"nel", "\xC2\x85"},
                      SilentCase{"not_utf8", "{\"sessions\": [\xFF]}"},
                      SilentCase{"overlong_utf8", "{\"x\": \"\xC0\xAF\"}"},
                      SilentCase{"surrogate_utf8", "{\"x\": \"\xED\xA0\x80\"}"},
                      SilentCase{"truncated_utf8", "{}\xE2\x82"},
                      SilentCase{"latin1_white_space", "\xA0"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(JsonFileTest, DirectoryReadsAsDefaultSilently) {
  fs::create_directory(file("clients.json"));
  ::testing::internal::CaptureStderr();
  const ClientsData d = load_json<ClientsData>(file("clients.json"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Comparing the whole record with a default one also covers members added later, as far as its
  // operator== does.
  EXPECT_EQ(d, ClientsData{});
}

TEST_F(JsonFileTest, SpecialFilesReadAsDefaultWithoutBlocking) {
  // Opening a FIFO that has no writer blocks a plain read-only open, so a load that did not guard
  // against it would hang here.
  ASSERT_EQ(::mkfifo(file("clients.json").c_str(), 0600), 0);
  EXPECT_EQ(load_json<ClientsData>(file("clients.json")), ClientsData{});
  // /dev/zero has no end, so reading it to the end would not return.
  EXPECT_EQ(load_json<ClientsData>("/dev/zero"), ClientsData{});
}

TEST_F(JsonFileTest, LinkToAFileIsRead) {
  ClientsData d;
  d.pending.push_back(client("linked"));
  // save_json returns a std::error_code, which converts to true on an error: ASSERT_FALSE means
  // that the save succeeded.
  ASSERT_FALSE(save_json(file("real.json"), d));
  fs::create_symlink(file("real.json"), file("clients.json"));
  EXPECT_EQ(load_json<ClientsData>(file("clients.json")), d);
}

TEST_F(JsonFileTest, ValidFileIsRead) {
  // The text has white space around the value, an unknown key "x" and no "pending" list. All three
  // are accepted, and the absent list reads as empty.
  write_file(file("clients.json"),
             "\n  {\"connected\": [{\"id\": \"c1\", \"device\": \"Phone\"}], \"x\": 1}\n\n");
  const ClientsData d = load_json<ClientsData>(file("clients.json"));
  ASSERT_EQ(d.connected.size(), 1u);
  EXPECT_EQ(d.connected[0].id, "c1");
  EXPECT_EQ(d.connected[0].device, "Phone");
  EXPECT_TRUE(d.pending.empty());
}

// An existing file that cannot be read now is not a missing record: the load fails instead of
// returning the default that a later save would write over the real file.
TEST_F(JsonFileTest, OutOfDescriptorsFailsTheLoad) {
  // GTEST_SKIP returns from the function it stands in, so the check is made in the test body and
  // not in the helper class.
  if (!DescriptorsExhausted::possible()) GTEST_SKIP() << "not under a sanitizer";
  SessionsData d;
  d.sessions.push_back(session("kept"));
  ASSERT_FALSE(save_json(file("sessions.json"), d));
  {
    // The inner scope gives the descriptors back before the last load, which needs one to show
    // that the file kept its content.
    DescriptorsExhausted exhausted;
    EXPECT_THROW((void)load_json<SessionsData>(file("sessions.json")), StoreUnavailable);
  }
  EXPECT_EQ(load_json<SessionsData>(file("sessions.json")), d);
}

TEST_F(JsonFileTest, ALinkLoopFailsTheLoad) {
  // The link points to itself, so opening it fails although the directory entry exists. That
  // counts as an unreadable file and not as a missing one.
  fs::create_symlink(file("clients.json"), file("clients.json"));
  EXPECT_THROW((void)load_json<ClientsData>(file("clients.json")), StoreUnavailable);
}

// ---------------------------------------------------------------------------------------------
// load_json: malformed files.

struct MalformedCase {
  const char* name;
  std::string text;
};

class Malformed : public JsonFileTest, public ::testing::WithParamInterface<MalformedCase> {};

// Unlike the silent cases, a file that is valid UTF-8 but no valid record is reported on stderr.
// It reads as the default all the same and is left as it was.
TEST_P(Malformed, WritesOneLineAndReadsAsDefault) {
  const fs::path path = file("activity.json");
  write_file(path, GetParam().text);
  ::testing::internal::CaptureStderr();
  const ActivityData d = load_json<ActivityData>(path);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(d, ActivityData{});
  EXPECT_THAT(err, StartsWith("Failed to parse " + path.string() + ": "));
  // One newline in total, together with a newline at the end, means exactly one line, even where
  // the file's text has several.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(read_file(path), GetParam().text);
}

// The rows mix syntax errors with faults of shape, such as a missing size, a null list or a
// repeated key; all get the same treatment. The too_deep row is valid JSON and fails only for its
// 200 nested arrays.
INSTANTIATE_TEST_SUITE_P(
    Table, Malformed,
    ::testing::Values(
        MalformedCase{"open_brace", "{"}, MalformedCase{"two_values", "{}{}"},
        MalformedCase{"two_values_spaced", "{}\n{}\n"}, MalformedCase{"trailing_garbage", "{} x"},
        MalformedCase{"duplicate_key", "{\"uploads\": [], \"uploads\": []}"},
        MalformedCase{"duplicate_nested",
                      "{\"uploads\": [{\"filename\": \"a\", \"size\": 1, "
                      "\"at\": \"t\", \"at\": \"t\"}]}"},
        MalformedCase{"missing_size", "{\"uploads\": [{\"filename\": \"a\"}]}"},
        MalformedCase{"negative_size", "{\"downloads\": [{\"filename\": \"a\", \"size\": -5}]}"},
        MalformedCase{"null_list", "{\"uploads\": null}"}, MalformedCase{"array_document", "[]"},
        MalformedCase{"bare_word", "hello"}, MalformedCase{"comment", "// c\n{}"},
        MalformedCase{"too_deep",
                      "{\"x\": " + std::string(200, '[') + std::string(200, ']') + "}"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(JsonFileTest, MalformedLineIsExact) {
  const fs::path path = file("clients.json");
  write_file(path, "{");
  ::testing::internal::CaptureStderr();
  (void)load_json<ClientsData>(path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to parse " + path.string() + ": " + parse_error_of("{") + "\n");
  // The fault is the end of the input, one place after the brace in column 1.
  EXPECT_THAT(parse_error_of("{"), HasSubstr("line 1, column 2"));
}

// A fault of shape is described like a syntax error: what is wrong, then the line and column of
// the offending key or value (of the object, for a missing key). The first fault in the text is
// the one described.
struct ShapeCase {
  const char* name;
  // The record type is a template argument of load_json, so a row picks it through a pointer to an
  // instance of load_as.
  void (*load)(const fs::path&);
  std::string text;
  std::string error;
};

// Drops the loaded record, which gives all record types one signature that a ShapeCase can hold.
template <class Record>
void load_as(const fs::path& path) {
  (void)load_json<Record>(path);
}

class ShapeErrors : public JsonFileTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ShapeErrors, CarryLineAndColumn) {
  // The same name serves all record types: the row's load function decides how the text is read,
  // not the file name.
  const fs::path path = file("data.json");
  write_file(path, GetParam().text);
  ::testing::internal::CaptureStderr();
  GetParam().load(path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to parse " + path.string() + ": " + GetParam().error + "\n");
}

// Lines and columns count from 1. In {"port": 70000} the key fills columns 2 to 7, the colon is
// column 8, the space column 9, and the value starts at column 10. In too_deep the object is level
// 1 and the first bracket, in column 7, is level 2; the 128th bracket is level 129, the first
// beyond 128, and stands in column 134.
INSTANTIATE_TEST_SUITE_P(
    Table, ShapeErrors,
    ::testing::Values(
        ShapeCase{"duplicate_key", load_as<SessionsData>,
                  "{\"sessions\": [{\"id\": \"a\", \"id\": \"b\"}]}",
                  "duplicate key `id` at line 1, column 27"},
        ShapeCase{"duplicate_unknown_key", load_as<Config>, "{\n  \"x\": 1,\n  \"x\": 2\n}",
                  "duplicate key `x` at line 3, column 3"},
        ShapeCase{"wrong_type", load_as<Config>,
                  "{\n  \"upload_dir\": \"/u\",\n  \"port\": \"8080\"\n}",
                  "invalid type for `port`: found string, expected an unsigned 16-bit integer at "
                  "line 3, column 11"},
        ShapeCase{"out_of_range", load_as<Config>, "{\"port\": 70000}",
                  "invalid value for `port`: 70000 is out of range, expected an unsigned 16-bit "
                  "integer at line 1, column 10"},
        ShapeCase{"negative", load_as<ActivityData>,
                  "{\"downloads\": [{\"filename\": \"a\", \"size\": -5}]}",
                  "invalid value for `size` in downloads[0]: -5 is out of range, expected an "
                  "unsigned 64-bit integer at line 1, column 42"},
        ShapeCase{"fraction", load_as<ActivityData>,
                  "{\"uploads\": [{\"filename\": \"a\", \"size\": 1.5}]}",
                  "invalid type for `size` in uploads[0]: found floating-point number, expected an "
                  "unsigned 64-bit integer at line 1, column 40"},
        ShapeCase{"missing_required_key", load_as<ActivityData>,
                  "{\n  \"uploads\": [\n    {\"filename\": \"a\"}\n  ]\n}",
                  "missing required key `size` in uploads[0] at line 3, column 5"},
        ShapeCase{"null_list", load_as<ClientsData>, "{\"pending\": null}",
                  "invalid type for `pending`: found null, expected an array at line 1, column 13"},
        ShapeCase{"element_not_an_object", load_as<ClientsData>, "{\"connected\": [{}, true]}",
                  "invalid type for connected[1]: found boolean, expected an object at line 1, "
                  "column 20"},
        ShapeCase{"document_not_an_object", load_as<SessionsData>, "\n  []",
                  "invalid type: found array, expected an object at line 2, column 3"},
        ShapeCase{"too_deep", load_as<Config>,
                  "{\"x\": " + std::string(200, '[') + std::string(200, ']') + "}",
                  "nesting deeper than 128 levels at line 1, column 134"},
        ShapeCase{"first_fault_in_the_text", load_as<Config>,
                  "{\"port\": true, \"internal_port\": \"x\"}",
                  "invalid type for `port`: found boolean, expected an unsigned 16-bit integer at "
                  "line 1, column 10"},
        ShapeCase{"syntax_error_first", load_as<Config>, "{\"a\": ], \"port\": \"x\"}",
                  parse_error_of("{\"a\": ], \"port\": \"x\"}")}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(JsonFileTest, PathIsWrittenAsBuilt) {
  // The working directory belongs to the whole process. It is put back before the check below, so
  // later tests and the removal of the temporary directory do not run from inside it.
  const fs::path saved = fs::current_path();
  fs::current_path(dir_.path());
  fs::create_directory("data");
  write_file("data/clients.json", "{");
  ::testing::internal::CaptureStderr();
  (void)load_json<ClientsData>("data/clients.json");
  const std::string err = ::testing::internal::GetCapturedStderr();
  fs::current_path(saved);
  EXPECT_EQ(err, "Failed to parse data/clients.json: " + parse_error_of("{") + "\n");
}

// ---------------------------------------------------------------------------------------------
// save_json.

TEST_F(JsonFileTest, SaveWritesTheFileFormAndLeavesNoTemporary) {
  ClientsData d;
  d.pending.push_back(client("a"));
  const fs::path path = file("clients.json");
  EXPECT_FALSE(save_json(path, d));
  // The file form is indented by two spaces and, as the next check shows, has no newline at the
  // end.
  EXPECT_EQ(read_file(path), to_file_json(d).dump(2));
  EXPECT_NE(read_file(path).back(), '\n');
  EXPECT_FALSE(fs::exists(file("clients.tmp")));
  EXPECT_EQ(load_json<ClientsData>(path), d);
  // Listing the directory finds a leftover under any name, not just clients.tmp.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("clients.json"));
}

TEST_F(JsonFileTest, SaveCreatesMissingParents) {
  // Neither "a" nor "b" exists, so more than one level has to be created.
  const fs::path path = dir_.path() / "a" / "b" / "sessions.json";
  EXPECT_FALSE(save_json(path, SessionsData{}));
  EXPECT_EQ(read_file(path), "{\n  \"sessions\": []\n}");
}

TEST_F(JsonFileTest, SavedFilesAreOwnerOnly) {
  const fs::path path = file("config.json");
  const mode_t old_umask = ::umask(0);  // the mode must not depend on the umask
  EXPECT_FALSE(save_json(path, Config::make_default()));
  ::umask(old_umask);
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(JsonFileTest, LeftoverTemporaryAndOldTargetGetOwnerOnlyMode) {
  const fs::path path = file("config.json");
  const fs::path temp = file("config.tmp");
  // Sets up a temporary file as an interrupted save could leave it. Opening an existing file does
  // not apply a creation mode, so the save must set 0600 itself or make a new file.
  write_file(temp, "stale content that is longer than nothing");
  fs::permissions(temp, fs::perms(0666));
  write_file(path, "{}");
  fs::permissions(path, fs::perms(0644));
  Config c = Config::make_default();
  c.port = 9000;
  EXPECT_FALSE(save_json(path, c));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(temp));
  // The exact text shows that nothing of the stale temporary content stayed behind.
  EXPECT_EQ(read_file(path), to_file_json(c).dump(2));
}

TEST_F(JsonFileTest, SaveFailsWhenTheParentIsAFile) {
  // A regular file stands where a directory is needed, so the parent can be neither created nor
  // used.
  write_file(file("blocker"), "x");
  const fs::path path = dir_.path() / "blocker" / "clients.json";
  EXPECT_TRUE(save_json(path, ClientsData{}));
}

TEST_F(JsonFileTest, SaveFailsWhenTheTargetIsADirectory) {
  fs::create_directory(file("clients.json"));
  // A file cannot be renamed over a directory. The failure comes at the last step, after the
  // temporary file has been written in full, which is why that file is still there.
  const std::error_code ec = save_json(file("clients.json"), ClientsData{});
  EXPECT_TRUE(ec);
  EXPECT_TRUE(fs::is_directory(file("clients.json")));
  // The temporary file remains with the new content.
  EXPECT_EQ(read_file(file("clients.tmp")), to_file_json(ClientsData{}).dump(2));
}

TEST_F(JsonFileTest, SaveFailsWhenTheTemporaryCannotBeWritten) {
  const fs::path path = file("clients.json");
  ClientsData old;
  old.pending.push_back(client("old"));
  ASSERT_FALSE(save_json(path, old));
  // A directory in the temporary file's place cannot be opened for writing, so the save fails
  // before it touches the target and the old record stays readable.
  fs::create_directory(file("clients.tmp"));
  EXPECT_TRUE(save_json(path, ClientsData{}));
  EXPECT_EQ(load_json<ClientsData>(path), old);
}

TEST_F(JsonFileTest, InvalidUtf8ConfigFailsWithoutWriting) {
  Config c = Config::make_default();
  // The byte C3 starts a two-byte UTF-8 sequence, and "(" cannot continue it.
  c.shared_dir = "/srv/\xC3(";
  const std::error_code ec = save_json(file("config.json"), c);
  EXPECT_EQ(ec, std::make_error_code(std::errc::illegal_byte_sequence));
  EXPECT_FALSE(fs::exists(file("config.json")));
  // No temporary file either: the record is turned into text before any file is created.
  EXPECT_FALSE(fs::exists(file("config.tmp")));
}

TEST_F(JsonFileTest, LargeActivityRoundTrips) {
  ActivityData a;
  a.uploads.reserve(20000);
  // The sizes run from 0 to 19999 and the names differ, so a lost, repeated or reordered record
  // breaks the comparison.
  for (int i = 0; i < 20000; ++i) {
    a.uploads.push_back(UploadRecord{"file" + std::to_string(i), static_cast<std::uint64_t>(i),
                                     "dev", "2025-03-07T14:05:09.004210"});
  }
  ASSERT_FALSE(save_json(file("activity.json"), a));
  EXPECT_EQ(load_json<ActivityData>(file("activity.json")), a);
}

// ---------------------------------------------------------------------------------------------
// JsonStore.

class JsonStoreTest : public JsonFileTest {
 protected:
  // As a member of the derived class it is destroyed before the base's dir_, so the pool goes
  // before the directory that its work writes to.
  Runtime runtime_;
};

TEST_F(JsonStoreTest, LoadSaveAndUpdate) {
  JsonStore<ClientsData> store(file("clients.json"), runtime_.pool());
  EXPECT_EQ(store.path(), file("clients.json"));
  // run() hands back the coroutine's result, so the operation has finished when the next line
  // looks at the files.
  EXPECT_EQ(runtime_.run(store.load()), ClientsData{});
  EXPECT_FALSE(fs::exists(file("clients.json")));

  ClientsData d;
  d.pending.push_back(client("a"));
  runtime_.run(store.save(d));
  EXPECT_EQ(read_file(file("clients.json")), to_file_json(d).dump(2));
  EXPECT_EQ(runtime_.run(store.load()), d);

  // The client is copied to connected before it is removed from pending; in the other order
  // front() would be called on an empty list.
  const ClientsData after = runtime_.run(store.update([](ClientsData& c) {
    c.connected.push_back(c.pending.front());
    c.remove_pending_client("a");
  }));
  EXPECT_TRUE(after.pending.empty());
  ASSERT_EQ(after.connected.size(), 1u);
  // The state that update returned is the one that was written.
  EXPECT_EQ(runtime_.run(store.load()), after);
  EXPECT_FALSE(fs::exists(file("clients.tmp")));
}

TEST_F(JsonStoreTest, UpdateReplacesAMalformedFile) {
  write_file(file("clients.json"), "{");
  JsonStore<ClientsData> store(file("clients.json"), runtime_.pool());
  ::testing::internal::CaptureStderr();
  // The malformed file reads as the default, the change is applied to that and the save replaces
  // the file. This differs from a file that cannot be opened, where the update fails.
  const ClientsData after =
      runtime_.run(store.update([](ClientsData& c) { c.pending.push_back(client("n")); }));
  // Exactly one message: the update reads the file once.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to parse " + file("clients.json").string() + ": " + parse_error_of("{") + "\n");
  ASSERT_EQ(after.pending.size(), 1u);
  EXPECT_EQ(read_file(file("clients.json")), to_file_json(after).dump(2));
}

TEST_F(JsonStoreTest, UpdateReturnsTheChangeWhenTheSaveFails) {
  ClientsData old;
  old.connected.push_back(client("old"));
  ASSERT_FALSE(save_json(file("clients.json"), old));
  fs::create_directory(file("clients.tmp"));  // makes every save fail, even as root
  JsonStore<ClientsData> store(file("clients.json"), runtime_.pool());
  ::testing::internal::CaptureStderr();
  const ClientsData after =
      runtime_.run(store.update([](ClientsData& c) { c.pending.push_back(client("new")); }));
  // This save fails as well. A failed save is told through the result, which is dropped here, and
  // not on stderr.
  runtime_.run(store.save(ClientsData{}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(after.pending.size(), 1u);
  // The returned record holds both the old file's content and the change, although only the old
  // content is on disk.
  EXPECT_EQ(after.connected, old.connected);
  EXPECT_EQ(runtime_.run(store.load()), old);
}

TEST_F(JsonStoreTest, UpdateReturnsTheChangeWhenTheDataDirCannotBeCreated) {
  write_file(file("not-a-dir"), "x");
  JsonStore<SessionsData> store(dir_.path() / "not-a-dir" / "sessions.json", runtime_.pool());
  ::testing::internal::CaptureStderr();
  const SessionsData after =
      runtime_.run(store.update([](SessionsData& s) { s.sessions.push_back(session("t")); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(after.sessions.size(), 1u);
  // A path that runs through a regular file counts as missing: the load gives the default and does
  // not throw StoreUnavailable.
  EXPECT_EQ(runtime_.run(store.load()), SessionsData{});
}

TEST_F(JsonStoreTest, ReadOnlyDirectoryKeepsTheOldContent) {
  const fs::path data = dir_.path() / "ro";
  fs::create_directory(data);
  SessionsData old;
  old.sessions.push_back(session("old"));
  ASSERT_FALSE(save_json(data / "sessions.json", old));
  // Without write permission on the directory the temporary file cannot be created, though the
  // existing file can still be read.
  fs::permissions(data, fs::perms(0500));
  if (::access(data.c_str(), W_OK) == 0) {
    // The permission is given back before the skip, because GTEST_SKIP leaves the test and the
    // last line would not run.
    fs::permissions(data, fs::perms(0700));
    GTEST_SKIP() << "directory permissions do not bind this user (root); "
                    "UpdateReturnsTheChangeWhenTheSaveFails covers the failed save";
  }
  JsonStore<SessionsData> store(data / "sessions.json", runtime_.pool());
  ::testing::internal::CaptureStderr();
  const SessionsData after =
      runtime_.run(store.update([](SessionsData& s) { s.sessions.clear(); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(after.sessions.empty());
  EXPECT_EQ(runtime_.run(store.load()), old);
  // The directory must be writable again for its content to be removed.
  fs::permissions(data, fs::perms(0700));
}

TEST_F(JsonStoreTest, ConcurrentUpdatesAllLand) {
  JsonStore<ClientsData> store(file("clients.json"), runtime_.pool());
  constexpr int kUpdates = 64;
  std::vector<std::future<ClientsData>> done;
  for (int i = 0; i < kUpdates; ++i) {
    // All updates are started without waiting for one another, so they can queue up. The change
    // captures i by value because it may run after the loop has moved on.
    done.push_back(runtime_.spawn(store.update(
        [i](ClientsData& c) { c.pending.push_back(client("c" + std::to_string(i))); })));
  }
  // Updates that queue up are applied together, yet each caller gets the state its own change
  // produced: the results hold 1, 2, ... kUpdates clients, ending with the caller's own.
  std::set<std::size_t> sizes;
  for (int i = 0; i < kUpdates; ++i) {
    const ClientsData result = done[static_cast<std::size_t>(i)].get();
    ASSERT_FALSE(result.pending.empty());
    EXPECT_EQ(result.pending.back().id, std::string("c").append(std::to_string(i)));
    sizes.insert(result.pending.size());
  }
  // With no empty result, 64 different sizes of which the largest is 64 can only be 1 to 64, each
  // once. Two callers given the same state would make the set smaller.
  EXPECT_EQ(sizes.size(), static_cast<std::size_t>(kUpdates));
  EXPECT_EQ(*sizes.rbegin(), static_cast<std::size_t>(kUpdates));
  const ClientsData d = runtime_.run(store.load());
  ASSERT_EQ(d.pending.size(), static_cast<std::size_t>(kUpdates));
  // The count alone would not notice one client stored twice in place of another; the set of ids
  // does.
  std::set<std::string> ids;
  for (const Client& c : d.pending) ids.insert(c.id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kUpdates));
}

TEST_F(JsonStoreTest, OneStoreRunsOneOperationAtATime) {
  JsonStore<SessionsData> store(file("sessions.json"), runtime_.pool());
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::future<SessionsData>> done;
  for (int i = 0; i < 8; ++i) {
    // Capturing by reference is fine here since the loop of get() calls below waits for all
    // changes before the counters go out of scope.
    done.push_back(runtime_.spawn(store.update([&](SessionsData& s) {
      const int now = ++inside;
      int seen = most.load();
      // Raises most to now unless it is already as high. A failed exchange reloads seen, so the
      // loop ends once this value is stored or another thread has stored one at least as large.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Staying inside for a while gives a second change, if one could run at the same time, the
      // chance to be counted.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      s.sessions.push_back(Session{});
      --inside;
    })));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(runtime_.run(store.load()).sessions.size(), 8u);
}

TEST_F(JsonStoreTest, ChangesRunOnThePoolNotOnAnIoThread) {
  JsonStore<SessionsData> store(file("sessions.json"), runtime_.pool());
  // Starts as true, so the test also fails if the change does not run at all.
  std::atomic<bool> on_io{true};
  runtime_.run(store.update(
      [&](SessionsData&) { on_io = runtime_.io().get_executor().running_in_this_thread(); }));
  EXPECT_FALSE(on_io.load());
}

TEST(JsonStoreOrder, OperationsRunInArrivalOrder) {
  TempDir dir;
  // One I/O thread fixes the order of arrival. Four pool threads could run changes side by side,
  // so the order seen in the file has to come from the store and not from a single worker.
  Runtime runtime(/*io_threads=*/1, /*pool_threads=*/4);
  JsonStore<ClientsData> store(dir.path() / "clients.json", runtime.pool());
  std::vector<std::future<ClientsData>> done;
  // Issued from the one I/O thread in this order, so they arrive at the lock in this order.
  std::promise<void> issued;
  asio::post(runtime.io(), [&] {
    for (int i = 0; i < 20; ++i) {
      done.push_back(runtime.spawn(
          store.update([i](ClientsData& c) { c.pending.push_back(client(std::to_string(i))); })));
    }
    // Set only after the last push_back. Waiting for it makes the vector filled on the I/O thread
    // visible to this thread, which then reads it.
    issued.set_value();
  });
  issued.get_future().get();
  for (auto& f : done) f.get();
  const ClientsData d = runtime.run(store.load());
  ASSERT_EQ(d.pending.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(d.pending[i].id, std::to_string(i));
}

TEST_F(JsonStoreTest, DifferentStoresProceedInParallel) {
  JsonStore<SessionsData> sessions(file("sessions.json"), runtime_.pool());
  JsonStore<ActivityData> activity(file("activity.json"), runtime_.pool());
  std::promise<void> activity_ran;
  std::shared_future<void> activity_done = activity_ran.get_future().share();
  std::atomic<bool> saw_parallel{false};
  // The sessions change waits (bounded) for the activity change; with a shared lock the wait
  // would time out.
  auto first = runtime_.spawn(sessions.update([&](SessionsData&) {
    // The wait blocks a pool thread, so the test needs a second one for the activity change.
    saw_parallel = activity_done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }));
  // Gives the sessions change time to start and hold its store. If the activity change ran first,
  // the wait would end at once and show nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto second = runtime_.spawn(activity.update([&](ActivityData&) { activity_ran.set_value(); }));
  first.get();
  second.get();
  EXPECT_TRUE(saw_parallel.load());
}

TEST_F(JsonStoreTest, AnUnreadableFileFailsTheUpdateAndKeepsItsContent) {
  if (!DescriptorsExhausted::possible()) GTEST_SKIP() << "not under a sanitizer";
  SessionsData old;
  old.sessions.push_back(session("old"));
  ASSERT_FALSE(save_json(file("sessions.json"), old));
  JsonStore<SessionsData> store(file("sessions.json"), runtime_.pool());
  {
    DescriptorsExhausted exhausted;
    // Both operations are started and awaited while the descriptors are gone; waiting after the
    // scope would let them open the file and succeed.
    auto update =
        runtime_.spawn(store.update([](SessionsData& s) { s.sessions.push_back(session("new")); }));
    auto load = runtime_.spawn(store.load());
    EXPECT_THROW(update.get(), StoreUnavailable);
    EXPECT_THROW(load.get(), StoreUnavailable);
  }
  // The file's text is compared directly, so even a rewrite with the same meaning but another form
  // would show.
  EXPECT_EQ(read_file(file("sessions.json")), to_file_json(old).dump(2));
  EXPECT_EQ(runtime_.run(store.load()), old);
}

// The smallest activity record that can be inserted; only the file name varies between callers.
ActivityData one_upload(const char* name) {
  ActivityData a;
  a.uploads.push_back(UploadRecord{name, 1, "dev", "2025-03-07T14:05:09.004210"});
  return a;
}

// The streamed insertion into activity.json fails like an update when the file exists but
// cannot be opened, alone or batched with other operations, and writes nothing over it.
TEST_F(JsonStoreTest, AnActivityFileThatCannotBeOpenedFailsTheInsertion) {
  fs::create_symlink(file("activity.json"), file("activity.json"));
  // The free function is checked on its own first, then the same failure through the store.
  EXPECT_THROW((void)prepend_json(file("activity.json"), one_upload("new")), StoreUnavailable);
  JsonStore<ActivityData> store(file("activity.json"), runtime_.pool());
  // The three operations are issued back to back, so they may run alone or in one batch; each must
  // report the failure through its own future.
  auto first = runtime_.spawn(store.prepend(one_upload("a")));
  auto load = runtime_.spawn(store.load());
  auto second = runtime_.spawn(store.prepend(one_upload("b")));
  EXPECT_THROW(first.get(), StoreUnavailable);
  EXPECT_THROW(load.get(), StoreUnavailable);
  EXPECT_THROW(second.get(), StoreUnavailable);
  // A save that renamed its temporary file into place would have replaced the link with a regular
  // file.
  EXPECT_TRUE(fs::is_symlink(file("activity.json")));
  EXPECT_FALSE(fs::exists(file("activity.tmp")));
}

TEST_F(JsonStoreTest, OutOfDescriptorsTheActivityInsertionFailsAndKeepsTheFile) {
  if (!DescriptorsExhausted::possible()) GTEST_SKIP() << "not under a sanitizer";
  const ActivityData old = one_upload("old");
  ASSERT_FALSE(save_json(file("activity.json"), old));
  JsonStore<ActivityData> store(file("activity.json"), runtime_.pool());
  {
    DescriptorsExhausted exhausted;
    auto insertion = runtime_.spawn(store.prepend(one_upload("new")));
    // The change does nothing, yet the update fails: the file has to be read before any change is
    // applied.
    auto update = runtime_.spawn(store.update([](ActivityData&) {}));
    EXPECT_THROW(insertion.get(), StoreUnavailable);
    EXPECT_THROW(update.get(), StoreUnavailable);
  }
  EXPECT_EQ(runtime_.run(store.load()), old);
}

TEST_F(JsonStoreTest, SaveReportsItsResult) {
  JsonStore<ClientsData> store(file("clients.json"), runtime_.pool());
  EXPECT_FALSE(runtime_.run(store.save(ClientsData{})));
  // Blocks the temporary file's place, so the second save returns an error where the first
  // returned none.
  fs::create_directory(file("clients.tmp"));
  EXPECT_TRUE(runtime_.run(store.save(ClientsData{})));
}

TEST_F(JsonStoreTest, AThrowingChangeSavesNothingAndReleasesTheLock) {
  JsonStore<SessionsData> store(file("sessions.json"), runtime_.pool());
  auto failed = runtime_.spawn(
      store.update([](SessionsData&) { throw std::runtime_error("change failed"); }));
  // The exception of the change reaches the caller unchanged through the future.
  EXPECT_THROW(failed.get(), std::runtime_error);
  EXPECT_FALSE(fs::exists(file("sessions.json")));
  // If the failed change had kept the lock, this update would wait for it without end.
  runtime_.run(store.update([](SessionsData& s) { s.sessions.push_back(session("x")); }));
  EXPECT_EQ(runtime_.run(store.load()).sessions.size(), 1u);
}

// The changes queued behind a blocked one are applied as one batch, so the throwing change
// meets a record that holds unsaved changes of the changes before it. Whatever the batching,
// what the throwing change did before it threw is neither saved nor seen by later changes.
TEST(JsonStoreBatch, AThrowingChangeLeavesTheRecordAsBeforeIt) {
  TempDir dir;
  // With a single pool thread the blocked first change occupies the only worker, so the other
  // three have to queue behind it.
  Runtime runtime(/*io_threads=*/1, /*pool_threads=*/1);
  JsonStore<ClientsData> store(dir.path() / "clients.json", runtime.pool());
  // Makes a change that owns a copy of the id, since it runs after the call that built it has
  // returned.
  auto add = [](std::string id) {
    return [id](ClientsData& c) { c.pending.push_back(client(id)); };
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<ClientsData>> done;
  std::promise<void> issued;
  asio::post(runtime.io(), [&] {
    // Waits for the release, bounded so that a fault elsewhere cannot hang the test, and only then
    // adds its client.
    done.push_back(runtime.spawn(store.update([&, released](ClientsData& c) {
      (void)released.wait_for(std::chrono::seconds(10));
      add("first")(c);
    })));
    done.push_back(runtime.spawn(store.update(add("second"))));
    // Alters both lists before it throws, so undoing only one of them would be noticed.
    done.push_back(runtime.spawn(store.update([&](ClientsData& c) {
      add("half-done")(c);
      c.connected.push_back(client("half-done"));
      throw std::runtime_error("change failed");
    })));
    done.push_back(runtime.spawn(store.update(add("third"))));
    issued.set_value();
  });
  issued.get_future().get();
  // The first change is let go only when all four updates have been issued.
  release.set_value();
  // The last update's result comes first, as it should hold all that was kept: "first", "second"
  // and "third", without "half-done".
  const ClientsData last = done[3].get();
  std::vector<std::string> ids;
  for (const Client& c : last.pending) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_THROW(done[2].get(), std::runtime_error);
  // The second caller sees two clients, the state right after its own change and not the end of
  // the batch.
  EXPECT_EQ(done[1].get().pending.size(), 2u);
  // Read from the file and not through the store, so this checks what was really written.
  const ClientsData saved = load_json<ClientsData>(dir.path() / "clients.json");
  EXPECT_EQ(saved, last);
  EXPECT_TRUE(saved.connected.empty());
}

}  // namespace
}  // namespace pontoon
