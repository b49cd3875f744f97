/*
 * Builds the error texts that readers report when JSON does not match a record's schema. They
 * depend on their arguments alone: the caller names the key, the record object and the JSON type
 * it found, and nothing is kept between calls.
 */
#include "record_schema.hpp"

namespace pontoon {

namespace {

// Quotes the key and, for a nested record, adds its place: key size with where "uploads[3]" ends
// in " in uploads[3]", while an empty where leaves just the quoted key.
std::string describe_key(std::string_view key, std::string_view where) {
  std::string text = "`";
  text.append(key);
  text += '`';
  if (!where.empty()) {
    text += " in ";
    text.append(where);
  }
  return text;
}

}  // namespace

std::string element_where(std::string_view list, std::size_t index) {
  std::string text(list);
  text += '[';
  text += std::to_string(index);
  text += ']';
  return text;
}

std::string wrong_type_text(std::string_view key, std::string_view where, std::string_view found,
                            std::string_view expected) {
  return "invalid type for " + describe_key(key, where) + ": found " + std::string(found) +
         ", expected " + std::string(expected);
}

std::string not_an_object_text(std::string_view where, std::string_view found) {
  // An empty where drops the subject, so an array as the whole file gives "invalid type: found
  // array, expected an object".
  const std::string subject = where.empty() ? "" : " for " + std::string(where);
  return "invalid type" + subject + ": found " + std::string(found) + ", expected an object";
}

std::string out_of_range_text(std::string_view key, std::string_view where, std::string_view value,
                              std::string_view expected) {
  return "invalid value for " + describe_key(key, where) + ": " + std::string(value) +
         " is out of range, expected " + std::string(expected);
}

std::string missing_key_text(std::string_view key, std::string_view where) {
  return "missing required key " + describe_key(key, where);
}

std::string duplicate_key_text(std::string_view key) {
  std::string text = "duplicate key `";
  text.append(key);
  text += '`';
  return text;
}

std::string too_deep_text(std::size_t max_depth) {
  return "nesting deeper than " + std::to_string(max_depth) + " levels";
}

}  // namespace pontoon
