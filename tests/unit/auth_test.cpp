// Where the session token is read from: the session_id cookie, else the X-Session-Token header;
// and the double-submit rule for uploads.

#include "auth.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pontoon {
namespace {

// One row of the token table: the headers a request carries and the exact result wanted. A nullopt
// in expected means that no token was found, which is not the same as an empty token: the row with
// "session_id=" wants "" and the row with no headers wants nullopt.
struct TokenCase {
  const char* name;
  http::Headers headers;
  std::optional<std::string> expected;
};

// Builds the request for both suites. Method and path are fixed, so a result can differ between
// rows only through the headers, which arrive as a copy of the row's and are moved on, leaving the
// test parameter intact.
http::Request request_with(http::Headers headers) {
  http::Request request;
  request.method = "GET";
  request.path = request.target = "/api/status";
  request.headers = std::move(headers);
  return request;
}

class ExtractSessionToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(ExtractSessionToken, FollowsTheCookieThenHeaderRule) {
  EXPECT_EQ(extract_session_token(request_with(GetParam().headers)), GetParam().expected);
}

// The rows pin which source is chosen and how its value is cut out. Blanks around a cookie's name
// and value go, so "session_id = abc  " gives "abc", while the header " tok " keeps its blanks. A
// byte outside the accepted range discards the complete Cookie header, even when it sits in
// another pair, and the lookup then falls back to X-Session-Token. The last argument turns each
// name into a test name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtractSessionToken,
    ::testing::Values(
        TokenCase{"NothingSent", {}, std::nullopt},
        TokenCase{
            "CookieAfterAnotherWithBlanks", {{"Cookie", "theme=dark; session_id = abc  "}}, "abc"},
        TokenCase{"TabsCountAsVisible", {{"Cookie", "theme=dark;\tsession_id=abc"}}, "abc"},
        TokenCase{"ValueSplitAtTheFirstEquals", {{"Cookie", "session_id=a=b"}}, "a=b"},
        TokenCase{"FirstOfTwoSessionCookiesWins",
                  {{"Cookie", "session_id=first; session_id=second"}},
                  "first"},
        TokenCase{"EmptyCookieValueIsPresentAndHidesTheHeader",
                  {{"Cookie", "session_id="}, {"X-Session-Token", "hdr"}},
                  ""},
        TokenCase{"CookieWinsOverHeader",
                  {{"Cookie", "session_id=cookie"}, {"X-Session-Token", "hdr"}},
                  "cookie"},
        TokenCase{"PieceWithoutEqualsFallsBackToHeader",
                  {{"Cookie", "session_id"}, {"X-Session-Token", "hdr"}},
                  "hdr"},
        TokenCase{"CookieNamesAreCaseSensitive",
                  {{"Cookie", "Session_ID=abc"}, {"X-Session-Token", "hdr"}},
                  "hdr"},
        TokenCase{"ByteAbove126SpoilsTheWholeCookie",
                  {{"Cookie", "x=\xc3\xa9; session_id=abc"}, {"X-Session-Token", "hdr"}},
                  "hdr"},
        TokenCase{"ControlByteSpoilsTheWholeCookie",
                  {{"Cookie", "session_id=abc\x01"}, {"X-Session-Token", "hdr"}},
                  "hdr"},
        TokenCase{"OnlyTheFirstCookieHeaderIsRead",
                  {{"Cookie", "theme=dark"}, {"Cookie", "session_id=abc"}},
                  std::nullopt},
        TokenCase{"HeaderValueIsNotTrimmed", {{"X-Session-Token", " tok "}}, " tok "},
        TokenCase{"HeaderNameMatchesInAnyCase", {{"x-SESSION-token", "tok"}}, "tok"},
        TokenCase{"OnlyTheFirstHeaderIsRead",
                  {{"X-Session-Token", "one"}, {"X-Session-Token", "two"}},
                  "one"},
        TokenCase{"HeaderWithByteAbove126IsAbsent", {{"X-Session-Token", "t\xff"}}, std::nullopt}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// One row of the upload rule: passes is the verdict wanted for a request with these headers.
struct CsrfCase {
  const char* name;
  http::Headers headers;
  bool passes;
};

class CheckCsrf : public ::testing::TestWithParam<CsrfCase> {};

TEST_P(CheckCsrf, DemandsEqualCookieAndHeader) {
  EXPECT_EQ(check_csrf(request_with(GetParam().headers)), GetParam().passes);
}

// A token in one place alone fails, so check_csrf cannot rely on the fallback that
// extract_session_token has. In the untrimmed row the cookie value " tok" is cut to "tok" while
// the header stays " tok", so they differ. In the last row the 0x7f byte makes the cookie
// unusable, and the header has nothing to equal.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckCsrf,
    ::testing::Values(CsrfCase{"SameTokenInBoth",
                               {{"Cookie", "a=1; session_id=tok"}, {"X-Session-Token", "tok"}},
                               true},
                      CsrfCase{"CookieOnly", {{"Cookie", "session_id=tok"}}, false},
                      CsrfCase{"HeaderOnly", {{"X-Session-Token", "tok"}}, false},
                      CsrfCase{"DifferentTokens",
                               {{"Cookie", "session_id=one"}, {"X-Session-Token", "two"}},
                               false},
                      CsrfCase{"HeaderIsComparedUntrimmed",
                               {{"Cookie", "session_id= tok"}, {"X-Session-Token", " tok"}},
                               false},
                      CsrfCase{"UnusableCookie",
                               {{"Cookie", "session_id=tok\x7f"}, {"X-Session-Token", "tok"}},
                               false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace pontoon
