// One record per JSON file: tolerant reads, atomic saves, one lock per file.

#include "json_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "data_codec.hpp"
#include "record_json.hpp"
#include "sys/file_descriptor.hpp"
#include "text/diagnostic.hpp"
#include "text/utf8.hpp"

namespace pontoon {

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Why the file at `path` could not be read (from errno). Reading it as the default record
// would let the next save replace the real one, so the operation fails instead.
StoreUnavailable unavailable(const std::filesystem::path& path) {
  return StoreUnavailable(path.native() + ": " + std::generic_category().message(errno));
}

// The regular file at `path` (or a link to one), opened; nothing when there is no file to read
// (it does not exist, or the path names a directory, a FIFO or a device, which could block the
// strand or never end). O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it
// changes nothing for a regular file. Any other failure to open is no statement about the
// record and throws StoreUnavailable.
std::optional<sys::FileDescriptor> open_regular_file(const std::filesystem::path& path,
                                                     struct stat& st) {
  sys::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw unavailable(path);
  }
  if (::fstat(fd.get(), &st) != 0) throw unavailable(path);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return fd;
}

// The whole file; nothing when there is no file to read (see open_regular_file). A failed read
// throws StoreUnavailable.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  struct stat st {};
  std::optional<sys::FileDescriptor> fd = open_regular_file(path, st);
  if (!fd) return std::nullopt;
  // Read straight into the text, sized for the whole file and one byte more, so that the end
  // shows without another allocation (a file that grows meanwhile makes the text grow).
  std::string text(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
  std::size_t length = 0;
  for (;;) {
    if (length == text.size()) text.resize(2 * text.size());
    const ssize_t n = ::read(fd->get(), text.data() + length, text.size() - length);
    if (n > 0) {
      length += static_cast<std::size_t>(n);
    } else if (n == 0) {
      text.resize(length);
      return text;
    } else if (errno != EINTR) {
      throw unavailable(path);
    }
  }
}

void report_parse_failure(const std::filesystem::path& path, std::string_view error) {
  std::string line = "Failed to parse ";
  line += path.native();
  line += ": ";
  line.append(error);
  text::write_diagnostic_line(line);
}

}  // namespace

template <class Record>
Record load_json(const std::filesystem::path& path) {
  std::optional<std::string> text = read_file(path);
  if (!text || !text::is_valid_utf8(*text) || text::is_white_space_only(*text))
    return Record::make_default();
  if (std::optional<Record> record = read_file_text<Record>(*text)) return std::move(*record);
  // Malformed. The document path accepts exactly the same texts; should the two ever disagree,
  // its verdict stands. The first fault in the text is described with its line and column: by
  // the JSON parser for a fault of grammar, by the direct reader, which knows where it met it,
  // for a fault of shape.
  try {
    return record_from_json<Record>(parse_strict(*text));
  } catch (const RecordError& e) {
    report_parse_failure(path, describe_wrong_shape<Record>(*text).value_or(e.what()));
  } catch (const Json::exception& e) {  // not expected; the readers check types first
    report_parse_failure(path, e.what());
  }
  return Record::make_default();
}

