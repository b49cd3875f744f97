#include "archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <variant>
#include <vector>

#include "auth.hpp"
#include "http/blocking.hpp"
#include "http/chunked_stream.hpp"
#include "lan_errors.hpp"
#include "open_beneath.hpp"
#include "shared_files.hpp"
#include "sys/file_descriptor.hpp"
#include "text/utf8.hpp"
#include "zip_writer.hpp"

namespace pontoon {

namespace asio = boost::asio;
using asio::awaitable;
using http::Response;

namespace {

constexpr std::size_t kMaxNameLength = 0xffff;  // the format's name field has 16 bits

// One entry: its name and metadata inside the archive, where its data comes from, and what the
// central directory needs once it has been sent.
struct ArchiveItem {
  zip::Entry entry;
  std::string source;  // folder mode: relative to the archived folder; offered mode: absolute
  std::uint32_t crc = 0;
  std::uint64_t offset = 0;
  bool sent = false;
};

struct ArchivePlan {
  std::string name;            // the archive's file name
  sys::FileDescriptor shared;  // the shared folder; none for the offered files
  std::string place;           // the archived folder's place below it
  std::vector<ArchiveItem> items;
};

zip::Entry entry_of(std::string name, const struct stat& st) {
  const std::uint64_t size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  return {std::move(name), size, st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mode)};
}

// A sub-folder of `parent`, entered only when it is a folder itself and not a link to one.
DirHandle open_folder(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DirHandle dir(::fdopendir(fd));
  if (!dir) ::close(fd);
  return dir;
}

// Folders and regular files below `dir`, depth first, each folder's entries in listing order.
// Links and other kinds are left out as in listings; so is whatever cannot be opened or whose
// name is too long for the format.
void collect(DIR* dir, const std::string& source_prefix, const std::string& name_prefix,
             std::vector<ArchiveItem>& items) {
  for (const std::string& raw : sorted_entry_names(dir)) {
    struct stat st;
    if (::fstatat(::dirfd(dir), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_folder = S_ISDIR(st.st_mode);
    if (!is_folder && !S_ISREG(st.st_mode)) continue;
    std::string name = name_prefix + text::lossy_utf8(raw) + (is_folder ? "/" : "");
    if (name.size() > kMaxNameLength) continue;
    std::string source = source_prefix + raw;
    if (!is_folder) {
      items.push_back({entry_of(std::move(name), st), std::move(source)});
      continue;
    }
    DirHandle sub = open_folder(::dirfd(dir), raw.c_str());
    if (!sub) continue;
    items.push_back({entry_of(name, st), source});
    collect(sub.get(), source + "/", name, items);
  }
}

// The archived folder's own name: the last component of its path ("Shared" for "/").
std::string folder_name(const std::string& normalized) {
  const std::string name = normalized.substr(normalized.rfind('/') + 1);
  return name.empty() ? "Shared" : text::lossy_utf8(name);
}

// Everything below the folder, under one top folder of the folder's own name.
std::variant<ArchivePlan, Response> plan_folder(const std::string& shared_dir,
                                                const std::string& path) {
  SharedFolder folder = open_shared_folder(shared_dir, path);
  if (folder.outside) return lan_error::invalid_path();
  struct stat st;
  const DirHandle dir = folder.folder.valid() ? open_listing(folder.folder) : nullptr;
  if (!dir || ::fstat(folder.folder.get(), &st) != 0) return lan_error::folder_not_found();
  const std::string top = folder_name(folder.normalized) + "/";
  ArchivePlan plan{top.substr(0, top.size() - 1) + ".zip",
                   std::move(folder.shared),
                   std::move(folder.place),
                   {}};
  plan.items.push_back({entry_of(top, st), ""});
  collect(dir.get(), "", top, plan.items);
  return plan;
}

// The offered files that are regular files (following links, as for their downloads), at the
// top of the archive under their display names.
ArchivePlan plan_offered(const OfferedFiles& offered) {
  ArchivePlan plan{"files.zip", sys::FileDescriptor(), "", {}};
  for (const auto& [name, path] : offered) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    plan.items.push_back({entry_of(text::lossy_utf8(name), st), path});
  }
  return plan;
}

// The folder's tree is walked on the blocking pool: a large or slow folder stalls no other
// connection.
awaitable<std::variant<ArchivePlan, Response>> plan_archive(AppState& state,
                                                            const asio::any_io_executor& pool,
                                                            const http::Request& request) {
  const std::string path = text::lossy_utf8(request.query_param("path").value_or(""));
  const OfferedFiles offered = state.server->get_offered_files();
  std::variant<ArchivePlan, Response> planned = lan_error::invalid_path();
  if (!offered.empty()) {
    if (path.empty()) co_await http::run_blocking(pool, [&] { planned = plan_offered(offered); });
    co_return planned;
  }
  const Config config = co_await state.storage->load_config();
  co_await http::run_blocking(pool, [&] { planned = plan_folder(config.shared_dir, path); });
  co_return planned;
}

// The archive's length when every planned file is sent at its planned size.
std::uint64_t planned_length(const std::vector<ArchiveItem>& items) {
  std::uint64_t offset = 0;
  std::uint64_t directory = 0;
  for (const ArchiveItem& item : items) {
    directory += zip::central_header_length(item.entry, offset);
    offset += zip::entry_length(item.entry);
  }
  return offset + directory + zip::end_records(items.size(), offset, directory).size();
}

// Opens a planned file at sending time. Below the shared folder it must be exactly where the
// plan found it: a component swapped for a link, or moved out, since then leads nowhere.
// Offered files are opened by path.
sys::FileDescriptor open_source(const ArchivePlan& plan, const std::string& source) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (!plan.shared.valid())
    return sys::FileDescriptor(::open(source.c_str(), kFlags & ~O_NOFOLLOW));
  const std::string relative = plan.place.empty() ? source : plan.place + "/" + source;
  return sys::FileDescriptor(open_exactly_beneath(plan.shared.get(), relative, kFlags));
}

// How many entries' files are opened and checksummed ahead of their turn, as one step beside
// the sending of the batch before. The descriptors held stay few (two batches at most).
constexpr std::size_t kOpenAhead = 32;

// Each file is checksummed before its header is sent, on the blocking pool, at most this many
// bytes per trip: a batch of small files takes one trip, and a large file holds no pool thread
// for long. It is read again when its data is sent; should it change in between, its checksum
// no longer matches and readers report that entry as damaged, where a checksum of the sent
// bytes would hide the mix of old and new.
constexpr std::uint64_t kChecksumTrip = 32 * 1024 * 1024;

// The CRC-32 of an open file's bytes from `offset` to `end`, continued from `crc`, read in
// pieces small enough to be checksummed while they are in the processor's cache; nullopt when
// the file ends before or cannot be read.
std::optional<std::uint32_t> checksum(int fd, std::uint64_t offset, std::uint64_t end,
                                      std::uint32_t crc) {
  constexpr std::size_t kPiece = 64 * 1024;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  while (offset < end) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, kPiece));
    const ssize_t n = ::pread(fd, buffer.get(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    crc = zip::crc32(crc, buffer.get(), static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return crc;
}

// A batch's files while they are opened and checksummed, trip by trip.
struct BatchFiles {
  BatchFiles() = default;
  explicit BatchFiles(std::span<ArchiveItem> batch) : items(batch), files(batch.size()) {}

  std::span<ArchiveItem> items;
  std::vector<sys::FileDescriptor> files;  // none for folders and for files left out
  std::size_t next = 0;                    // the item being prepared
  std::uint64_t checksummed = 0;           // its bytes checksummed so far

  // Opens and checksums files from `next` on, up to kChecksumTrip bytes. A file that can no
  // longer be opened as a regular file, or not be read to its length, gets no descriptor; one
  // that was opened is sent with the length it had then.
  void prepare_some(const ArchivePlan& plan) {
    std::uint64_t budget = kChecksumTrip;
    for (; next < items.size() && budget > 0; checksummed = 0, ++next) {
      ArchiveItem& item = items[next];
      if (item.entry.is_folder()) continue;
      sys::FileDescriptor& file = files[next];
      if (!file.valid() && !open(plan, item, file)) continue;
      const std::uint64_t end = std::min(item.entry.size, checksummed + budget);
      const auto crc = checksum(file.get(), checksummed, end, item.crc);
      if (!crc) {
        file = sys::FileDescriptor();
        continue;
      }
      item.crc = *crc;
      budget -= end - checksummed;
      checksummed = end;
      if (end < item.entry.size) return;  // more of this file on the next trip
    }
  }

 private:
  static bool open(const ArchivePlan& plan, ArchiveItem& item, sys::FileDescriptor& file) {
    sys::FileDescriptor opened = open_source(plan, item.source);
    struct stat st;
    if (!opened.valid() || ::fstat(opened.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    item.entry = entry_of(std::move(item.entry.name), st);
    item.crc = 0;
    file = std::move(opened);
    return true;
  }
};

// Opens and checksums the files of `items` on the blocking pool.
awaitable<void> prepare_batch(const asio::any_io_executor& pool, const ArchivePlan& plan,
                              BatchFiles& batch) {
  while (batch.next < batch.items.size()) {
    co_await http::run_blocking(pool, [&] { batch.prepare_some(plan); });
  }
}

// One entry with its data; a file without a descriptor is left out before anything of it is
// sent. A file that now ends early or fails to read has sent part of its data: the stream
// throws and the response is cut off rather than finished as a corrupt archive. Returns false
// once the client is gone.
awaitable<bool> send_entry(http::ChunkedStream& out, ArchiveItem& item,
                           const sys::FileDescriptor& file) {
  if (!item.entry.is_folder() && !file.valid()) co_return true;
  item.offset = out.written();
  if (!co_await out.write(zip::local_header(item.entry, item.crc))) co_return false;
  if (file.valid()) {
    const http::FileRange range{
        .fd = file.get(), .offset = 0, .length = item.entry.size, .on_sent = nullptr};
    if (!co_await out.write_file(range)) co_return false;
  }
  item.sent = true;
  co_return true;
}

awaitable<bool> send_directory(http::ChunkedStream& out, const std::vector<ArchiveItem>& items) {
  const std::uint64_t start = out.written();
  std::uint64_t count = 0;
  for (const ArchiveItem& item : items) {
    if (!item.sent) continue;
    ++count;
    if (!co_await out.write(zip::central_header(item.entry, item.crc, item.offset))) {
      co_return false;
    }
  }
  co_return co_await out.write(zip::end_records(count, start, out.written() - start));
}

// The entries of one batch with their files; `sent` tells whether the client took them all.
awaitable<void> send_batch(http::ChunkedStream& out, const BatchFiles& batch, bool& sent) {
  sent = false;
  for (std::size_t i = 0; i < batch.items.size(); ++i) {
    if (!co_await send_entry(out, batch.items[i], batch.files[i])) co_return;
  }
  sent = true;
}

// The whole archive; `length` is set to its length once all of it is written. Each batch's
// files are opened and checksummed on the blocking pool while the batch before is sent.
awaitable<void> send_archive(http::ChunkedStream& out, const asio::any_io_executor& pool,
                             ArchivePlan& plan, std::optional<std::uint64_t>& length) {
  const std::span<ArchiveItem> items(plan.items);
  const auto batch_at = [&](std::size_t first) {
    return BatchFiles(items.subspan(first, std::min(kOpenAhead, items.size() - first)));
  };
  BatchFiles batch = batch_at(0);
  co_await prepare_batch(pool, plan, batch);
  for (std::size_t first = 0; first < items.size(); first += kOpenAhead) {
    const std::size_t next = first + kOpenAhead;
    BatchFiles following = next < items.size() ? batch_at(next) : BatchFiles{};
    bool sent = false;
    co_await http::run_both(prepare_batch(pool, plan, following), send_batch(out, batch, sent));
    if (!sent) co_return;
    batch = std::move(following);
  }
  if (co_await send_directory(out, plan.items)) length = out.written();
}

}  // namespace

awaitable<void> download_archive(AppState state, asio::any_io_executor pool,
                                 http::Exchange& exchange) {
  const auto token = co_await approved_session(state, exchange);
  if (!token) co_return;
  auto planned = co_await plan_archive(state, pool, exchange.request());
  if (auto* refusal = std::get_if<Response>(&planned)) {
    co_await exchange.respond(std::move(*refusal));
    co_return;
  }
  ArchivePlan& plan = std::get<ArchivePlan>(planned);
  const std::string device = co_await session_device(state, *token);
  const std::uint64_t planned_size = planned_length(plan.items);
  co_await state.server->record_download(plan.name, planned_size, device);
  // One transfer of the archive's name and planned length.
  DownloadProgress progress(state, exchange.request(), plan.name, planned_size, device);
  std::optional<std::uint64_t> length;
  co_await exchange.send_stream(
      attachment_head(plan.name, "application/zip"), pool, [&](http::ChunkedStream& out) {
        out.set_on_sent([&progress](std::uint64_t n) { progress.add(n); });
        return send_archive(out, pool, plan, length);
      });
  if (length) progress.finish(*length);
}

}  // namespace pontoon
