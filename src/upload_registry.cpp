/*
 * Tracks resumable uploads in a map of shared objects, each with its own staging file, and sweeps
 * out those that stall. A new upload gets its file first and its map entry second; a writer then
 * takes a number from begin_write, passes it to append for each piece, and hands it back to
 * end_write. The gone_ flag is set once and not cleared, and it decides who owns the staging file.
 * Where both locks are needed, the registry's is taken before the upload's.
 */
#include "upload_registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <system_error>

#include "models.hpp"
#include "sys/file_descriptor.hpp"

namespace pontoon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::seconds;

std::string new_upload_id() {
  unsigned char bytes[16];
  fill_random(bytes, sizeof bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (const unsigned char byte : bytes) {
    // High half first: byte 0xa7 adds "a7", and 0x05 adds "05", so the length stays fixed.
    id += kDigits[byte >> 4];
    id += kDigits[byte & 0xf];
  }
  return id;
}

// --- One upload ------------------------------------------------------------------------------

ResumableUpload::ResumableUpload(std::string id, std::uint64_t length, std::string filename,
                                 fs::path upload_dir, fs::path staging, seconds expiry,
                                 std::optional<std::string> relative_path)
    : id_(std::move(id)),
      length_(length),
      filename_(std::move(filename)),
      upload_dir_(std::move(upload_dir)),
      staging_(std::move(staging)),
      expiry_(expiry),
      relative_path_(std::move(relative_path)) {
  // Needs no lock, as no other thread can hold the object yet; the expiry counts from here.
  note_progress(Clock::now());
}

// Past construction, the caller holds mutex_. Expiry is judged by the steady clock, which
// wall-clock changes cannot move; expires_ is only the time reported to callers.
void ResumableUpload::note_progress(Clock::time_point now) {
  last_progress_ = now;
  writer_active_ = now;
  expires_ = std::chrono::system_clock::now() + expiry_;
}

std::optional<ResumableUpload::Progress> ResumableUpload::progress() const {
  std::lock_guard lock(mutex_);
  if (gone_) return std::nullopt;
  return Progress{offset_, expires_};
}

std::variant<std::uint64_t, ResumableUpload::Refusal> ResumableUpload::begin_write(
    std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  if (gone_) return Refusal::gone;
  const auto now = Clock::now();
  // A writer silent for 14 s still blocks; at 15 s it is replaced. This comes before the offset
  // test because an active writer may still move offset_.
  if (writer_ != 0 && now - writer_active_ < kStaleWriter) return Refusal::locked;
  if (offset != offset_) return Refusal::offset_mismatch;
  // Numbers start at 1, leaving 0 for nobody, and are not reused, so a replaced writer's number
  // stops matching.
  writer_ = ++writers_started_;
  writer_active_ = now;
  return writer_;
}

bool ResumableUpload::append(std::uint64_t writer, FileAppender& appender, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  // Subtracting avoids the overflow that offset_ plus the size could cause. With length 100 and
  // offset 90, 10 bytes fit and 11 are refused whole.
  if (gone_ || writer != writer_ || bytes.size() > length_ - offset_) return false;
  // The second argument is what remains after this piece: 100 - 60 - 30 = 10.
  const bool written = appender.write(bytes, length_ - offset_ - bytes.size());
  offset_ = appender.position();  // a short write keeps what reached the file
  note_progress(Clock::now());
  return written;
}

bool ResumableUpload::end_write(std::uint64_t writer, FileAppender& appender) {
  std::lock_guard lock(mutex_);
  // A replaced writer leaves before touching the reserve or its successor's turn.
  if (writer != writer_) return false;
  writer_ = 0;
  appender.release_reserve();
  // An incomplete upload stays registered with no writer, so it can be resumed at once.
  if (gone_ || offset_ != length_) return false;
  gone_ = true;
  return true;
}

void ResumableUpload::discard() {
  std::lock_guard lock(mutex_);
  // Also protects a completed upload, whose file now belongs to end_write's caller.
  if (gone_) return;
  gone_ = true;
  ::unlink(staging_.c_str());
}

bool ResumableUpload::expired(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return !gone_ && now - last_progress_ > expiry_;
}

// --- The registry ----------------------------------------------------------------------------

namespace {

// Expired uploads are looked for this often: a quarter of the expiry, within 1 s to 60 s.
asio::steady_timer::duration sweep_interval(seconds expiry) {
  // 24 hours gives 60 s, 40 s gives 10 s, and 2 s divides to 0 and is raised to 1 s.
  return std::clamp<seconds>(expiry / 4, seconds(1), seconds(60));
}

// Runs while uploads exist; ends once none is left (a new creation starts it again).
asio::awaitable<void> sweep_expired(std::weak_ptr<UploadRegistry> registry,
                                    asio::steady_timer::duration interval,
                                    std::function<bool(UploadRegistry&)> sweep_once) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The strong reference lasts for one pass, so waiting does not keep the registry alive.
    auto alive = registry.lock();
    if (!alive || !sweep_once(*alive)) co_return;
  }
}

}  // namespace