namespace {

// Gives the bytes about to be written their disk blocks at once. A file replaced by a rename
// whose new content still waits for its blocks (delayed allocation) has that content's write-out
// started inside the rename (ext4 does so, to keep a crash from leaving an empty file), and on a
// busy disk that start waits for the device: renames of a few hundred bytes then took tens to
// hundreds of milliseconds. Blocks allocated ahead leave the rename nothing to start. Where the
// file system cannot allocate ahead, the write simply allocates as usual.
void allocate_ahead(int fd, off_t offset, std::size_t length) {
  (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, static_cast<off_t>(length));
}

// What replace_file answers when `produce` declined to give a text.
constexpr std::errc kDeclined = std::errc::operation_canceled;

// Replaces the file at `path` with the text that `produce` gives to the sink it is handed, piece
// by piece: written into the temporary sibling, readable by the owner alone (fchmod covers a
// temporary file left over with another mode; open's mode applies only to a new file), then
// renamed over the target. The file is opened only for the first piece, so a text refused
// before it (a record that cannot be serialised) leaves nothing behind. `produce` returns false
// when the sink failed or it declines; the target is then unchanged.
//
// When `replaced` is given, the file that the rename replaces is kept open there: the space of a
// file is freed when its last link and descriptor go, and doing so inside the rename made it wait
// for the file system's journal. The caller closes these once it has answered its callers.
template <class Produce>
std::error_code replace_file(const std::filesystem::path& path, Produce&& produce,
                             std::vector<sys::FileDescriptor>* replaced = nullptr) {
  std::error_code ec;
  // 1. Parent directories.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return ec;
  }
  // 2-4. Serialise into the temporary sibling as the text is made.
  const std::filesystem::path temp = temp_path_for(path);
  std::optional<sys::FileDescriptor> fd;
  off_t written = 0;
  const TextSink write_piece = [&](std::string_view piece) {
    if (!fd) {
      fd.emplace(::open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
      if (!fd->valid() || ::fchmod(fd->get(), 0600) != 0) {
        ec = last_error();
        return false;
      }
    }
    allocate_ahead(fd->get(), written, piece.size());
    written += static_cast<off_t>(piece.size());
    ec = sys::write_all(fd->get(), piece);
    return !ec;
  };
  try {
    if (!produce(write_piece)) return ec ? ec : std::make_error_code(kDeclined);
  } catch (const Json::type_error&) {
    return std::make_error_code(std::errc::illegal_byte_sequence);
  }
  // The text is never empty, so the file is open here.
  if ((ec = fd->close())) return ec;
  // 5. Replace the target in one step.
  if (replaced) {
    sys::FileDescriptor old(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (old.valid()) replaced->push_back(std::move(old));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return last_error();
  return {};
}

// The replaced versions of a store's file, closed once the batch that replaced them has been
// answered (see replace_file).
using ReplacedFiles = std::vector<sys::FileDescriptor>;

template <class Record>
std::error_code save_json_keeping(const std::filesystem::path& path, const Record& record,
                                  ReplacedFiles* replaced) {
  return replace_file(
      path, [&](const TextSink& sink) { return write_file_text(record, sink); }, replaced);
}

std::error_code prepend_json_keeping(const std::filesystem::path& path, const ActivityData& front,
                                     ReplacedFiles* replaced);

void put_in_front(ActivityData& data, const ActivityData& front) {
  data.uploads.insert(data.uploads.begin(), front.uploads.begin(), front.uploads.end());
  data.downloads.insert(data.downloads.begin(), front.downloads.begin(), front.downloads.end());
}

}  // namespace

template <class Record>
std::error_code save_json(const std::filesystem::path& path, const Record& record) {
  return save_json_keeping(path, record, nullptr);
}

std::error_code prepend_json(const std::filesystem::path& path, const ActivityData& front) {
  return prepend_json_keeping(path, front, nullptr);
}

namespace {

std::error_code prepend_json_keeping(const std::filesystem::path& path, const ActivityData& front,
                                     ReplacedFiles* replaced) {
  struct stat st {};
  if (std::optional<sys::FileDescriptor> fd = open_regular_file(path, st)) {
    int read_error = 0;
    const TextSource read_more = [&](char* buffer, std::size_t capacity) {
      for (;;) {
        const ssize_t n = ::read(fd->get(), buffer, capacity);
        if (n >= 0) return std::optional(static_cast<std::size_t>(n));
        if (errno != EINTR) {
          read_error = errno;
          return std::optional<std::size_t>();
        }
      }
    };
    const std::error_code ec = replace_file(
        path, [&](const TextSink& sink) { return prepend_activity_text(front, read_more, sink); },
        replaced);
    if (read_error != 0) {
      // The file exists but could not be read through: it is not replaced.
      errno = read_error;
      throw unavailable(path);
    }
    if (ec != kDeclined) return ec;
  }
  // Missing, not UTF-8, malformed or in an unusual order: the file read whole, as an update
  // reads it (which throws StoreUnavailable when it cannot be read).
  ActivityData data = load_json<ActivityData>(path);
  put_in_front(data, front);
  return save_json_keeping(path, data, replaced);
}

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp.replace_extension("tmp");
  return temp;
}

// Operations wait in one queue per store and are carried out in arrival order by one job at a
// time on the blocking pool. A job takes every operation queued so far and runs them as one
// batch: the file is read once, the changes are applied one after another, and the result is
// written once before anyone is answered (a group commit). A load that follows a change in the
// same batch writes first and reads the file again, so it sees exactly what a load after a
// separate save would see. Callers resume on their own executors.
template <class Record>
struct JsonStore<Record>::Queue {
  // Resumes the waiting caller on its own executor.
  using Handler = std::function<void(std::exception_ptr, std::optional<Record>, std::error_code)>;
  struct Operation {
    StoreOperation kind;
    std::optional<Record> record;             // for Save
    std::function<void(Record&)> change;      // for Update; for Prepend, what completes `record`
    std::function<void(const Record&)> then;  // for Update: what follows its save
    Handler done;
    std::exception_ptr failure;
    std::error_code saved;  // the result of the write that carried this save or change
  };

  explicit Queue(boost::asio::any_io_executor p) : pool(std::move(p)) {}

  boost::asio::any_io_executor pool;
  std::mutex mutex;
  std::vector<Operation> waiting;  // guarded by mutex
  bool draining = false;           // guarded by mutex
};

namespace {

// Fails the operations `failed` with the exception being handled.
template <class Operation>
void fail_all(const std::vector<Operation*>& failed) {
  for (auto* op : failed) op->failure = std::current_exception();
}

// Puts the pending insertions `front` into the record, loading it first when needed; their
// operations then wait for the record's write. When the file cannot be read they fail, and
// nothing of theirs is written.
template <class Operation>
void apply_front(const std::filesystem::path& path, std::optional<ActivityData>& current,
                 std::optional<ActivityData>& front, std::vector<Operation*>& front_writers,
                 std::vector<Operation*>& writers) {
  try {
    if (!current) current = load_json<ActivityData>(path);
    put_in_front(*current, *front);
    writers.insert(writers.end(), front_writers.begin(), front_writers.end());
  } catch (const StoreUnavailable&) {
    fail_all(front_writers);
  }
  front.reset();
  front_writers.clear();
}

// Streams the pending insertions `front` into the file; each of their operations is told the
// result, or fails when the file cannot be read (it is then left as it is).
template <class Operation>
void prepend_front(const std::filesystem::path& path, const ActivityData& front,
                   const std::vector<Operation*>& front_writers, ReplacedFiles& replaced) {
  try {
    const std::error_code saved = prepend_json_keeping(path, front, &replaced);
    for (auto* op : front_writers) op->saved = saved;
  } catch (const StoreUnavailable&) {
    fail_all(front_writers);
  }
}

// Runs the completion of a Prepend's records; false, with the operation failed and nothing of
// it inserted, when the completion throws.
template <class Operation>
bool complete_front(Operation& op) {
  if (!op.change) return true;
  try {
    op.change(*op.record);
    return true;
  } catch (...) {
    op.failure = std::current_exception();
    op.record.reset();
    return false;
  }
}

template <class Queue>
void run_batch(const std::filesystem::path& path, std::vector<typename Queue::Operation>& batch,
               ReplacedFiles& replaced) {
  using Kind = StoreOperation;
  using Record = typename std::remove_reference_t<decltype(*batch.front().record)>;
  std::optional<Record> current;
  std::vector<typename Queue::Operation*> writers;  // operations whose changes are not yet written
  // Insertions not yet applied to a loaded record, newest first, and the operations that made
  // them. They are streamed into the file unless a later operation needs the record itself.
  std::optional<Record> front;
  std::vector<typename Queue::Operation*> front_writers;
  auto flush = [&] {
    if (writers.empty()) return;
    const std::error_code saved = save_json_keeping(path, *current, &replaced);
    for (auto* writer : writers) writer->saved = saved;
    writers.clear();
  };
  for (auto& op : batch) {
    if constexpr (std::is_same_v<Record, ActivityData>) {
      if (op.kind == Kind::Prepend) {
        if (!complete_front(op)) continue;
        Record& into = current ? *current : front ? *front : front.emplace();
        put_in_front(into, *op.record);
        (current ? writers : front_writers).push_back(&op);
        op.record.reset();
        continue;
      }
      if (front) apply_front(path, current, front, front_writers, writers);
    }
    if (op.kind == Kind::Save) {
      current = std::move(op.record);
      writers.push_back(&op);
      continue;
    }
    if (op.kind == Kind::Load && !writers.empty()) {
      flush();
      current.reset();
    }
    if (!current) {
      try {
        current = load_json<Record>(path);
      } catch (const StoreUnavailable&) {
        op.failure = std::current_exception();  // nothing applied, nothing to write
        continue;
      }
    }
    if (op.kind == Kind::Update) {
      // A change that throws leaves the record as it was before it. Unsaved changes of earlier
      // operations are kept in a copy; without any, the file itself still holds that state.
      std::optional<Record> before;
      if (!writers.empty()) before = *current;
      try {
        op.change(*current);
        writers.push_back(&op);
      } catch (...) {
        op.failure = std::current_exception();
        current = std::move(before);
        continue;
      }
    }
    // The last operation takes the record itself; earlier ones keep the state they produced.
    if (&op != &batch.back()) op.record = *current;
  }
  if constexpr (std::is_same_v<Record, ActivityData>) {
    if (front) prepend_front(path, *front, front_writers, replaced);
  }
  flush();
  auto& last = batch.back();
  if (last.kind != Kind::Save && last.kind != Kind::Prepend && !last.failure) {
    last.record = std::move(current);
  }
}

}  // namespace

template <class Record>
JsonStore<Record>::JsonStore(std::filesystem::path path, boost::asio::any_io_executor blocking_pool)
    : path_(std::move(path)), queue_(std::make_shared<Queue>(std::move(blocking_pool))) {}

namespace {

// How many replaced versions a job that keeps finding work collects before it hands them to a
// job of their own.
constexpr std::size_t kReplacedToCloseAtOnce = 16;

}  // namespace

// Answers every operation of a batch that has been carried out. Those with work to follow their
// save are answered last, each once that work is done, so that the others need not wait for it.
template <class Operation>
void answer(std::vector<Operation>& batch) {
  auto answer_one = [](Operation& op) { op.done(op.failure, std::move(op.record), op.saved); };
  for (auto& op : batch) {
    if (!op.then || op.failure) answer_one(op);
  }
  for (auto& op : batch) {
    if (!op.then || op.failure) continue;
    try {
      op.then(*op.record);
    } catch (...) {
      op.failure = std::current_exception();
    }
    answer_one(op);
  }
}

template <class Record>
void JsonStore<Record>::drain(std::shared_ptr<Queue> queue, std::filesystem::path path) {
  // Freeing the replaced versions waits for no caller and holds up no operation of the store:
  // they are closed once the queue has been given up (a new operation then starts a job of its
  // own), or by a job of their own when the queue never empties. Closing them here spares a
  // wake-up of another pool thread for every batch.
  ReplacedFiles replaced;
  while (true) {
    std::vector<typename Queue::Operation> batch;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->waiting.empty()) {
        queue->draining = false;
        return;
      }
      batch.swap(queue->waiting);
    }
    run_batch<Queue>(path, batch, replaced);
    answer(batch);
    if (replaced.size() >= kReplacedToCloseAtOnce) {
      boost::asio::post(queue->pool, [files = std::move(replaced)] {});
      replaced.clear();
    }
  }
}

