// Cleaning of uploaded file names and the numbered alternatives tried on a collision.

#include "upload.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pontoon {
namespace {

struct NameCase {
  std::string sent;
  std::string kept;
};

class SanitizeFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SanitizeFileName, KeepsLettersDigitsAndFourMarks) {
  EXPECT_EQ(sanitize_file_name(GetParam().sent), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(
    Names, SanitizeFileName,
    ::testing::Values(
        NameCase{"../../etc/passwd", "....etcpasswd"},
        NameCase{"résumé 2024 (final).pdf", "résumé 2024 final.pdf"}, NameCase{"???", ""},
        NameCase{"a\\b:c\"d<e>f|g*h", "abcdefgh"}, NameCase{"tab\tnew\nline\x01\x7f", "tabnewline"},
        NameCase{"under_score-dash. dot", "under_score-dash. dot"},
        // Letters of other scripts, and numbers of the three numeric categories (Nd: Arabic-
        // Indic digit, Nl: Roman numeral, No: superscript two).
        NameCase{"日本語 файл ελληνικά", "日本語 файл ελληνικά"},
        NameCase{"\u0663\u2162\u00b2", "\u0663\u2162\u00b2"},
        // Combining marks are alphabetic only when Unicode says so: U+0301 is not, U+0345 is.
        NameCase{"e\u0301\u0345", "e\u0345"},
        // Symbols, emoji and punctuation of any script go.
        NameCase{"a€b😀c。d", "abcd"},
        // Ill-formed UTF-8 is dropped byte sequence by sequence.
        NameCase{"ok\xff\xc3(end", "okend"}));

TEST(SanitizeFileName, CutsToTwoHundredScalarValues) {
  EXPECT_EQ(sanitize_file_name(std::string(300, 'n')), std::string(200, 'n'));
  std::string accented;
  for (int i = 0; i < 250; ++i) accented += "é";
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "é";
  EXPECT_EQ(sanitize_file_name(accented), expected);
  // Dropped characters do not count towards the limit.
  EXPECT_EQ(sanitize_file_name(std::string(300, '?') + "x.txt"), "x.txt");
}

struct NumberedCase {
  std::string cleaned;
  unsigned counter;
  std::string name;
};

void PrintTo(const NumberedCase& c, std::ostream* os) {
  *os << '"' << c.cleaned << "\" #" << c.counter;
}

class NumberedName : public ::testing::TestWithParam<NumberedCase> {};

TEST_P(NumberedName, InsertsTheCounterBeforeTheLastExtension) {
  EXPECT_EQ(numbered_name(GetParam().cleaned, GetParam().counter), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Names, NumberedName,
                         ::testing::Values(NumberedCase{"a.txt", 0, "a.txt"},
                                           NumberedCase{"a.txt", 2, "a_2.txt"},
                                           NumberedCase{"README", 1, "README_1"},
                                           NumberedCase{".bashrc", 1, ".bashrc_1"},
                                           NumberedCase{"archive.tar.gz", 1, "archive.tar_1.gz"},
                                           NumberedCase{"", 1, "_1"}, NumberedCase{"..", 1, "._1."},
                                           NumberedCase{"a.", 3, "a_3."}));

}  // namespace
}  // namespace pontoon
