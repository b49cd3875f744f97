// Routing, media-type checks and the WebSocket handshake checks.
#include <gtest/gtest.h>

#include "http/json_body.hpp"
#include "http/router.hpp"
#include "http/transfer_coding.hpp"

namespace pontoon::http {
namespace {

// Exercises request handling as plain function calls, with no socket and no running coroutine.
// make_request builds a Request from a method, a path and headers; the tests pass it to the
// router, to the WebSocket check or to the transfer-coding check and look at the refusal that
// comes back. An empty refusal means the request is accepted, which the routing and
// transfer-coding tables write as 0. Expected statuses and bodies are exact, so a change in the
// order of checks shows up as a different answer.
Request make_request(std::string method, std::string path, Headers headers = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  return r;
}

// The co_return makes the lambda a coroutine, as its awaitable return type requires. The tests
// only check that a handler was chosen and do not run it.
Handler noop() {
  return [](Exchange&) -> boost::asio::awaitable<void> { co_return; };
}

class RouterTest : public testing::Test {
 protected:
  RouterTest() {
    // /internal/config has two methods and /internal/approve/{client_id} only POST, so a known
    // path with the wrong method (405) can be told from an unknown path (404).
    router_.add("GET", "/", noop())
        .add("GET", "/internal/config", noop())
        .add("PUT", "/internal/config", noop())
        .add("POST", "/internal/approve/{client_id}", noop())
        .add("GET", "/api/files", noop())
        .add("GET", "/api/files/{*filepath}", noop());
  }
  Router router_;
};

struct RouteCase {
  const char* method;
  const char* path;
  unsigned refusal;  // 0 when a handler is chosen
  // Null when the row has no parameter to check.
  const char* param_name;
  const char* param_value;
};

TEST_F(RouterTest, MatchesPatternsAndDecodesParameters) {
  // Literal segments are compared undecoded: %63 is "c", yet /internal/%63onfig is a 404.
  // Parameters are decoded after the path is split, so a%20b%2Fc stays one segment and yields "a
  // b/c". A bad escape (%zz) or bytes that are not UTF-8 (%FF) give 400. {client_id} takes exactly
  // one non-empty segment, while {*filepath} takes the rest, slashes included, but not an empty
  // rest. HEAD is served by the GET route.
  const RouteCase cases[] = {
      {"GET", "/", 0, nullptr, nullptr},
      {"HEAD", "/internal/config", 0, nullptr, nullptr},
      {"PUT", "/internal/config", 0, nullptr, nullptr},
      {"POST", "/internal/config", 405, nullptr, nullptr},
      {"GET", "/internal/config/", 404, nullptr, nullptr},
      {"GET", "/internal/%63onfig", 404, nullptr, nullptr},
      {"POST", "/internal/approve/abc", 0, "client_id", "abc"},
      {"POST", "/internal/approve/a%20b%2Fc", 0, "client_id", "a b/c"},
      {"GET", "/internal/approve/abc", 405, nullptr, nullptr},
      {"POST", "/internal/approve/", 404, nullptr, nullptr},
      {"POST", "/internal/approve/a/b", 404, nullptr, nullptr},
      {"POST", "/internal/approve/%FF", 400, nullptr, nullptr},
      {"POST", "/internal/approve/%zz", 400, nullptr, nullptr},
      {"GET", "/api/files", 0, nullptr, nullptr},
      {"GET", "/api/files/", 404, nullptr, nullptr},
      {"GET", "/api/files/a/b%2Fc.txt", 0, "filepath", "a/b/c.txt"},
      {"GET", "/api/files/dir/", 0, "filepath", "dir/"},
      {"GET", "/nothing", 404, nullptr, nullptr},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Router::Match match = router_.match(make_request(c.method, c.path));
    if (c.refusal == 0) {
      ASSERT_FALSE(match.refusal);
      ASSERT_NE(match.handler, nullptr);
    } else {
      ASSERT_TRUE(match.refusal);
      EXPECT_EQ(match.refusal->status, c.refusal);
      // The 404 and 405 answers have an empty body; the body of a 400 is left open here.
      if (c.refusal != 400) {
        EXPECT_EQ(match.refusal->body_view(), "");
      }
    }
    if (c.param_name) {
      // at() throws when the parameter is absent, which fails the test too.
      EXPECT_EQ(match.params.at(c.param_name), c.param_value);
    }
  }
}

TEST_F(RouterTest, GuardAnswersBeforeRouting) {
  router_.set_guard([](const Request& r) -> std::optional<Response> {
    // The guard asks for "x-block" while the request below carries "X-Block", so this also relies
    // on header names matching without regard to case.
    if (r.header("x-block")) return empty_response(403);
    return std::nullopt;
  });
  // Without the guard this path would be a 404; the 403 shows that the guard's answer comes first.
  EXPECT_EQ(router_.match(make_request("GET", "/nothing", {{"X-Block", "1"}})).refusal->status,
            403u);
  EXPECT_FALSE(router_.match(make_request("GET", "/")).refusal);
}

TEST(JsonContentType, AcceptsJsonMediaTypesOnly) {
  for (const char* accepted : {"application/json", "Application/JSON", "application/json; x=1",
                               "application/ld+json", "application/vnd.api+json;charset=utf-8"}) {
    EXPECT_TRUE(is_json_content_type(accepted)) << accepted;
  }
  // These are near misses: "application/jsonx" only begins like JSON, and "application/+json" has
  // nothing before the suffix.
  for (const char* refused : {"", "text/json", "application/jsonx", "application/+json",
                              "application", "json", "text/plain"}) {
    EXPECT_FALSE(is_json_content_type(refused)) << refused;
  }
}

TEST(WebSocketRefusal, ChecksInOrder) {
  // Connection lists a second token before Upgrade, so the check has to search the list instead of
  // comparing the whole value.
  const Headers good = {{"Connection", "keep-alive, Upgrade"},
                        {"Upgrade", "websocket"},
                        {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // Copies every header of good except the named one. The comparison is case-sensitive, so the
  // name must be spelled as it is in good.
  auto without = [&](std::string_view name) {
    Headers h;
    for (const auto& kv : good) {
      if (kv.first != name) h.push_back(kv);
    }
    return h;
  };
  struct Case {
    Request request;
    unsigned status;
    std::string_view body;
  };
  Request old_version = make_request("GET", "/", good);
  // The method and headers are all right here, so only the version can cause the refusal.
  old_version.version = 10;
  // A row tends to break more than one rule, or leaves the later ones intact, to fix the order:
  // the POST without headers must get the 405 for its method, and the GET without headers must be
  // told about Connection rather than about the other three.
  const Case cases[] = {
      {make_request("POST", "/", {}), 405, "Request method must be `GET`"},
      {make_request("GET", "/", {}), 400, "Connection header did not include 'upgrade'"},
      {make_request("GET", "/", without("Upgrade")), 400,
       "`Upgrade` header did not include 'websocket'"},
      {make_request("GET", "/", without("Sec-WebSocket-Version")), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {make_request("GET", "/", without("Sec-WebSocket-Key")), 400,
       "`Sec-WebSocket-Key` header missing"},
      {old_version, 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  for (const Case& c : cases) {
    auto refusal = websocket_refusal(c.request);
    ASSERT_TRUE(refusal) << c.body;
    EXPECT_EQ(refusal->status, c.status);
    EXPECT_EQ(refusal->body_view(), c.body);
  }
  EXPECT_FALSE(websocket_refusal(make_request("GET", "/", good)));
}

TEST(QueryParam, DecodesPlusAndPercent) {
  Request r;
  // When a name repeats, the last value wins: path is "a b/c", not "first". The lone % in "1%" is
  // no valid escape and stays as it is. A name without "=" reads as empty, which differs from a
  // missing name.
  r.query = "path=first&path=a+b%2Fc&other=1%&empty=&bare";
  EXPECT_EQ(r.query_param("path"), "a b/c");
  EXPECT_EQ(r.query_param("other"), "1%");
  EXPECT_EQ(r.query_param("empty"), "");
  EXPECT_EQ(r.query_param("bare"), "");
  EXPECT_EQ(r.query_param("missing"), std::nullopt);
}

}  // namespace
}  // namespace pontoon::http

namespace pontoon::http {
namespace {

struct CodingCase {
  const char* name;
  Headers headers;
  unsigned refusal;  // 0 when the request is accepted
};

class TransferCoding : public testing::TestWithParam<CodingCase> {};

TEST_P(TransferCoding, OnlyASingleChunkedIsAccepted) {
  // Only the headers vary between rows; the method and path stay the same.
  const auto refusal = transfer_coding_refusal(make_request("POST", "/", GetParam().headers));
  EXPECT_EQ(refusal ? refusal->status : 0u, GetParam().refusal);
}

// The fields are read as one list, so two fields of "chunked" are refused like "chunked, chunked".
// The status depends on the end of the list: "gzip, chunked" ends in a single chunked but needs
// another coding, giving 501, while "chunked, identity" does not end in chunked, giving 400. Case
// and surrounding white space do not matter, but a parameter or an empty element is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, TransferCoding,
    testing::Values(
        CodingCase{"none", {{"Content-Length", "3"}}, 0},
        CodingCase{"chunked", {{"Transfer-Encoding", "chunked"}}, 0},
        CodingCase{"chunked_any_case", {{"transfer-encoding", " Chunked\t"}}, 0},
        CodingCase{"xchunked", {{"Transfer-Encoding", "xchunked"}}, 400},
        CodingCase{"chunked_then_identity", {{"Transfer-Encoding", "chunked, identity"}}, 400},
        CodingCase{"gzip", {{"Transfer-Encoding", "gzip"}}, 400},
        CodingCase{"identity", {{"Transfer-Encoding", "identity"}}, 400},
        CodingCase{"empty", {{"Transfer-Encoding", ""}}, 400},
        CodingCase{"trailing_comma", {{"Transfer-Encoding", "chunked,"}}, 400},
        CodingCase{"chunked_twice", {{"Transfer-Encoding", "chunked, chunked"}}, 400},
        CodingCase{"two_fields_chunked_twice",
                   {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
                   400},
        CodingCase{"two_fields_chunked_last",
                   {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
                   501},
        CodingCase{"gzip_then_chunked", {{"Transfer-Encoding", "gzip, chunked"}}, 501},
        CodingCase{"chunked_with_parameter", {{"Transfer-Encoding", "chunked;x=1"}}, 400}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace pontoon::http
