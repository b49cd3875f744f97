// Differential fuzzing of the data files' direct reader and writer against the document path.
//
// Reading: for each record kind, read_file_text and parse_strict with the record's reader must
// agree on acceptance and on the record read (fields a reader generates for a missing key only
// have to look generated on both sides). A record read is then written, which must give dump(2)'s
// text, and read again, which must give the same record. Writing: the input, cut into strings
// at 0x1E bytes, fills every field of every record kind (lists of up to eight records);
// write_file_text must give dump(2)'s text or fail with its exception text, whole or piece by
// piece. Streaming: prepend_activity_text on the input, read in small pieces, must give the
// document path's text with new records in front, or decline where the document path reads the
// default record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/support/record_oracle.hpp"
#include "../tests/support/streamed_activity.hpp"
#include "data_codec.hpp"
#include "models.hpp"
#include "record_json.hpp"
#include "text/utf8.hpp"

namespace {

using namespace pontoon;

[[noreturn]] void disagree() {
  __builtin_trap();
}

// ---------------------------------------------------------------------------------------------
// Records compared, generated fields allowed to differ.

bool hex_at(std::string_view s, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool looks_like_id(std::string_view s) {
  return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-' &&
         hex_at(s, 0, 8) && hex_at(s, 9, 13) && hex_at(s, 14, 18) && hex_at(s, 19, 23) &&
         hex_at(s, 24, 36);
}

bool looks_like_time(std::string_view s) {
  return s.size() == 26 && s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' &&
         s[16] == ':' && s[19] == '.';
}

bool same_id(const std::string& a, const std::string& b) {
  return a == b || (looks_like_id(a) && looks_like_id(b));
}

bool same_time(const std::string& a, const std::string& b) {
  return a == b || (looks_like_time(a) && looks_like_time(b));
}

bool same(const Config& a, const Config& b) {
  Config x = a;
  x.server_secret = b.server_secret;
  return x == b && same_id(a.server_secret, b.server_secret);
}

bool same(const Client& a, const Client& b) {
  return same_id(a.id, b.id) && a.device == b.device && a.ip == b.ip &&
         a.user_agent == b.user_agent && same_time(a.connected_at, b.connected_at);
}

bool same(const Session& a, const Session& b) {
  return same_id(a.id, b.id) && a.client_id == b.client_id && a.device == b.device &&
         a.ip == b.ip && same_time(a.approved_at, b.approved_at) &&
         same_time(a.last_active, b.last_active);
}

template <class Transfer>
bool same_transfer(const Transfer& a, const Transfer& b) {
  Transfer x = a;
  x.at = b.at;
  return x == b && same_time(a.at, b.at);
}

bool same(const UploadRecord& a, const UploadRecord& b) {
  return same_transfer(a, b);
}

bool same(const DownloadRecord& a, const DownloadRecord& b) {
  return same_transfer(a, b);
}

template <class Element>
bool same(const std::vector<Element>& a, const std::vector<Element>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

bool same(const ClientsData& a, const ClientsData& b) {
  return same(a.pending, b.pending) && same(a.connected, b.connected);
}

bool same(const SessionsData& a, const SessionsData& b) {
  return same(a.sessions, b.sessions);
}

bool same(const ActivityData& a, const ActivityData& b) {
  return same(a.uploads, b.uploads) && same(a.downloads, b.downloads);
}

// ---------------------------------------------------------------------------------------------
// Writing.

template <class Record>
std::string reference_text(const Record& record) {
  try {
    return to_file_json(record).dump(2);
  } catch (const Json::type_error& e) {
    return e.what();
  }
}

// The text joined from the pieces, and the whole text; both must be dump's. A record that
// cannot be written fails before its first piece.
template <class Record>
void check_write(const Record& record) {
  const std::string expected = reference_text(record);
  std::string joined;
  std::string whole;
  try {
    const bool finished = write_file_text(record, [&](std::string_view piece) {
      joined.append(piece);
      return true;
    });
    if (!finished) disagree();
    whole = write_file_text(record);
  } catch (const Json::type_error& e) {
    if (!joined.empty()) disagree();
    joined = whole = e.what();
  }
  if (joined != expected || whole != expected) disagree();
}

void check_writing(std::string_view data) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = data.find('\x1E', start);
    parts.emplace_back(data.substr(start, cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  auto part = [&](std::size_t i) -> const std::string& { return parts[i % parts.size()]; };
  const std::uint64_t number = data.size() * 0x9E3779B97F4A7C15ULL;
  check_write(Config{part(0), part(1), static_cast<std::uint16_t>(number), 8765, (number & 1) != 0,
                     part(2), false, true, (number & 2) != 0});
  ClientsData clients;
  SessionsData sessions;
  ActivityData activity;
  for (std::size_t i = 0; i < std::min<std::size_t>(parts.size(), 8); ++i) {
    clients.connected.push_back(Client{part(i), part(i + 1), part(i + 2), part(i + 3), ""});
    sessions.sessions.push_back(Session{part(i), "", part(i + 1), "", part(i + 2), ""});
    activity.uploads.push_back(UploadRecord{part(i), number + i, part(i + 1), part(i + 2)});
    activity.downloads.push_back(DownloadRecord{part(i + 1), i, part(i), ""});
  }
  check_write(clients);
  check_write(sessions);
  check_write(activity);
}

// ---------------------------------------------------------------------------------------------
// Reading.

template <class Record>
void check_reading(std::string_view text, const std::optional<Json>& document) {
  std::optional<Record> reference;
  if (document) {
    try {
      reference = record_from_json<Record>(*document);
    } catch (const RecordError&) {
    }
  }
  const std::optional<Record> fast = read_file_text<Record>(text);
  if (fast.has_value() != reference.has_value()) disagree();
  // A fault is described only in a refused text, and a document that parses but does not read
  // as the record always has one of shape.
  const std::optional<std::string> shape = describe_wrong_shape<Record>(text);
  if (shape && fast) disagree();
  if (document && !reference && !shape) disagree();
  if (!fast) return;
  if (!same(*fast, *reference)) disagree();
  const std::string written = write_file_text(*fast);
  if (written != to_file_json(*fast).dump(2)) disagree();
  if (read_file_text<Record>(written) != fast) disagree();
}

// ---------------------------------------------------------------------------------------------
// Streaming: activity.json with new records put in front, read in pieces of a size the input
// chooses. It must give the text of the document path's record with the records in front, or
// decline; it may decline a text that reads only when its lists may be out of order.

const ActivityData& front_records() {
  static const ActivityData front{{{"neu é", 7, "Phone", "2026-01-02T03:04:05.000006"}},
                                  {{"got", 0, "Tab\"let", "2026-01-02T03:04:05.000007"}}};
  return front;
}

void check_streaming(std::string_view text, const std::optional<ActivityData>& reference) {
  const std::optional<std::string> streamed =
      streamed_activity(text, 1 + text.size() % 13, front_records());
  if (!streamed) {
    const bool may_decline = text.find("downloads") != std::string_view::npos ||
                             text.find("\\u") != std::string_view::npos;
    if (reference && !may_decline) disagree();
    return;
  }
  if (!reference) disagree();
  ActivityData expected = *reference;
  const ActivityData& front = front_records();
  expected.uploads.insert(expected.uploads.begin(), front.uploads.begin(), front.uploads.end());
  expected.downloads.insert(expected.downloads.begin(), front.downloads.begin(),
                            front.downloads.end());
  // The two paths make up missing times at different moments: compare what was streamed with
  // the expected record, then its bytes with dump's text of what was streamed.
  const std::optional<ActivityData> got = read_file_text<ActivityData>(*streamed);
  if (!got || !same(*got, expected)) disagree();
  if (*streamed != to_file_json(*got).dump(2)) disagree();
}

}  // namespace

// A fixed zone spares now_timestamp a look at the system's zone file on every call.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "UTC0", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_writing(text);
  // load_json reads only valid UTF-8 text.
  if (!text::is_valid_utf8(text)) {
    check_streaming(text, std::nullopt);
    return 0;
  }
  std::optional<Json> document;
  try {
    document = parse_strict(text);
  } catch (const RecordError&) {
  }
  check_reading<Config>(text, document);
  check_reading<ClientsData>(text, document);
  check_reading<SessionsData>(text, document);
  check_reading<ActivityData>(text, document);
  std::optional<ActivityData> activity;
  if (document) {
    try {
      activity = record_from_json<ActivityData>(*document);
    } catch (const RecordError&) {
    }
  }
  check_streaming(text, activity);
  return 0;
}
