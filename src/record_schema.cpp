#include "record_schema.hpp"

namespace pontoon {

namespace {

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
  std::string text = "invalid type for ";
  text += describe_key(key, where);
  text += ": found ";
  text.append(found);
  text += ", expected ";
  text.append(expected);
  return text;
}

std::string not_an_object_text(std::string_view where, std::string_view found) {
  std::string text = "invalid type";
  if (!where.empty()) {
    text += " for ";
    text.append(where);
  }
  text += ": found ";
  text.append(found);
  text += ", expected an object";
  return text;
}

std::string out_of_range_text(std::string_view key, std::string_view where, std::string_view value,
                              std::string_view expected) {
  std::string text = "invalid value for ";
  text += describe_key(key, where);
  text += ": ";
  text.append(value);
  text += " is out of range, expected ";
  text.append(expected);
  return text;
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
