// JsonStore<Record>: one data file holding one record.
//
// Error policy: a missing, empty or non-UTF-8 file, or one that is not a regular file, reads as
// the default record silently; a malformed one reads as the default after one "Failed to parse
// {path}: {error}" line on standard error. Any other failure to open or read an existing file
// (out of descriptors, an I/O error, no permission) is not a missing record: the load or update
// throws StoreUnavailable and nothing is written over the file. A failed save is reported to
// `save` callers and dropped by `update`.
//
// Locking: each store carries out its operations in arrival order, one batch at a time, on the
// blocking pool, so file work never runs on an I/O thread and one update is an atomic
// read-modify-write. Operations that queue up while a batch runs are handled together: one
// read, the changes in order, one write (see json_store.cpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "models.hpp"

namespace pontoon {

// An existing data file that cannot be read at the moment. Reading it as the default record
// would let the next save replace the real one, so the operation fails instead.
struct StoreUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Synchronous file functions, used by JsonStore on its strand (and by tests). load_json throws
// StoreUnavailable as described above.
template <class Record>
Record load_json(const std::filesystem::path& path);
template <class Record>
std::error_code save_json(const std::filesystem::path& path, const Record& record);

// activity.json with the records of `front` put at the front of its lists, as an update with
// that insertion would leave it, byte for byte. A well-formed file is streamed through in about a
// megabyte of memory instead of being held whole as records; any other file is handled as an
// update handles it (a malformed one is reported and replaced). A file that exists but cannot be
// read throws StoreUnavailable and is left as it is.
std::error_code prepend_json(const std::filesystem::path& path, const ActivityData& front);

// The sibling used for atomic replacement: clients.json -> clients.tmp.
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// What a queued store operation does (see JsonStore).
enum class StoreOperation { Load, Save, Update, Prepend };

template <class Record>
class JsonStore {
 public:
  JsonStore(std::filesystem::path path, boost::asio::any_io_executor blocking_pool);

  const std::filesystem::path& path() const { return path_; }

  boost::asio::awaitable<Record> load();
  // The result of the save (empty on success).
  boost::asio::awaitable<std::error_code> save(Record record);
  // `change` runs with the file's lock held; it must not wait on anything. A change that throws
  // has its exception passed to its caller and leaves the record as it was before the change:
  // nothing it changed is saved or seen by later operations. `then`, when given, runs on the
  // blocking pool once the change has been saved (or its save has failed), in the same job and
  // before the caller resumes, with the record as the change left it; it may read other data
  // files through load_now, never through a queued operation. An exception it throws goes to
  // the caller (the change stays saved).
  boost::asio::awaitable<Record> update(std::function<void(Record&)> change,
                                        std::function<void(const Record&)> then = {});
  // Activity only: an update that puts the records of `front` at the front of the lists, done
  // without reading the file whole (see prepend_json). It returns nothing; like an update, it
  // throws StoreUnavailable when the file cannot be read. `complete`, when given, fills in
  // `front` on the blocking pool, in the same job and just before the insertion (it may read
  // other data files through load_now, never through a queued operation); when it throws,
  // nothing is inserted and the exception goes to the caller.
  boost::asio::awaitable<void> prepend(
      Record front,
      std::function<void(Record&)> complete = {}) requires std::same_as<Record, ActivityData>;
  // Reads the file on the calling thread, outside the queue; only for work already running on
  // the blocking pool. Saves replace the file by a rename, so the read sees one whole version:
  // the one the last finished save left, or one a save still in progress is putting in place
  // (as if the read had been queued just before or just after that save). Throws
  // StoreUnavailable like load.
  Record load_now() const { return load_json<Record>(path_); }

 private:
  struct Queue;
  struct Outcome {
    std::optional<Record> record;
    std::error_code saved;
  };
  boost::asio::awaitable<Outcome> submit(StoreOperation kind, std::optional<Record> record,
                                         std::function<void(Record&)> change,
                                         std::function<void(const Record&)> then = {});
  static void drain(std::shared_ptr<Queue> queue, std::filesystem::path path);

  std::filesystem::path path_;
  std::shared_ptr<Queue> queue_;
};

extern template class JsonStore<Config>;
extern template class JsonStore<SessionsData>;
extern template class JsonStore<ClientsData>;
extern template class JsonStore<ActivityData>;

}  // namespace pontoon