template <class Record>
boost::asio::awaitable<typename JsonStore<Record>::Outcome> JsonStore<Record>::submit(
    StoreOperation kind, std::optional<Record> record, std::function<void(Record&)> change,
    std::function<void(const Record&)> then) {
  auto [outcome_record, outcome_saved] = co_await boost::asio::async_initiate<
      decltype(boost::asio::use_awaitable),
      void(std::exception_ptr, std::optional<Record>, std::error_code)>(
      [this, kind](auto handler, std::optional<Record> queued_record,
                   std::function<void(Record&)> queued_change,
                   std::function<void(const Record&)> queued_then) {
        auto waiter = std::make_shared<decltype(handler)>(std::move(handler));
        auto executor = boost::asio::get_associated_executor(*waiter);
        typename Queue::Handler done = [waiter, executor](std::exception_ptr failure,
                                                          std::optional<Record> result,
                                                          std::error_code saved) {
          boost::asio::post(executor,
                            [waiter, failure, saved, result = std::move(result)]() mutable {
                              std::move (*waiter)(failure, std::move(result), saved);
                            });
        };
        bool start = false;
        {
          std::lock_guard lock(queue_->mutex);
          queue_->waiting.push_back({kind,
                                     std::move(queued_record),
                                     std::move(queued_change),
                                     std::move(queued_then),
                                     std::move(done),
                                     nullptr,
                                     {}});
          start = !std::exchange(queue_->draining, true);
        }
        if (start) {
          boost::asio::post(queue_->pool, [queue = queue_, path = path_] { drain(queue, path); });
        }
      },
      boost::asio::use_awaitable, std::move(record), std::move(change), std::move(then));
  co_return Outcome{std::move(outcome_record), outcome_saved};
}