UploadRegistry::UploadRegistry(fs::path staging_dir, asio::any_io_executor executor, seconds expiry)
    : staging_dir_(std::move(staging_dir)), executor_(std::move(executor)), expiry_(expiry) {}

seconds UploadRegistry::configured_expiry() {
  constexpr seconds kDefault = std::chrono::hours(24);
  const char* text = std::getenv("PONTOON_UPLOAD_EXPIRY_SECONDS");
  if (!text) return kDefault;
  unsigned value = 0;
  const auto end = text + std::char_traits<char>::length(text);
  auto [last, ec] = std::from_chars(text, end, value);
  // Trailing text ("60s"), a sign, zero or an overflowing number all fall back to the default.
  if (ec != std::errc() || last != end || value == 0) return kDefault;
  return seconds(value);
}

std::variant<std::shared_ptr<ResumableUpload>, int> UploadRegistry::create(
    std::uint64_t length, std::string filename, fs::path upload_dir,
    std::optional<std::string> relative_path) {
  std::error_code ignored;
  fs::create_directories(staging_dir_, ignored);
  const std::string id = new_upload_id();
  fs::path staging = staging_dir_ / id;
  // O_EXCL makes an id whose file exists fail instead of sharing that file.
  const sys::FileDescriptor created(
      ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!created.valid()) return errno;
  auto upload =
      std::make_shared<ResumableUpload>(id, length, std::move(filename), std::move(upload_dir),
                                        std::move(staging), expiry_, std::move(relative_path));
  std::lock_guard lock(mutex_);
  uploads_.emplace(id, upload);
  schedule_sweep();
  return upload;
}

std::shared_ptr<ResumableUpload> UploadRegistry::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = uploads_.find(id);
  if (it == uploads_.end()) return nullptr;
  // An overdue upload is refused here even if the sweep has not reached it; the discard makes
  // progress() empty, which drops the entry below.
  if (it->second->expired(ResumableUpload::Clock::now())) it->second->discard();
  if (!it->second->progress()) {
    uploads_.erase(it);
    return nullptr;
  }
  return it->second;
}

// Takes no lock itself: find and forget each lock mutex_, which is not recursive.
bool UploadRegistry::cancel(const std::string& id) {
  auto upload = find(id);
  if (!upload) return false;
  upload->discard();
  forget(id);
  return true;
}

void UploadRegistry::forget(const std::string& id) {
  std::lock_guard lock(mutex_);
  uploads_.erase(id);
}

void UploadRegistry::clear() {
  std::lock_guard lock(mutex_);
  // Writers may still share these objects, so dropping the map entries alone would not stop them.
  for (auto& [id, upload] : uploads_) upload->discard();
  uploads_.clear();
  std::error_code ec;
  for (fs::directory_iterator it(staging_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

void UploadRegistry::remove_expired() {
  const auto now = ResumableUpload::Clock::now();
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    if (it->second->expired(now)) it->second->discard();
    // Erasing yields the next valid iterator.
    it = it->second->progress() ? std::next(it) : uploads_.erase(it);
  }
}

void UploadRegistry::schedule_sweep() {
  if (sweeping_) return;
  sweeping_ = true;
  // The flag falls under the same lock that sees the map empty, so a concurrent create is either
  // counted here or starts a new sweep.
  auto sweep_once = [](UploadRegistry& self) {
    std::lock_guard lock(self.mutex_);
    self.remove_expired();
    self.sweeping_ = !self.uploads_.empty();
    return self.sweeping_;
  };
  // The weak pointer requires the registry to be owned by a shared_ptr.
  asio::co_spawn(executor_, sweep_expired(weak_from_this(), sweep_interval(expiry_), sweep_once),
                 asio::detached);
}

}  // namespace pontoon
