// The data files' text read straight into the records and written straight from them, with no
// JSON document in between: activity.json grows with every transfer and is read and rewritten
// whole each time, so building a document first would dominate the cost of a transfer.
//
// Error policy: the reader answers std::nullopt for a malformed text and says no more (load_json
// asks the document path and describe_wrong_shape for a description); the writer throws like
// ordered_json's dump.
#pragma once

#include <cstddef>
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

// Reads more of a text into `buffer`, at most `capacity` bytes: how many were read, 0 at the end
// of the text, nothing on a read error.
using TextSource = std::function<std::optional<std::size_t>(char* buffer, std::size_t capacity)>;

// Writes to `sink` the file form of the activity record read from `source` with the records of
// `front` put before the text's own in each list: byte for byte write_file_text of the record
// that read_file_text and the insertion would give, while holding about a megabyte of the text
// (more only for a single record that is larger). False when the text cannot be streamed -- it
// is unreadable, not UTF-8 or malformed, or has its downloads before its uploads -- or the sink
// stopped: the caller then reads the file whole, which also tells a malformed file from the
// others. Throws like write_file_text when a string of `front` is not valid UTF-8, before the
// sink has been called.
bool prepend_activity_text(const ActivityData& front, const TextSource& source,
                           const TextSink& sink);

}  // namespace pontoon
