// Records kept in the data directory, their two JSON forms, and the small helpers shared by
// the whole backend (timestamps, ids, directory expansion, lexical path normalisation).
//
// Error policy: reading a record from JSON throws RecordError on a wrong shape (wrong type,
// null, out-of-range integer, missing required key); unknown keys are ignored. Everything
// else here never fails.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pontoon {

// Wire form: keys sorted, dumped compact. File form: declared key order, dumped with dump(2).
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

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

  // Every field at its default, with a fresh server_secret.
  static Config make_default();
  // Replaces both directories by expand_dir of themselves.
  void normalize_dirs();
  // "port must be in range 1000-10000", then the same for internal_port; empty when valid.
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

  static ClientsData make_default() { return {}; }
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

  static SessionsData make_default() { return {}; }
  // Removes and returns the first session with this id.
  std::optional<Session> take_session(std::string_view id);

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

  static ActivityData make_default() { return {}; }

  bool operator==(const ActivityData&) const = default;
};

// Reading (throws RecordError). Missing keys take the defaults of each record.
Config config_from_json(const Json& j);
Client client_from_json(const Json& j);
ClientsData clients_from_json(const Json& j);
Session session_from_json(const Json& j);
SessionsData sessions_from_json(const Json& j);
ActivityData activity_from_json(const Json& j);
// The same readers for a document that is no longer needed: its strings are moved out rather
// than copied (load_json uses these).
Config config_from_json(Json&& j);
ClientsData clients_from_json(Json&& j);
SessionsData sessions_from_json(Json&& j);
ActivityData activity_from_json(Json&& j);

// File form, keys in declared order.
OrderedJson to_file_json(const Config& c);
OrderedJson to_file_json(const ClientsData& c);
OrderedJson to_file_json(const SessionsData& s);
OrderedJson to_file_json(const ActivityData& a);

// Wire form, keys sorted.
Json to_wire_json(const Config& c);
Json to_wire_json(const Client& c);
Json to_wire_json(const Session& s);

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

// HOME, or "/" when unset or not valid UTF-8; read once.
const std::string& home_dir();
std::string default_share_dir();
// "~" expansion, absolutisation against the working directory, then normalize_path.
std::string expand_dir(std::string_view dir);
// Lexical normalisation: drops ".", ".." removes the last collected component (never above the
// root), repeated and trailing separators collapse. Never touches the file system.
std::string normalize_path(std::string_view path);

}  // namespace pontoon