template <class Record>
boost::asio::awaitable<Record> JsonStore<Record>::load() {
  Outcome outcome = co_await submit(StoreOperation::Load, std::nullopt, nullptr);
  co_return std::move(*outcome.record);
}

template <class Record>
boost::asio::awaitable<std::error_code> JsonStore<Record>::save(Record record) {
  const Outcome outcome = co_await submit(StoreOperation::Save, std::move(record), nullptr);
  co_return outcome.saved;
}

template <class Record>
boost::asio::awaitable<Record> JsonStore<Record>::update(std::function<void(Record&)> change,
                                                         std::function<void(const Record&)> then) {
  Outcome outcome =
      co_await submit(StoreOperation::Update, std::nullopt, std::move(change), std::move(then));
  co_return std::move(*outcome.record);
}

template <class Record>
boost::asio::awaitable<void> JsonStore<Record>::prepend(
    Record front,
    std::function<void(Record&)> complete) requires std::same_as<Record, ActivityData> {
  co_await submit(StoreOperation::Prepend, std::move(front), std::move(complete));
}

#define PONTOON_INSTANTIATE_STORE(Record)                                                  \
  template Record load_json<Record>(const std::filesystem::path&);                         \
  template std::error_code save_json<Record>(const std::filesystem::path&, const Record&); \
  template class JsonStore<Record>;

PONTOON_INSTANTIATE_STORE(Config)
PONTOON_INSTANTIATE_STORE(SessionsData)
PONTOON_INSTANTIATE_STORE(ClientsData)
PONTOON_INSTANTIATE_STORE(ActivityData)

#undef PONTOON_INSTANTIATE_STORE

}  // namespace pontoon
