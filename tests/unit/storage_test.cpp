// Storage and the status snapshot.

#include "storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "record_oracle.hpp"
#include "store_fixtures.hpp"

namespace pontoon {
namespace {

namespace fs = std::filesystem;
using test_support::named_client;
using test_support::read_file;
using test_support::Runtime;
using test_support::session;
using test_support::TempDir;
using test_support::write_file;

// Each test gets its own temporary directory and a runtime with a worker pool. Operations of
// storage_ are coroutines: runtime_.run drives one to its result, while runtime_.spawn starts one
// and returns a future, which is how tests get overlapping operations. Results are mostly checked
// by reading the files directly with load_json or read_file, so an expectation about the disk does
// not depend on the storage's own loads.
class StorageTest : public ::testing::Test {
 protected:
  // The fixture only builds this path. Tests that seed a file by hand create the directory first,
  // and the others leave its creation to the storage.
  fs::path data() const { return dir_.path() / "data"; }
  fs::path file(const char* name) const { return data() / name; }

  // The order of these members matters: storage_ is built from the path of dir_ and the pool of
  // runtime_, and it is destroyed before both of them.
  TempDir dir_;
  Runtime runtime_;
  Storage storage_{dir_.path() / "data", runtime_.pool()};
};

TEST_F(StorageTest, KeepsTheDataDirAsGiven) {
  EXPECT_EQ(storage_.data_dir(), dir_.path() / "data");
  // A relative path stays relative and is not resolved against the working directory.
  Storage relative("data", runtime_.pool());
  EXPECT_EQ(relative.data_dir(), fs::path("data"));
}

TEST_F(StorageTest, ResetOnAnEmptyDirCreatesThreeFiles) {
  runtime_.run(storage_.reset_sharing_state());
  EXPECT_TRUE(fs::exists(file("config.json")));
  EXPECT_EQ(read_file(file("sessions.json")), "{\n  \"sessions\": []\n}");
  EXPECT_EQ(read_file(file("clients.json")), "{\n  \"pending\": [],\n  \"connected\": []\n}");
  // Activity is not part of the sharing state, so a reset does not even create an empty file for
  // it.
  EXPECT_FALSE(fs::exists(file("activity.json")));
  std::vector<std::string> names;
  // Listing the whole directory also shows that no temporary file, such as a config.tmp, stays
  // behind after the saves.
  for (const auto& entry : fs::directory_iterator(data())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names,
              ::testing::UnorderedElementsAre("config.json", "sessions.json", "clients.json"));

  // With no config to load, the reset stores the defaults, with the upload directory already
  // expanded rather than in its short form.
  const Config stored = load_json<Config>(file("config.json"));
  EXPECT_FALSE(stored.sharing_enabled);
  EXPECT_EQ(stored.port, 8080);
  EXPECT_EQ(stored.internal_port, 8765);
  EXPECT_EQ(stored.upload_dir, expand_dir(default_share_dir()));
  // The secret made during the reset's load is now the stored one.
  EXPECT_EQ(runtime_.run(storage_.load_config()).server_secret, stored.server_secret);
  EXPECT_EQ(runtime_.run(storage_.load_config()).server_secret, stored.server_secret);
}

TEST_F(StorageTest, ResetEndsTheSharingPeriodAndKeepsTheRest) {
  fs::create_directories(data());
  // Every value here differs from what a reset to defaults would give, so a lost field shows.
  // Sharing starts as true to make its change visible, and "/u/./x" is left unnormalised on
  // purpose.
  write_file(file("config.json"),
             R"({"upload_dir":"/u/./x","shared_dir":"/s","port":9000,"sharing_enabled":true,
                 "server_secret":"keep","auto_start":true})");
  SessionsData sessions;
  sessions.sessions.push_back(session("token", "c"));
  // save_json returns something that tests true on failure, so ASSERT_FALSE stops the test when
  // seeding goes wrong.
  ASSERT_FALSE(save_json(file("sessions.json"), sessions));
  ClientsData clients;
  clients.pending.push_back(named_client("p"));
  clients.connected.push_back(named_client("c"));
  ASSERT_FALSE(save_json(file("clients.json"), clients));
  ActivityData activity;
  activity.uploads.push_back(UploadRecord{"f", 1, "d", "t"});
  ASSERT_FALSE(save_json(file("activity.json"), activity));
  // The raw text is kept, not the parsed record, so that a rewrite with other formatting would be
  // noticed as well.
  const std::string activity_text = read_file(file("activity.json"));

  runtime_.run(storage_.reset_sharing_state());

