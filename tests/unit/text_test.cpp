// The text layer: UTF-8 decoding and what is built on it, and the ASCII rules of the protocols.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace pontoon::text {
namespace {

TEST(Utf8, ValidatesWellFormedText) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x93\x84"));
  for (std::string_view bad :
       {std::string_view("\xff"), std::string_view("\xc3"), std::string_view("\xc0\xaf"),
        std::string_view("\xed\xa0\x80"), std::string_view("\xf4\x90\x80\x80"),
        std::string_view("a\xe2\x82")}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

TEST(Utf8, DecodesEachSequenceLength) {
  struct Case {
    std::string_view text;
    char32_t code_point;
  };
  for (const Case& c :
       {Case{"A", U'A'}, Case{"\xc3\xa9", U'\u00e9'}, Case{"\xe2\x82\xac", U'\u20ac'},
        Case{"\xf0\x9f\x93\x84", U'\U0001f4c4'}, Case{"\xf4\x8f\xbf\xbf", 0x10FFFF}}) {
    const Utf8Step step = decode_utf8(c.text, 0);
    EXPECT_TRUE(step.valid) << c.text;
    EXPECT_EQ(step.code_point, c.code_point) << c.text;
    EXPECT_EQ(step.length, c.text.size()) << c.text;
  }
}

// An ill-formed sequence is taken as its maximal subpart: the bytes that could still have begun
// a well-formed sequence.
TEST(Utf8, TakesTheMaximalIllFormedSubpart) {
  struct Case {
    std::string_view text;
    std::size_t length;
  };
  for (const Case& c : {Case{"\x80", 1}, Case{"\xc0\xaf", 1}, Case{"\xc2", 1}, Case{"\xc2z", 1},
                        Case{"\xe2\x82z", 2}, Case{"\xe0\x80\x80", 1}, Case{"\xed\xa0\x80", 1},
                        Case{"\xf0\x9f\x93z", 3}, Case{"\xf4\x90\x80\x80", 1}, Case{"\xf5", 1}}) {
    const Utf8Step step = decode_utf8(c.text, 0);
    EXPECT_FALSE(step.valid) << c.text;
    EXPECT_EQ(step.length, c.length) << c.text;
  }
}

TEST(Utf8, NamesTheByteWhereDecodingGivesUp) {
  EXPECT_EQ(utf8_error_at("plain text, longer than eight"), std::nullopt);
  EXPECT_EQ(utf8_error_at("abc\xff"), 3u);            // a byte that starts nothing
  EXPECT_EQ(utf8_error_at("ab\xe2\x82z"), 4u);        // the byte that breaks the sequence
  EXPECT_EQ(utf8_error_at("abcdefgh\xe2\x82"), 10u);  // the end, inside a sequence
}

TEST(Utf8, LossyConversionReplacesEachSubpart) {
  EXPECT_EQ(lossy_utf8("r\xc3\xa9sum\xc3\xa9"), "r\xc3\xa9sum\xc3\xa9");
  EXPECT_EQ(lossy_utf8("a\xff"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(lossy_utf8("\xe2\x82z\xc0\xaf"), "\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(lossy_utf8("\xf0\x9f\x93"), "\xef\xbf\xbd");
}

TEST(Utf8, WhiteSpaceOnlyCoversUnicodeWhiteSpace) {
  EXPECT_TRUE(is_white_space_only(""));
  EXPECT_TRUE(is_white_space_only(" \t\r\n\v\f"));
  EXPECT_TRUE(is_white_space_only("\xc2\xa0\xe2\x80\xa8\xe3\x80\x80"));  // U+00A0 U+2028 U+3000
  EXPECT_FALSE(is_white_space_only(" x "));
  EXPECT_FALSE(is_white_space_only("\xe2\x80\x8b"));  // U+200B is not white space
}

TEST(Ascii, ComparesWithoutCase) {
  EXPECT_TRUE(iequals("Content-Type", "content-type"));
  EXPECT_TRUE(iequals("", ""));
  EXPECT_FALSE(iequals("websocket", "websockets"));
  EXPECT_FALSE(iequals("\xc3\xa9", "\xc3\x89"));  // only ASCII letters fold
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('@'), '@');
}

TEST(Ascii, TrimsBlanksAtBothEnds) {
  EXPECT_EQ(trim_blanks(" \t a b \t "), "a b");
  EXPECT_EQ(trim_blanks(" \t "), "");
  EXPECT_EQ(trim_blanks("\na\n"), "\na\n");  // line breaks are not blanks
}

}  // namespace
}  // namespace pontoon::text
