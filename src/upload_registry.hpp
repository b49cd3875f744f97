// The resumable uploads in progress: each one's length, the bytes that have arrived, and its
// staging file. Partial files live in one hidden folder of the data directory that no listing
// shows, so no partial upload is ever visible under a final name. The registry lives for the
// process; clear() forgets every upload and empties the folder (at a stop of sharing, at
// shutdown, and at a fresh start, which also removes what a crash left behind).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "file_appender.hpp"

namespace pontoon {

// Upload ids: 128 random bits as 32 lowercase hexadecimal digits.
std::string new_upload_id();

class ResumableUpload {
 public:
  using Clock = std::chrono::steady_clock;

  ResumableUpload(std::string id, std::uint64_t length, std::string filename,
                  std::filesystem::path upload_dir, std::filesystem::path staging,
                  std::chrono::seconds expiry,
                  std::optional<std::string> relative_path = std::nullopt);

  const std::string& id() const { return id_; }
  std::uint64_t length() const { return length_; }
  const std::string& filename() const { return filename_; }
  // The file's place in a folder sent as a whole; nothing for a single file.
  const std::optional<std::string>& relative_path() const { return relative_path_; }
  const std::filesystem::path& upload_dir() const { return upload_dir_; }
  const std::filesystem::path& staging() const { return staging_; }

  struct Progress {
    std::uint64_t offset = 0;
    std::chrono::system_clock::time_point expires;
  };
  // Nothing once the upload is gone (completed, cancelled, expired or cleared).
  std::optional<Progress> progress() const;

  enum class Refusal { gone, locked, offset_mismatch };
  // Makes the caller the one writer, appending at `offset`; the writer number, or why not. A
  // second writer is refused while the first one still receives bytes; one that has received
  // nothing for kStaleWriter (a connection that died without closing) is replaced.
  std::variant<std::uint64_t, Refusal> begin_write(std::uint64_t offset);
  // Appends for writer `writer`; false when the upload is gone, another writer has replaced it,
  // or the write fails. Bytes are on disk before the offset moves.
  bool append(std::uint64_t writer, FileAppender& appender, std::string_view bytes);
  // Ends writer `writer`'s turn. True when the upload is complete: it is then gone from here
  // on, and its staging file is the caller's to move.
  bool end_write(std::uint64_t writer, FileAppender& appender);

  // Marks the upload gone and removes its staging file (a writer still receiving stops at its
  // next piece).
  void discard();
  bool expired(Clock::time_point now) const;

  static constexpr auto kStaleWriter = std::chrono::seconds(15);

 private:
  void note_progress(Clock::time_point now);

  const std::string id_;
  const std::uint64_t length_;
  const std::string filename_;
  const std::filesystem::path upload_dir_;
  const std::filesystem::path staging_;
  const std::chrono::seconds expiry_;
  const std::optional<std::string> relative_path_;

  mutable std::mutex mutex_;  // guards everything below; held for one piece's write at most
  std::uint64_t offset_ = 0;
  Clock::time_point last_progress_;
  std::chrono::system_clock::time_point expires_;
  std::uint64_t writer_ = 0;  // the current writer's number; 0 when nobody writes
  std::uint64_t writers_started_ = 0;
  Clock::time_point writer_active_;
  bool gone_ = false;
};

class UploadRegistry : public std::enable_shared_from_this<UploadRegistry> {
 public:
  // `expiry`: how long an upload may go without progress before it is removed.
  UploadRegistry(std::filesystem::path staging_dir, boost::asio::any_io_executor executor,
                 std::chrono::seconds expiry);

  const std::filesystem::path& staging_dir() const { return staging_dir_; }
  std::chrono::seconds expiry() const { return expiry_; }

  // A new upload with an empty staging file; errno when the file cannot be created.
  std::variant<std::shared_ptr<ResumableUpload>, int> create(
      std::uint64_t length, std::string filename, std::filesystem::path upload_dir,
      std::optional<std::string> relative_path = std::nullopt);
  // The live upload with this id; null when unknown, gone or expired.
  std::shared_ptr<ResumableUpload> find(const std::string& id);
  // Cancels the upload; false when it is unknown or gone.
  bool cancel(const std::string& id);
  // Forgets an upload that has completed.
  void forget(const std::string& id);
  // Discards every upload and removes everything in the staging folder.
  void clear();

  // The expiry from PONTOON_UPLOAD_EXPIRY_SECONDS (for tests), else 24 hours.
  static std::chrono::seconds configured_expiry();

 private:
  void remove_expired();
  void schedule_sweep();  // caller holds mutex_

  const std::filesystem::path staging_dir_;
  boost::asio::any_io_executor executor_;
  const std::chrono::seconds expiry_;

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ResumableUpload>> uploads_;
  bool sweeping_ = false;
};

}  // namespace pontoon