  const Config c = load_json<Config>(file("config.json"));
  EXPECT_FALSE(c.sharing_enabled);
  EXPECT_EQ(c.upload_dir, "/u/x");  // written back in normalised form
  EXPECT_EQ(c.shared_dir, "/s");
  EXPECT_EQ(c.port, 9000);
  EXPECT_EQ(c.server_secret, "keep");
  EXPECT_TRUE(c.auto_start);
  EXPECT_EQ(load_json<SessionsData>(file("sessions.json")), SessionsData{});
  EXPECT_EQ(load_json<ClientsData>(file("clients.json")), ClientsData{});
  EXPECT_EQ(read_file(file("activity.json")), activity_text);
}

TEST_F(StorageTest, ResetCarriesOnWhenTheConfigSaveFails) {
  // A directory now holds the name that a config save needs for its temporary file. The call also
  // creates the data directory itself, so the saves of the other two files can still succeed.
  fs::create_directories(file("config.tmp"));  // every config save fails
  runtime_.run(storage_.reset_sharing_state());
  // The failed save leaves no config.json at all, not an empty or partial one.
  EXPECT_FALSE(fs::exists(file("config.json")));
  EXPECT_EQ(load_json<SessionsData>(file("sessions.json")), SessionsData{});
  EXPECT_EQ(load_json<ClientsData>(file("clients.json")), ClientsData{});
}

TEST_F(StorageTest, ResetWithAnUnwritableDataDirHasNoEffectAndNoMessage) {
  // A regular file as the parent makes creating the data directory fail for every user. Removed
  // permission bits would not do, since root ignores them.
  write_file(dir_.path() / "file", "x");
  Storage blocked(dir_.path() / "file" / "data", runtime_.pool());
  ::testing::internal::CaptureStderr();
  // The failure does not reach the caller either: an exception from the reset would end the test
  // here.
  runtime_.run(blocked.reset_sharing_state());
  // The snapshot still answers, falling back to a default config and empty client lists.
  const StatusSnapshot s = runtime_.run(blocked.status_snapshot());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.connected_clients, 0u);
}

TEST_F(StorageTest, SnapshotWithoutSharingHasNulls) {
  fs::create_directories(data());
  // The ports and directories are set but sharing_enabled is absent. The nulls expected below
  // therefore come from sharing being off, not from missing values.
  write_file(file("config.json"),
             R"({"port":9000,"internal_port":9001,"upload_dir":"/u","shared_dir":"/s"})");
  ClientsData clients;
  // Two pending clients against one connected client make swapped counts visible.
  clients.pending = {named_client("a"), named_client("b")};
  clients.connected = {named_client("c")};
  ASSERT_FALSE(save_json(file("clients.json"), clients));

  const StatusSnapshot s = runtime_.run(storage_.status_snapshot());
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.sharing_enabled);
  EXPECT_FALSE(s.port.has_value());
  EXPECT_FALSE(s.internal_port.has_value());
  EXPECT_FALSE(s.upload_dir.has_value());
  EXPECT_FALSE(s.shared_dir.has_value());
  EXPECT_EQ(s.connected_clients, 1u);
  EXPECT_EQ(s.pending_clients, 2u);
  // On the wire the absent values appear as explicit nulls instead of being left out, and the keys
  // come in alphabetical order.
  EXPECT_EQ(to_wire_json(s).dump(),
            R"({"connected_clients":1,"internal_port":null,"pending_clients":2,"port":null,)"
            R"("running":false,"shared_dir":null,"sharing_enabled":false,"upload_dir":null})");
}

TEST_F(StorageTest, SnapshotWithSharingHasTheNormalisedValues) {
  fs::create_directories(data());
  // Both paths need normalising: in "/u/../in/" the ".." cancels "u" and the last slash goes,
  // giving "/in", while "/s//x/." loses its double slash and its dot, giving "/s/x". No
  // clients.json is written, so both counts must be 0.
  write_file(file("config.json"), R"({"sharing_enabled":true,"port":9000,"internal_port":9001,
                                      "upload_dir":"/u/../in/","shared_dir":"/s//x/."})");
  const StatusSnapshot s = runtime_.run(storage_.status_snapshot());
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.sharing_enabled);
  EXPECT_EQ(s.port, 9000);
  EXPECT_EQ(s.internal_port, 9001);
  EXPECT_EQ(s.upload_dir, "/in");
  EXPECT_EQ(s.shared_dir, "/s/x");
  EXPECT_EQ(s.connected_clients, 0u);
  EXPECT_EQ(s.pending_clients, 0u);
  EXPECT_EQ(to_wire_json(s).dump(),
            R"({"connected_clients":0,"internal_port":9001,"pending_clients":0,"port":9000,)"
            R"("running":true,"shared_dir":"/s/x","sharing_enabled":true,"upload_dir":"/in"})");
}

