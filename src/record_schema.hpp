// The one declaration of every record's JSON form: its keys in written order, the member each
// key holds, and what a missing key takes. The direct codec of the data files (data_codec), the
// document reader of request bodies and the wire form (models) are all derived from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "models.hpp"

namespace pontoon {

// What a key that is missing from its object takes.
enum class WhenMissing {
  Keep,      // the member's initial value in the record's definition
  ShareDir,  // default_share_dir()
  NewId,     // a fresh new_id()
  Now,       // now_timestamp() at the time of reading
  Required,  // nothing: the whole text is malformed
};

template <class Record, class Value>
struct Field {
  using value_type = Value;
  std::string_view key;
  Value Record::*member;
  WhenMissing when_missing;
};

template <class Record, class Value>
constexpr Field<Record, Value> field(std::string_view key, Value Record::*member,
                                     WhenMissing when_missing = WhenMissing::Keep) {
  return {key, member, when_missing};
}

// Schema<Record>::fields: a tuple of Field, in declared (written) order.
template <class Record>
struct Schema;

template <>
struct Schema<Config> {
  static constexpr auto fields = std::tuple{
      field("upload_dir", &Config::upload_dir, WhenMissing::ShareDir),
      field("shared_dir", &Config::shared_dir, WhenMissing::ShareDir),
      field("port", &Config::port),
      field("internal_port", &Config::internal_port),
      field("sharing_enabled", &Config::sharing_enabled),
      field("server_secret", &Config::server_secret, WhenMissing::NewId),
      field("auto_start", &Config::auto_start),
      field("notify_on_upload", &Config::notify_on_upload),
      field("notify_on_download", &Config::notify_on_download),
  };
};

template <>
struct Schema<Client> {
  static constexpr auto fields = std::tuple{
      field("id", &Client::id, WhenMissing::NewId),
      field("device", &Client::device),
      field("ip", &Client::ip),
      field("user_agent", &Client::user_agent),
      field("connected_at", &Client::connected_at, WhenMissing::Now),
  };
};

template <>
struct Schema<ClientsData> {
  static constexpr auto fields = std::tuple{
      field("pending", &ClientsData::pending),
      field("connected", &ClientsData::connected),
  };
};

template <>
struct Schema<Session> {
  static constexpr auto fields = std::tuple{
      field("id", &Session::id, WhenMissing::NewId),
      field("client_id", &Session::client_id),
      field("device", &Session::device),
      field("ip", &Session::ip),
      field("approved_at", &Session::approved_at, WhenMissing::Now),
      field("last_active", &Session::last_active, WhenMissing::Now),
  };
};

template <>
struct Schema<SessionsData> {
  static constexpr auto fields = std::tuple{field("sessions", &SessionsData::sessions)};
};

template <>
struct Schema<UploadRecord> {
  static constexpr auto fields = std::tuple{
      field("filename", &UploadRecord::filename, WhenMissing::Required),
      field("size", &UploadRecord::size, WhenMissing::Required),
      field("from_device", &UploadRecord::from_device),
      field("at", &UploadRecord::at, WhenMissing::Now),
  };
};

template <>
struct Schema<DownloadRecord> {
  static constexpr auto fields = std::tuple{
      field("filename", &DownloadRecord::filename, WhenMissing::Required),
      field("size", &DownloadRecord::size, WhenMissing::Required),
      field("to_device", &DownloadRecord::to_device),
      field("at", &DownloadRecord::at, WhenMissing::Now),
  };
};

template <>
struct Schema<ActivityData> {
  static constexpr auto fields = std::tuple{
      field("uploads", &ActivityData::uploads),
      field("downloads", &ActivityData::downloads),
  };
};

// Calls visit(field, index) for every field of Record, in declared order.
template <class Record, class Visit>
constexpr void for_each_field(Visit&& visit) {
  std::apply(
      [&](const auto&... fields) {
        std::size_t index = 0;
        (visit(fields, index++), ...);
      },
      Schema<Record>::fields);
}

// Readers keep the keys they were given as bits of one word, and only text members are filled by
// a rule (the others keep their initial value or are required).
template <class Record>
constexpr bool is_well_formed_schema() {
  bool fits = std::tuple_size_v<decltype(Schema<Record>::fields)> <= 32;
  for_each_field<Record>([&](const auto& f, std::size_t) {
    using Value = typename std::decay_t<decltype(f)>::value_type;
    fits = fits && (std::is_same_v<Value, std::string> || f.when_missing == WhenMissing::Keep ||
                    f.when_missing == WhenMissing::Required);
  });
  return fits;
}
static_assert(is_well_formed_schema<Config>() && is_well_formed_schema<Client>() &&
              is_well_formed_schema<ClientsData>() && is_well_formed_schema<Session>() &&
              is_well_formed_schema<SessionsData>() && is_well_formed_schema<UploadRecord>() &&
              is_well_formed_schema<DownloadRecord>() && is_well_formed_schema<ActivityData>());

// Calls visit(key, member) for every member of `record` (const or not), in declared order.
template <class Record, class Visit>
void for_each_member(Record& record, Visit&& visit) {
  for_each_field<std::remove_const_t<Record>>(
      [&](const auto& f, std::size_t) { visit(f.key, record.*f.member); });
}

// Gives a missing member its value; a Keep or Required member is left as it is.
template <class Value>
void fill_missing(Value& value, WhenMissing when_missing) {
  if constexpr (std::is_same_v<Value, std::string>) {
    switch (when_missing) {
      case WhenMissing::ShareDir:
        value = default_share_dir();
        return;
      case WhenMissing::NewId:
        value = new_id();
        return;
      case WhenMissing::Now:
        value = now_timestamp();
        return;
      case WhenMissing::Keep:
      case WhenMissing::Required:
        return;
    }
  }
}

// What a reader expects for a member of this type, in the words of its error texts.
template <class Value>
constexpr std::string_view expected_json_type() {
  if constexpr (std::is_same_v<Value, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<Value, bool>) {
    return "a boolean";
  } else if constexpr (std::is_same_v<Value, std::uint16_t>) {
    return "an unsigned 16-bit integer";
  } else if constexpr (std::is_same_v<Value, std::uint64_t>) {
    return "an unsigned 64-bit integer";
  } else {
    return "an array";
  }
}

// The error texts of both readers. `where` names the record object: "" for the whole file, else
// for example "uploads[3]" (element_where); `found` is a JSON type as a reader names it
// ("string", "integer", "floating-point number", ...).
std::string element_where(std::string_view list, std::size_t index);
std::string wrong_type_text(std::string_view key, std::string_view where, std::string_view found,
                            std::string_view expected);
std::string not_an_object_text(std::string_view where, std::string_view found);
std::string out_of_range_text(std::string_view key, std::string_view where, std::string_view value,
                              std::string_view expected);
std::string missing_key_text(std::string_view key, std::string_view where);
std::string duplicate_key_text(std::string_view key);
std::string too_deep_text(std::size_t max_depth);

// The record read from an empty object: every member as if its key were missing.
template <class Record>
Record default_record() {
  Record record;
  for_each_field<Record>(
      [&](const auto& f, std::size_t) { fill_missing(record.*f.member, f.when_missing); });
  return record;
}

}  // namespace pontoon
