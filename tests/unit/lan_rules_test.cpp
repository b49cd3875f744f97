// The LAN server's rules run through its router on a fake exchange: which paths a download may
// reach, the file names it announces, what an offer lists, and which pages may open the client
// socket.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "browser.hpp"
#include "fake_exchange.hpp"
#include "server.hpp"

namespace pontoon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::FakeExchange;

// The constructor stores this token in the approved session and get() sends it as the cookie. The
// two must match for a request to count as coming from that session.
constexpr const char* kToken = "0b5e0c9e-7a62-4c1e-9d0b-3f4c5a6b7c8d";

// The stream is a temporary, so it is flushed and closed by the end of its statement and a request
// made afterwards reads the full content. Binary mode keeps the bytes exact, since sizes and
// bodies are compared.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The chunked form of `data` as a download sends it: chunks of 4096 bytes, then the last one.
std::string chunked(const std::string& data) {
  std::string out;
  // For 5000 bytes the pieces are 4096 and 904 bytes long, announced as "1000" and "388" in hex.
  // Empty data skips the loop and leaves just the closing chunk.
  for (std::size_t at = 0; at < data.size(); at += 4096) {
    const std::string piece = data.substr(at, 4096);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A LAN router on a fresh data folder with one approved session and a shared folder.
class LanRules : public ::testing::Test {
 protected:
  LanRules() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and
    // afterwards the string holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "lan-rules-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    // The share sits one level below the root, so a test can put files outside the share that the
    // destructor still removes.
    shared_ = root_ / "shared";
    fs::create_directories(shared_);
    const auto executor = io_.get_executor();
    auto storage = std::make_shared<Storage>(root_ / "data", executor);
    // AppState and ServerState hold the same storage object. The first callback yields a null
    // router because the tests call router_ directly.
    state_ = {storage, std::make_shared<ServerState>(
                           storage, EventBus::create(), executor,
                           [](AppState) { return std::shared_ptr<const http::Router>(); },
                           [executor] { return executor; })};
    // The router is built before the config and session below are saved, so the tests depend on it
    // looking both up through the shared storage when a request comes in.
    router_ = make_lan_router(state_, executor);
    // The state and path are passed as parameters, which are copied into the coroutine frame, so
    // the coroutine does not depend on the lambda object staying alive.
    run([](AppState state, std::string shared) -> asio::awaitable<void> {
      Config config = Config::make_default();
      config.shared_dir = shared;
      co_await state.storage->save_config(config);
      co_await state.storage->update_sessions([](SessionsData& data) {
        // The address equals the peer_address that get() sets; keep the two in step when changing
        // either.
        data.sessions.push_back({kToken, "client", "Phone", "10.0.0.2", "t", "t"});
      });
    }(state_, shared_.string()));
  }
  ~LanRules() override {
    // The error_code overload reports failure without throwing, which matters in a destructor.
    // Symbolic links are removed themselves, not followed.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Drives one coroutine to its end on the calling thread. co_spawn merely queues the task; the
  // work happens inside io_.run(), which returns once nothing is left to do.
  void run(asio::awaitable<void> task) {
    auto done = asio::co_spawn(io_, std::move(task), asio::use_future);
    // A context that has run out of work is stopped, and a further run() would return at once. The
    // constructor already uses one run, so later calls need this reset.
    io_.restart();
    io_.run();
    // Rethrows whatever the task threw, so a failing handler fails the test. It must follow
    // io_.run(), as no other thread would complete the future.
    done.get();
  }

  // Routes a GET of `target` with these headers (plus the session cookie) and runs its handler.
  FakeExchange get(const std::string& target, http::Headers headers = {}) {
    http::Request request;
    request.method = "GET";
    request.target = target;
    // "/api/files?path=sub" splits into path "/api/files" and query "path=sub". Without a question
    // mark, find gives npos and substr keeps the whole target. Percent escapes are left as they
    // are.
    const auto question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.query = target.substr(question + 1);
    request.headers = std::move(headers);
    request.headers.emplace_back("Cookie", std::string("session_id=") + kToken);
    request.peer_address = "10.0.0.2";
    http::Router::Match match = router_->match(request);
    // Throwing keeps a router refusal from being mistaken for an answer given by a handler.
    if (match.refusal) throw std::logic_error("no route for " + target);
    // The parameters must be filled in before the request is moved into the exchange.
    request.params = std::move(match.params);
    FakeExchange exchange(std::move(request));
    // The handler works on a reference to the local exchange, which is sound because run() blocks
    // until the handler has finished.
    run((*match.handler)(exchange));
    return exchange;
  }

  // Dereferences the response, so one must be present.
  static Json json_body(const FakeExchange& exchange) {
    return Json::parse(exchange.response()->body_view());
  }

  // Declared first and therefore destroyed last, after the state and router that were given its
  // executor.
  asio::io_context io_;
  fs::path root_;
  fs::path shared_;
  AppState state_;
  std::shared_ptr<const http::Router> router_;
};

// --- Containment: what a download below the shared folder may reach -----------------------

struct ContainmentCase {
  // Becomes the suffix of the generated test name, so it must be unique within the suite and a
  // valid identifier part.
  const char* name;
  std::string target;
  unsigned status;
  std::string error;  // the JSON error, "" for a download
};

class DownloadContainment : public LanRules,
                            public ::testing::WithParamInterface<ContainmentCase> {};

TEST_P(DownloadContainment, AnswersAsTheRuleSays) {
  write_file(shared_ / "a.txt", "first file");
  write_file(shared_ / "sub" / "b.txt", std::string(5000, 'b'));
  // This file really exists beside the share, so a refused "../secret.txt" cannot be explained by
  // a missing file.
  write_file(root_ / "secret.txt", "outside");
  // The two links differ just in where they point, which shows that the link's destination
  // decides, not the fact that it is a link.
  fs::create_symlink(root_ / "secret.txt", shared_ / "out.txt");
  fs::create_symlink(shared_ / "a.txt", shared_ / "in.txt");

  const ContainmentCase& c = GetParam();
  const FakeExchange exchange = get(c.target);
  ASSERT_TRUE(exchange.response());
  EXPECT_EQ(exchange.response()->status, c.status);
  if (c.error.empty()) {
    // The rest of the target is used as a disk path without decoding, so cases expecting a
    // download must not contain percent escapes.
    const auto rest = c.target.substr(std::string("/api/files/").size());
    std::ifstream file(shared_ / rest, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(exchange.chunked_body(), chunked(bytes));
  } else {
    EXPECT_EQ(json_body(exchange), Json({{"error", c.error}}));
  }
}

// "%2F" decodes to a slash, so "..%2Fsecret.txt" means "../secret.txt". Paths with a parent step
// or an absolute start get 400 for their form, while a link leading out gets the same 404 as a
// missing file or a directory.
INSTANTIATE_TEST_SUITE_P(
    Lan, DownloadContainment,
    ::testing::Values(
        ContainmentCase{"FileInFolder", "/api/files/a.txt", 200, ""},
        ContainmentCase{"FileInSubfolder", "/api/files/sub/b.txt", 200, ""},
        ContainmentCase{"LinkInsideFolder", "/api/files/in.txt", 200, ""},
        ContainmentCase{"ParentComponent", "/api/files/..%2Fsecret.txt", 400, "Invalid path"},
        ContainmentCase{"ParentAfterSubfolder", "/api/files/sub/../../secret.txt", 400,
                        "Invalid path"},
        ContainmentCase{"AbsolutePath", "/api/files/%2Fetc%2Fhostname", 400, "Invalid path"},
        ContainmentCase{"LinkOutOfFolder", "/api/files/out.txt", 404, "File not found"},
        ContainmentCase{"Missing", "/api/files/none.txt", 404, "File not found"},
        ContainmentCase{"Directory", "/api/files/sub", 404, "File not found"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// --- Display names: the file name a download announces ------------------------------------

struct DisplayNameCase {
  const char* name;
  std::string file_name;    // on disk
  std::string url_name;     // percent-encoded in the request
  std::string disposition;  // Content-Disposition of the answer
};

class DownloadDisplayName : public LanRules,
                            public ::testing::WithParamInterface<DisplayNameCase> {};

TEST_P(DownloadDisplayName, IsTheFileNameMadeSafe) {
  const DisplayNameCase& c = GetParam();
  write_file(shared_ / c.file_name, "x");
  const FakeExchange exchange = get("/api/files/" + c.url_name);
  ASSERT_TRUE(exchange.response());
  EXPECT_EQ(exchange.response()->status, 200u);
  EXPECT_EQ(exchange.response_header("Content-Disposition"), c.disposition);
  EXPECT_EQ(exchange.response_header("Content-Type"), "application/octet-stream");
}

// The quote, tab and delete characters each become one underscore, while the two UTF-8 bytes of
// the accented letter pass unchanged. The delete case splits its literal because "\x7fb" would
// read the b as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Lan, DownloadDisplayName,
    ::testing::Values(
        DisplayNameCase{"Plain", "report.pdf", "report.pdf", "attachment; filename=\"report.pdf\""},
        DisplayNameCase{"Quote", "a\"b.txt", "a%22b.txt", "attachment; filename=\"a_b.txt\""},
        DisplayNameCase{"Tab", "a\tb.txt", "a%09b.txt", "attachment; filename=\"a_b.txt\""},
        DisplayNameCase{"Delete",
                        "a\x7f"
                        "b.txt",
                        "a%7Fb.txt", "attachment; filename=\"a_b.txt\""},
        DisplayNameCase{"Letters", "caf\xC3\xA9.txt", "caf%C3%A9.txt",
                        "attachment; filename=\"caf\xC3\xA9.txt\""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// --- Offers: the files the controller offered, by display name -----------------------------

TEST_F(LanRules, AnOfferListsItsFilesByDisplayNameAndSkipsVanishedOnes) {
  write_file(root_ / "elsewhere" / "q3.pdf", "12345");
  // Each pair is the display name, then the path on disk. The second path is never created, so one
  // entry is expected, with the five bytes of "12345" as its size.
  state_.server->set_offered_files({{"Report.pdf", (root_ / "elsewhere" / "q3.pdf").string()},
                                    {"Gone.txt", (root_ / "elsewhere" / "gone.txt").string()}});
  const FakeExchange listing = get("/api/files");
  ASSERT_TRUE(listing.response());
  const Json entries = json_body(listing);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["name"], "Report.pdf");
  EXPECT_EQ(entries[0]["path"], "Report.pdf");
  EXPECT_EQ(entries[0]["size"], 5);
  EXPECT_EQ(entries[0]["isDirectory"], false);
}

TEST_F(LanRules, AnOfferHasNoFolders) {
  state_.server->set_offered_files({{"Report.pdf", (root_ / "q3.pdf").string()}});
  // While an offer is set, asking for a subfolder is answered as an invalid path rather than as a
  // missing one.
  const FakeExchange listing = get("/api/files?path=sub");
  EXPECT_EQ(listing.response()->status, 400u);
  EXPECT_EQ(json_body(listing), Json({{"error", "Invalid path"}}));
}

struct OfferDownloadCase {
  const char* name;
  std::string target;
  unsigned status;
  std::string body;  // the file's bytes, or the JSON error
};

class OfferDownload : public LanRules, public ::testing::WithParamInterface<OfferDownloadCase> {};

TEST_P(OfferDownload, FindsOfferedFilesByDisplayNameFirst) {
  write_file(root_ / "elsewhere" / "q3.pdf", "offered bytes");
  write_file(shared_ / "local.txt", "shared bytes");
  // Has the same name as the offered file but other bytes, so the body reveals which of the two
  // was served.
  write_file(shared_ / "Report.pdf", "shadowed by the offer");
  state_.server->set_offered_files({{"Report.pdf", (root_ / "elsewhere" / "q3.pdf").string()}});
  const OfferDownloadCase& c = GetParam();
  const FakeExchange exchange = get(c.target);
  ASSERT_TRUE(exchange.response());
  EXPECT_EQ(exchange.response()->status, c.status);
  if (c.status == 200) {
    EXPECT_EQ(exchange.chunked_body(), chunked(c.body));
  } else {
    EXPECT_EQ(json_body(exchange), Json({{"error", c.body}}));
  }
}

// The offer adds to the share without hiding its other files. An offered file answers to its
// display name alone: "q3.pdf", its name on disk, gives 404.
INSTANTIATE_TEST_SUITE_P(
    Lan, OfferDownload,
    ::testing::Values(
        OfferDownloadCase{"ByDisplayName", "/api/files/Report.pdf", 200, "offered bytes"},
        OfferDownloadCase{"SharedFileBeside", "/api/files/local.txt", 200, "shared bytes"},
        OfferDownloadCase{"ByOwnNameIsNotOffered", "/api/files/q3.pdf", 404, "File not found"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// --- Foreign origin: which pages may open the client socket --------------------------------

struct OriginCase {
  const char* name;
  // nullopt sends no such header at all, which is different from an empty value.
  std::optional<std::string> origin;
  std::optional<std::string> host;
  bool upgraded;  // false: refused with 403 "Forbidden"
};

class ClientSocketOrigin : public LanRules, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(ClientSocketOrigin, OnlyTheServersOwnPagesOpenIt) {
  const OriginCase& c = GetParam();
  // These headers make up a complete WebSocket handshake, so the outcome of a case turns on Origin
  // and Host.
  http::Headers headers = {{"Connection", "Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  if (c.origin) headers.emplace_back("Origin", *c.origin);
  if (c.host) headers.emplace_back("Host", *c.host);
  const FakeExchange exchange = get("/ws/client", std::move(headers));
  EXPECT_EQ(exchange.upgrade_requested(), c.upgraded);
  if (!c.upgraded) {
    ASSERT_TRUE(exchange.response());
    EXPECT_EQ(exchange.response()->status, 403u);
    EXPECT_EQ(exchange.response()->body_view(), "Forbidden");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lan, ClientSocketOrigin,
    ::testing::Values(
        OriginCase{"NoOrigin", std::nullopt, "192.168.1.5:8080", true},
        OriginCase{"SameHostAndPort", "http://192.168.1.5:8080", "192.168.1.5:8080", true},
        OriginCase{"DefaultPorts", "http://pc.local", "pc.local:80", true},
        OriginCase{"CaseOfSchemeAndHost", "HTTP://PC.local:8080", "pc.LOCAL:8080", true},
        OriginCase{"HttpsDefaultPort", "https://pc.local", "pc.local:443", true},
        OriginCase{"Ipv6", "http://[fd00::1]:8080", "[fd00::1]:8080", true},
        OriginCase{"OtherHost", "http://evil.example", "192.168.1.5:8080", false},
        OriginCase{"OtherPort", "http://192.168.1.5:9090", "192.168.1.5:8080", false},
        OriginCase{"HttpsAgainstPlainDefault", "https://pc.local", "pc.local", false},
        OriginCase{"NullOrigin", "null", "pc.local", false},
        OriginCase{"OtherScheme", "ftp://pc.local", "pc.local", false},
        OriginCase{"TrailingSlash", "http://pc.local:8080/", "pc.local:8080", false},
        OriginCase{"BadPort", "http://pc.local:99999", "pc.local:99999", false},
        OriginCase{"UnclosedBracket", "http://[fd00::1", "[fd00::1", false},
        OriginCase{"NoHost", "http://pc.local", std::nullopt, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace pontoon
