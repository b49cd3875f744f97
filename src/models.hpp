// Records kept in the data directory, strict JSON parsing, and the small helpers shared by the
// whole backend (timestamps, ids, directory expansion, lexical path normalisation). The records'
// JSON forms follow their schema (record_schema.hpp): the document forms are in record_json.hpp,
// the data files' text in data_codec.hpp.
//
// Error policy: parse_strict throws RecordError; everything else here never fails.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pontoon {

using Json = nlohmann::json;

struct RecordError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Config {
  std::string upload_dir;
  std::string shared_dir;
  std::uint16_t port = 8080;
  std::uint16_t internal_port = 8765;
  bool sharing_enabled = false;
  std::string server_secret;
  bool auto_start = false;
  bool notify_on_upload = true;
  bool notify_on_download = true;

  // Every field as when its key is missing, with a fresh server_secret.
  static Config make_default();
  // Replaces both directories by expand_dir of themselves.
  void normalize_dirs();
  // "port must be in range 1000-10000" (or, for a port in range that browsers refuse, "port must
  // not be {port}: ..."), then the range message for internal_port; empty when valid.
  [[nodiscard]] std::vector<std::string> validate_ports() const;

  bool operator==(const Config&) const = default;
};

struct Client {
  std::string id;
  std::string device;
  std::string ip;
  std::string user_agent;
  std::string connected_at;

  bool operator==(const Client&) const = default;
};

struct ClientsData {
  std::vector<Client> pending;
  std::vector<Client> connected;

  static ClientsData make_default();
  void remove_pending_client(std::string_view id);
  void remove_connected_client(std::string_view id);

  bool operator==(const ClientsData&) const = default;
};

struct Session {
  std::string id;
  std::string client_id;
  std::string device;
  std::string ip;
  std::string approved_at;
  std::string last_active;

  bool operator==(const Session&) const = default;
};

struct SessionsData {
  std::vector<Session> sessions;

  static SessionsData make_default();
  // Removes and returns the first session with this id.
  std::optional<Session> take_session(std::string_view id);
  // The device name of the first session with this id; "Unknown" when there is none.
  std::string device_of(std::string_view id) const;

  bool operator==(const SessionsData&) const = default;
};

struct UploadRecord {
  std::string filename;
  std::uint64_t size = 0;
  std::string from_device;
  std::string at;

  bool operator==(const UploadRecord&) const = default;
};

struct DownloadRecord {
  std::string filename;
  std::uint64_t size = 0;
  std::string to_device;
  std::string at;

  bool operator==(const DownloadRecord&) const = default;
};

struct ActivityData {
  std::vector<UploadRecord> uploads;      // newest first
  std::vector<DownloadRecord> downloads;  // newest first

  static ActivityData make_default();

  bool operator==(const ActivityData&) const = default;
};

// Parses one JSON document strictly: a duplicate key in any object or nesting deeper than 128
// levels is an error, as is anything but white space after the value. Throws RecordError whose
// text is the parser's description (with line and column where the parser gives them).
Json parse_strict(std::string_view text);

// Local time as 2025-03-07T14:05:09.004210 (TZ honoured), always 26 characters.
std::string now_timestamp();
// Random version 4 UUID, lowercase, hyphenated, 36 characters.
std::string new_id();
// Fills `out` with bytes from the operating system's random source.
void fill_random(unsigned char* out, std::size_t n);

// HOME, or "/" when unset or not valid UTF-8; read once (home_dir_from(getenv("HOME"))).
const std::string& home_dir();
std::string home_dir_from(const char* home_variable);
// share_dir_under(home_dir()): "Public" joined to a home directory (/home/alice/Public, /Public).
std::string default_share_dir();
std::string share_dir_under(std::string_view home);
// "~" expansion, absolutisation against the working directory, then normalize_path.
std::string expand_dir(std::string_view dir);
// Lexical normalisation: drops ".", ".." removes the last collected component (never above the
// root), repeated and trailing separators collapse. Never touches the file system.
std::string normalize_path(std::string_view path);

}  // namespace pontoon
