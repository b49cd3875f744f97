// Fuzzes the reading of the four data-file records from arbitrary bytes.
//
// For each record: parse_strict and the record's reader either refuse the text or give a record
// that survives a round trip (written in the file form and read again, it is equal, writing it
// again gives the same text, and that text is the document's dump). The store's direct reader
// (read_file_text) accepts exactly the same texts and agrees with the document path on
// everything that was not generated for a missing key; so does load_json, fed the same bytes
// through a file, which falls back to the default record for text that is not UTF-8 or blank.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "../tests/support/record_oracle.hpp"
#include "data_codec.hpp"
#include "json_store.hpp"
#include "models.hpp"
#include "record_json.hpp"
#include "text/utf8.hpp"

namespace {

using namespace pontoon;

// A file whose content is replaced for every input; it never touches the disk.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("record", MFD_CLOEXEC)) {
    if (fd_ < 0) __builtin_trap();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::filesystem::path& hold(std::string_view text) {
    if (::ftruncate(fd_, 0) != 0) __builtin_trap();
    if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      __builtin_trap();
    }
    return path_;
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

template <class Record>
std::optional<Record> read_text(std::string_view text) {
  try {
    return record_from_json<Record>(parse_strict(text));
  } catch (const RecordError&) {
    return std::nullopt;
  }
}

// Fields that a reader fills itself when the key is missing (ids, timestamps, the secret)
// differ between two readings; everything else must agree.
bool same_read(const Config& a, const Config& b) {
  Config x = a;
  x.server_secret = b.server_secret;
  return x == b;
}
bool same_read(const Client& a, const Client& b) {
  return a.device == b.device && a.ip == b.ip && a.user_agent == b.user_agent;
}
bool same_read(const Session& a, const Session& b) {
  return a.client_id == b.client_id && a.device == b.device && a.ip == b.ip;
}
template <class Transfer>
bool same_transfer(const Transfer& a, const Transfer& b) {
  Transfer x = a;
  x.at = b.at;
  return x == b;
}
bool same_read(const UploadRecord& a, const UploadRecord& b) {
  return same_transfer(a, b);
}
bool same_read(const DownloadRecord& a, const DownloadRecord& b) {
  return same_transfer(a, b);
}
template <class T>
bool same_read(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_read(a[i], b[i])) return false;
  }
  return true;
}
bool same_read(const ClientsData& a, const ClientsData& b) {
  return same_read(a.pending, b.pending) && same_read(a.connected, b.connected);
}
bool same_read(const SessionsData& a, const SessionsData& b) {
  return same_read(a.sessions, b.sessions);
}
bool same_read(const ActivityData& a, const ActivityData& b) {
  return same_read(a.uploads, b.uploads) && same_read(a.downloads, b.downloads);
}

template <class Record>
void check_round_trip(const Record& record) {
  const std::string text = write_file_text(record);
  if (text != pontoon::to_file_json(record).dump(2)) __builtin_trap();
  const std::optional<Record> again = read_text<Record>(text);
  if (!again || !(*again == record) || write_file_text(*again) != text) __builtin_trap();
}

bool is_blank(std::string_view text) {
  // Only ASCII white space is tried here; the store also skips Unicode white space.
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

template <class Record>
void check_record(std::string_view text, MemoryFile& file) {
  const std::optional<Record> direct = read_text<Record>(text);
  if (direct) {
    // The parser validates every string, and nothing but strings may hold non-ASCII bytes.
    if (!text::is_valid_utf8(text)) __builtin_trap();
    check_round_trip(*direct);
  }
  // The store's own reader must accept exactly what the document path accepts.
  if (text::is_valid_utf8(text)) {
    const std::optional<Record> fast = read_file_text<Record>(text);
    if (fast.has_value() != direct.has_value()) __builtin_trap();
    if (fast && !same_read(*fast, *direct)) __builtin_trap();
  }
  const bool fallback = !text::is_valid_utf8(text) || is_blank(text);
  // A malformed text makes load_json report it on standard error; those are left out.
  if (!direct && !fallback) return;
  const Record loaded = load_json<Record>(file.hold(text));
  check_round_trip(loaded);
  if (fallback && !same_read(loaded, Record::make_default())) __builtin_trap();
  if (direct && !fallback && !same_read(loaded, *direct)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryFile file;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_record<Config>(text, file);
  check_record<ClientsData>(text, file);
  check_record<SessionsData>(text, file);
  check_record<ActivityData>(text, file);
  return 0;
}
