// JsonStore<Record>: one data file holding one record.
//
// Error policy: nothing here fails towards the caller. A missing, unreadable, empty or non-UTF-8
// file reads as the default record silently; a malformed one reads as the default after one
// "Failed to parse {path}: {error}" line on standard error; a failed save is dropped.
//
// Locking: each store serialises its operations in arrival order on a strand of the blocking
// pool, so file work never runs on an I/O thread and one update is an atomic read-modify-write.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "models.hpp"

namespace pontoon {

// The whole file as text in the data-file form: two-space indent, declared key order, "[]" for
// an empty array, no newline at the end.
template <class Record>
std::string to_file_text(const Record& record);

// Synchronous file functions, used by JsonStore on its strand (and by tests).
template <class Record>
Record load_json(const std::filesystem::path& path);
template <class Record>
std::error_code save_json(const std::filesystem::path& path, const Record& record);

// The sibling used for atomic replacement: clients.json -> clients.tmp.
std::filesystem::path temp_path_for(const std::filesystem::path& path);

template <class Record>
class JsonStore {
 public:
  JsonStore(std::filesystem::path path, boost::asio::any_io_executor blocking_pool);

  const std::filesystem::path& path() const { return path_; }

  boost::asio::awaitable<Record> load();
  boost::asio::awaitable<void> save(Record record);
  // `change` runs with the file's lock held; it must not wait on anything.
  boost::asio::awaitable<Record> update(std::function<void(Record&)> change);

 private:
  std::filesystem::path path_;
  boost::asio::strand<boost::asio::any_io_executor> lock_;
};

extern template class JsonStore<Config>;
extern template class JsonStore<SessionsData>;
extern template class JsonStore<ClientsData>;
extern template class JsonStore<ActivityData>;

}  // namespace pontoon
