// The data files' text read straight into the records and written straight from them, with no
// JSON document in between: activity.json grows with every transfer and is read and rewritten
// whole each time, so building a document first would dominate the cost of a transfer.
//
// Error policy: the reader answers std::nullopt for a malformed text and says no more (load_json
// asks the document path and describe_wrong_shape for a description); the writer throws like
// ordered_json's dump.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "models.hpp"

namespace pontoon {

// Reads one data file's text into its record, accepting exactly the texts that parse_strict
// followed by record_from_json accepts, and giving the same record. `text` must be valid UTF-8
// (load_json refuses other files before parsing). Missing keys take the schema's defaults.
template <class Record>
std::optional<Record> read_file_text(std::string_view text);

// Why read_file_text refuses `text`, when the first fault in it (in text order) is one of shape
// rather than of JSON grammar: a wrong type, an out-of-range integer, a duplicate key, a missing
// required key or nesting deeper than 128 levels. The text is that of record_from_json or
// parse_strict, followed by " at line L, column C" of the offending key or value (of the object,
// for a missing key). std::nullopt when the text is read or breaks the grammar first.
template <class Record>
std::optional<std::string> describe_wrong_shape(std::string_view text);

// Takes the written text piece by piece; returns false to stop the writing.
using TextSink = std::function<bool(std::string_view piece)>;

// Writes the file form of `record` to `sink` in consecutive pieces of about 256 KiB, so that a
// large record never exists twice in memory: byte for byte what ordered_json's dump(2) makes of
// the record with its keys in declared order. False when the sink stopped it. Every string is
// checked first: on one that is not valid UTF-8 it throws Json::type_error 316, with dump's
// text, before the sink has been called.
template <class Record>
bool write_file_text(const Record& record, const TextSink& sink);

// The same, as one text.
template <class Record>
std::string write_file_text(const Record& record);

}  // namespace pontoon