TEST_F(StorageTest, LoadConfigNormalisesWithoutWritingBack) {
  fs::create_directories(data());
  const std::string text = R"({"upload_dir":"~/in","shared_dir":"out"})";
  write_file(file("config.json"), text);
  const Config c = runtime_.run(storage_.load_config());
  const std::string home = home_dir();
  ASSERT_EQ(home.front(), '/') << "the test expects an absolute HOME";
  // The expected value is normalised too, because HOME may itself end in a slash or contain parts
  // that normalising removes.
  EXPECT_EQ(c.upload_dir, normalize_path(home + "/in"));
  // A relative directory is resolved against the working directory of the process, not against the
  // data directory.
  EXPECT_EQ(c.shared_dir, (fs::current_path() / "out").string());
  EXPECT_EQ(read_file(file("config.json")), text);

  // Only an explicit save puts the normalised paths into the file.
  runtime_.run(storage_.save_config(c));
  EXPECT_EQ(load_json<Config>(file("config.json")).upload_dir, c.upload_dir);
}

TEST_F(StorageTest, SaveConfigWritesTheRecordAsGiven) {
  Config c = Config::make_default();
  // The tilde must reach the file unexpanded, since normalising belongs to loading and not to
  // saving.
  c.upload_dir = "~/raw";
  c.port = 5;  // not validated here
  runtime_.run(storage_.save_config(c));
  // Comparing text instead of records also fixes the layout, an indentation of two spaces.
  EXPECT_EQ(read_file(file("config.json")), to_file_json(c).dump(2));
}

TEST_F(StorageTest, MissingConfigGivesAFreshSecretOnEveryLoad) {
  const Config a = runtime_.run(storage_.load_config());
  const Config b = runtime_.run(storage_.load_config());
  // A generated secret is neither cached nor written by a load, so two loads disagree until one of
  // the configs is saved.
  EXPECT_NE(a.server_secret, b.server_secret);
  EXPECT_FALSE(fs::exists(file("config.json")));
  runtime_.run(storage_.save_config(a));
  EXPECT_EQ(runtime_.run(storage_.load_config()).server_secret, a.server_secret);
}

