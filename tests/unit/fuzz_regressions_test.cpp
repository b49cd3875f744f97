// Inputs the fuzzers found that broke a pure function, kept as unit tests beside their seeds in
// fuzz/corpus.

#include <gtest/gtest.h>

#include <string>

#include "models.hpp"

namespace pontoon {
namespace {

struct NulCase {
  const char* name;
  std::string text;
  const char* position;  // where the error must point
};

class ParseStrictNul : public ::testing::TestWithParam<NulCase> {};

// The JSON parser took a NUL byte between tokens for the end of the input, so a data file of
// "{}", a NUL and anything at all read as an empty record (fuzz/corpus/records/nul-after-value).
TEST_P(ParseStrictNul, RefusesAnythingAfterTheValue) {
  try {
    parse_strict(GetParam().text);
    FAIL() << "accepted";
  } catch (const RecordError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().position), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseStrictNul,
    ::testing::Values(NulCase{"then_garbage", std::string("{}\0x", 4), "line 1, column 3"},
                      NulCase{"alone", std::string("{}\0", 3), "line 1, column 3"},
                      NulCase{"after_lines", std::string("{\n}\n\0{}", 6), "line 3, column 1"},
                      NulCase{"inside_a_string", std::string("{\"a\":\"b\0\"}", 10), "U+0000"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(ParseStrict, EscapedNulInAStringStaysAllowed) {
  EXPECT_EQ(parse_strict(R"({"a":"b\u0000c"})")["a"], std::string("b\0c", 3));
}

}  // namespace
}  // namespace pontoon
