// Listings written as text, held against the compact dump of the same entries as a document
// (the form listings had before), byte for byte.

#include "listing_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pontoon {
namespace {

// One entry's values, fed unchanged to both writers. The cases fill it by position, so the field
// order is name, path, modified, is_directory, size.
struct Entry {
  std::string name;
  std::string path;
  double modified;
  bool is_directory;
  std::uint64_t size;
};

std::string document_text(const std::vector<Entry>& entries) {
  nlohmann::json array = nlohmann::json::array();
  for (const Entry& e : entries) {
    array.push_back({{"isDirectory", e.is_directory},
                     {"modified", e.modified},
                     {"name", e.name},
                     {"path", e.path},
                     {"size", e.size}});
  }
  // An indent of -1 gives the compact form without white space, false leaves non-ASCII text
  // unescaped, and the replace handler substitutes U+FFFD for invalid UTF-8 where the default
  // would throw.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string listing_text(const std::vector<Entry>& entries) {
  ListingText text;
  for (const Entry& e : entries) text.add(e.name, e.path, e.modified, e.is_directory, e.size);
  return text.finish();
}

struct Case {
  const char* what;
  std::vector<Entry> entries;
};

class ListingTextCases : public ::testing::TestWithParam<Case> {};

TEST_P(ListingTextCases, IsTheDocumentsDump) {
  EXPECT_EQ(listing_text(GetParam().entries), document_text(GetParam().entries));
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The explicit length in "escapes" carries the string past its embedded NUL, which would otherwise
// end it after "nul". In "times", 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so
// both writers get 9007199254740992.
INSTANTIATE_TEST_SUITE_P(
    Entries, ListingTextCases,
    ::testing::Values(
        Case{"empty", {}},
        Case{"plain",
             {{"a.txt", "a.txt", 1703259345.123456789, false, 12}, {"docs", "docs", 0, true, 0}}},
        Case{"in a folder", {{"b", "x/y/b", 1.5, false, kMax}}},
        Case{"escapes",
             {{"q\"b\\s/\b\f\n\r\t", "p", 1e21, false, 1},
              {std::string("nul\0x\x01\x1f\x7f", 9), "c", 1e-7, false, 2}}},
        Case{"non-ASCII", {{"résumé 日本 😀 \xEF\xBF\xBD", "ü/résumé", 123.0, false, 3}}},
        Case{"times",
             {{"a", "a", 0.1, false, 0},
              {"b", "b", 4102444800.000000001, false, 0},
              {"c", "c", 9007199254740993.0, false, 0},
              {"d", "d", 1e300, true, 0}}}),
    [](const auto& test_case) {
      std::string name = test_case.param.what;
      // Parameterised test names may hold just letters, digits and underscores, so "in a folder"
      // becomes "in_a_folder" and "non-ASCII" becomes "non_ASCII".
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// One object serves several listings: finish() hands back the text and leaves the object empty, so
// a second call gives "[]" and not the earlier entry again.
TEST(ListingText, StartsAgainAfterFinish) {
  ListingText text;
  text.add("a", "a", 1, false, 1);
  EXPECT_EQ(text.finish(), document_text({{"a", "a", 1, false, 1}}));
  EXPECT_EQ(text.finish(), "[]");
}

}  // namespace
}  // namespace pontoon
