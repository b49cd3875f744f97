// The records as JSON documents: the reader of request bodies and of the data files' fallback
// path, and the wire form of the internal API. Both follow the records' schema.
//
// Error policy: reading throws RecordError on a wrong shape (wrong type, null, out-of-range
// integer, missing required key); unknown keys are ignored.
#pragma once

#include <string>

#include "models.hpp"
#include "record_schema.hpp"

namespace pontoon {

// Reads a record from a document (Config, Client, ClientsData, Session, SessionsData or
// ActivityData). Missing keys take the record's defaults, made only after the whole object has
// been checked.
template <class Record>
Record record_from_json(const Json& j);
// The same for a document that is no longer needed: its strings are moved out rather than copied
// (load_json uses this).
template <class Record>
Record record_from_json(Json&& j);

// Wire form of a record of scalar members (Config, Client, Session): every key, sorted.
template <class Record>
Json to_wire_json(const Record& record) {
  Json j = Json::object();
  for_each_member(record,
                  [&](std::string_view key, const auto& value) { j[std::string(key)] = value; });
  return j;
}

}  // namespace pontoon
