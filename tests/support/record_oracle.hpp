// The reference the direct writer is held against: each record built as an ordered document in
// declared key order, whose dump(2) is the data-file text. Header-only, so that the fuzz targets
// can use it too.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "record_schema.hpp"

namespace pontoon {

using OrderedJson = nlohmann::ordered_json;

template <class Record>
OrderedJson to_file_json(const Record& record);

namespace oracle_detail {

inline OrderedJson file_value(const std::string& s) {
  return s;
}
inline OrderedJson file_value(bool b) {
  return b;
}
inline OrderedJson file_value(std::uint64_t n) {
  return n;
}
inline OrderedJson file_value(std::uint16_t n) {
  return n;
}
template <class Element>
OrderedJson file_value(const std::vector<Element>& list) {
  OrderedJson array = OrderedJson::array();
  for (const Element& e : list) array.push_back(to_file_json(e));
  return array;
}

}  // namespace oracle_detail

template <class Record>
OrderedJson to_file_json(const Record& record) {
  OrderedJson object = OrderedJson::object();
  for_each_member(record, [&](std::string_view key, const auto& value) {
    object[std::string(key)] = oracle_detail::file_value(value);
  });
  return object;
}

}  // namespace pontoon