TEST_F(StorageTest, MalformedConfigReportsOnEveryLoad) {
  // The message prints the path as the storage was given it, so a relative data directory makes
  // the expected text predictable. The working directory belongs to the whole process and is put
  // back before the first assertion that could leave the test early.
  const fs::path saved = fs::current_path();
  fs::current_path(dir_.path());
  Storage relative("data", runtime_.pool());
  fs::create_directories("data");
  // This is well-formed JSON, but 70000 exceeds 65535, the highest port number. It is handled as a
  // parse failure, and the load returns the default port 8080.
  write_file("data/config.json", "{\"port\": 70000}");
  ::testing::internal::CaptureStderr();
  const Config a = runtime_.run(relative.load_config());
  (void)runtime_.run(relative.load_config());
  const std::string err = ::testing::internal::GetCapturedStderr();
  fs::current_path(saved);
  EXPECT_EQ(a.port, 8080);
  const std::string line = "Failed to parse data/config.json: ";
  // Position 0 means that nothing precedes the first message. The search from position 1 then
  // finds the second message, and the count of two newlines shows that each load wrote exactly one
  // line.
  ASSERT_EQ(err.find(line), 0u) << err;
  EXPECT_NE(err.find(line, 1), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
}

TEST_F(StorageTest, UpdatesAndLoads) {
  // An update returns the record as its callback left it. Comparing that with a later load, or
  // with the file, shows that the returned and the stored state agree.
  const ClientsData clients = runtime_.run(
      storage_.update_clients([](ClientsData& c) { c.pending.push_back(named_client("p")); }));
  EXPECT_EQ(runtime_.run(storage_.load_clients()), clients);
  const SessionsData sessions = runtime_.run(
      storage_.update_sessions([](SessionsData& s) { s.sessions.push_back(session("s")); }));
  EXPECT_EQ(runtime_.run(storage_.load_sessions()), sessions);
  const ActivityData activity = runtime_.run(storage_.update_activity([](ActivityData& a) {
    a.downloads.insert(a.downloads.begin(), DownloadRecord{"f", 3, "d", "t"});
  }));
  EXPECT_EQ(load_json<ActivityData>(file("activity.json")), activity);
}

// The sessions update blocks inside its callback until the activity update has run. If both stores
// shared one queue, the activity update could not start, the wait would time out and parallel
// would stay false.
TEST_F(StorageTest, ActivityAndSessionsUpdatesDoNotWaitForEachOther) {
  std::promise<void> activity_ran;
  std::shared_future<void> activity_done = activity_ran.get_future().share();
  std::atomic<bool> parallel{false};
  auto sessions = runtime_.spawn(storage_.update_sessions([&](SessionsData&) {
    // The time limit turns a failure into a false result instead of a test that hangs.
    parallel = activity_done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto activity =
      runtime_.spawn(storage_.update_activity([&](ActivityData&) { activity_ran.set_value(); }));
  // Both futures must be collected before the test returns, because the callbacks refer to its
  // local variables.
  sessions.get();
  activity.get();
  EXPECT_TRUE(parallel.load());
}

// An update holding the store makes the insertions behind it queue up and run as one batch,
// with a load among them that must see those before it.
TEST_F(StorageTest, InsertionsQueuedTogetherAllLand) {
  // The callback sleeps for 50 ms while it holds the activity store. The test waits 10 ms for it
  // to start, which leaves about 40 ms to queue the twenty insertions behind it.
  auto hold = runtime_.spawn(storage_.update_activity([](ActivityData& a) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    a.downloads.push_back(DownloadRecord{"held", 1, "d", "t"});
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::future<void>> inserts;
  for (int i = 0; i < 20; ++i) {
    ActivityData front;
    front.uploads.push_back(UploadRecord{"f" + std::to_string(i), 1, "d", "t"});
    inserts.push_back(runtime_.spawn(storage_.prepend_activity(std::move(front))));
  }
  hold.get();
  for (auto& insert : inserts) insert.get();
  // Only the number of uploads is checked, since insertions spawned together may queue in any
  // order. The held download must survive as well, which shows that the batch was built on the
  // result of the update before it.
  const ActivityData data = load_json<ActivityData>(file("activity.json"));
  EXPECT_EQ(data.uploads.size(), 20u);
  EXPECT_EQ(data.downloads, (std::vector<DownloadRecord>{{"held", 1, "d", "t"}}));
  // An update that changes nothing returns the current record, so this compares the storage's own
  // view with the file.
  const ActivityData updated = runtime_.run(storage_.update_activity([](ActivityData&) {}));
  EXPECT_EQ(updated, data);
}

// Counts the open descriptors of this process through the Linux /proc file system. The iterator's
// own descriptor is counted too, but equally in each call, so comparing two results stays valid.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// The versions that updates replace are kept open only until their batch has been answered.
TEST_F(StorageTest, ReplacedVersionsAreClosedAfterwards) {
  runtime_.run(storage_.update_sessions([](SessionsData&) {}));
  // The baseline follows a first update, so that a descriptor which such an update opens for good
  // does not look like a leak.
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    runtime_.run(storage_.update_sessions([](SessionsData& s) { s.sessions.clear(); }));
    ActivityData front;
    front.downloads.push_back(DownloadRecord{"f", 1, "d", "t"});
    runtime_.run(storage_.prepend_activity(std::move(front)));
  }
  // Replaced versions may be closed slightly after the caller has its answer, so the count is
  // polled for up to 200 times 10 ms, about two seconds. A real leak outlasts that and fails the
  // comparison below.
  for (int wait = 0; wait < 200 && open_descriptors() > before; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(load_json<ActivityData>(file("activity.json")).downloads.size(), 20u);
}

// Builds a one-record insertion whose device and time are empty, to be filled in by a completion
// callback or left as they are.
ActivityData upload_to_complete(const char* name) {
  ActivityData front;
  front.uploads.push_back(UploadRecord{name, 1, "", ""});
  return front;
}

// An insertion completed on the pool reads sessions.json as the last finished update left it,
// without going through the sessions queue: the device of a session written just before, then
// "Unknown" once the session is gone.
TEST_F(StorageTest, AnInsertionCompletedOnThePoolSeesTheLastSessionUpdate) {
  // The completion is a plain function and cannot await a coroutine, hence the direct read through
  // load_sessions_now. It edits the record before it is inserted.
  const auto complete_with_device = [this](ActivityData& front) {
    front.uploads.front().from_device = storage_.load_sessions_now().device_of("tok");
    front.uploads.front().at = "t";
  };
  runtime_.run(storage_.update_sessions([](SessionsData& s) {
    s.sessions.push_back(session("tok"));
    s.sessions.back().device = "phone";
  }));
  runtime_.run(storage_.prepend_activity(upload_to_complete("a"), complete_with_device));
  runtime_.run(storage_.update_sessions([](SessionsData& s) { s.sessions.clear(); }));
  runtime_.run(storage_.prepend_activity(upload_to_complete("b"), complete_with_device));
  // The newest insertion comes first. Record "a" keeps "phone" although its session is gone by
  // now, because the device was looked up once, at insertion, and stored as text.
  EXPECT_EQ(load_json<ActivityData>(file("activity.json")).uploads,
            (std::vector<UploadRecord>{{"b", 1, "Unknown", "t"}, {"a", 1, "phone", "t"}}));
}

// A completion that throws inserts nothing of its own and hands its exception to its caller;
// the insertions batched with it still land.
TEST_F(StorageTest, AThrowingCompletionInsertsNothingAndSparesItsBatch) {
  // This update keeps the store busy for 50 ms so that the three insertions below wait behind it
  // and can be taken as one batch.
  auto hold = runtime_.spawn(storage_.update_activity(
      [](ActivityData&) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto before = runtime_.spawn(storage_.prepend_activity(upload_to_complete("before")));
  auto failed = runtime_.spawn(storage_.prepend_activity(
      upload_to_complete("failed"), [](ActivityData&) { throw std::runtime_error("no device"); }));
  auto after = runtime_.spawn(storage_.prepend_activity(upload_to_complete("after")));
  hold.get();
  before.get();
  EXPECT_THROW(failed.get(), std::runtime_error);
  after.get();
  // The three were spawned together, so they may have queued in any order.
  EXPECT_THAT(load_json<ActivityData>(file("activity.json")).uploads,
              ::testing::UnorderedElementsAre(UploadRecord{"after", 1, "", ""},
                                              UploadRecord{"before", 1, "", ""}));
}

// Work that follows a session update runs in the update's job, once the change is on disk,
// and before the caller resumes.
TEST_F(StorageTest, WorkAfterASessionUpdateSeesItSavedBeforeTheCallerResumes) {
  // Empty optionals tell a callback that never ran from one that received an empty record.
  std::optional<SessionsData> passed, on_disk;
  const SessionsData result = runtime_.run(
      storage_.update_sessions([](SessionsData& s) { s.sessions.push_back(session("a")); },
                               [&](const SessionsData& s) {
                                 passed = s;
                                 // Reading the file from inside the callback proves the order: had
                                 // the work run before the save, the new session would be missing
                                 // here.
                                 on_disk = storage_.load_sessions_now();
                               }));
  EXPECT_EQ(result.sessions.size(), 1u);
  EXPECT_EQ(passed, result);
  EXPECT_EQ(on_disk, result);
}

// Follow-up work that throws hands its exception to its caller; its change stays saved, and the
// operations batched with it are answered as usual.
TEST_F(StorageTest, ThrowingWorkAfterAnUpdateKeepsTheChangeAndSparesItsBatch) {
  // Holding the sessions store lets the failing and the ordinary update queue up together behind
  // this one.
  auto hold = runtime_.spawn(storage_.update_sessions(
      [](SessionsData&) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto failing = runtime_.spawn(
      storage_.update_sessions([](SessionsData& s) { s.sessions.push_back(session("a")); },
                               [](const SessionsData&) { throw std::runtime_error("after"); }));
  auto other = runtime_.spawn(
      storage_.update_sessions([](SessionsData& s) { s.sessions.push_back(session("b")); }));
  hold.get();
  EXPECT_THROW(failing.get(), std::runtime_error);
  other.get();
  // Both "a" and "b" are stored: the exception came after the save of "a" and did not roll it
  // back.
  EXPECT_EQ(runtime_.run(storage_.load_sessions()).sessions.size(), 2u);
}

// The first update sleeps between receiving the record and changing it. If the second could run in
// that gap, both would start from an empty list and the later save would leave one session instead
// of two.
TEST_F(StorageTest, TwoSessionUpdatesBothLand) {
  auto a = runtime_.spawn(storage_.update_sessions([](SessionsData& s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.sessions.push_back(session("a"));
  }));
  auto b = runtime_.spawn(
      storage_.update_sessions([](SessionsData& s) { s.sessions.push_back(session("b")); }));
  a.get();
  b.get();
  EXPECT_EQ(runtime_.run(storage_.load_sessions()).sessions.size(), 2u);
}

}  // namespace
}  // namespace pontoon
