#include "archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <variant>
#include <vector>

#include "auth.hpp"
#include "shared_files.hpp"
#include "sys/file_descriptor.hpp"
#include "text/utf8.hpp"
#include "upload.hpp"
#include "zip_writer.hpp"

namespace pontoon {

namespace asio = boost::asio;
using asio::awaitable;
using http::Response;

namespace {

constexpr std::size_t kMaxNameLength = 0xffff;  // the format's name field has 16 bits
constexpr std::size_t kChunkData = ChunkedFrames::kChunkData;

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
  std::string name;          // the archive's file name
  sys::FileDescriptor root;  // the archived folder; none for the offered files
  std::vector<ArchiveItem> items;
};

Response error_json(unsigned status, std::string_view message) {
  return http::json_response({{"error", message}}, status);
}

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
  const FolderTarget folder = resolve_folder(shared_dir, path);
  if (folder.outside) return error_json(400, "Invalid path");
  if (!folder.real_path) return error_json(404, "Folder not found");
  sys::FileDescriptor root(::open(folder.real_path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  DirHandle dir(root.valid() ? ::fdopendir(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0)) : nullptr);
  if (!dir || ::fstat(root.get(), &st) != 0) return error_json(404, "Folder not found");
  const std::string top = folder_name(folder.normalized) + "/";
  ArchivePlan plan{top.substr(0, top.size() - 1) + ".zip", std::move(root), {}};
  plan.items.push_back({entry_of(top, st), ""});
  collect(dir.get(), "", top, plan.items);
  return plan;
}

// The offered files that are regular files (following links, as for their downloads), at the
// top of the archive under their display names.
ArchivePlan plan_offered(const OfferedFiles& offered) {
  ArchivePlan plan{"files.zip", sys::FileDescriptor(), {}};
  for (const auto& [name, path] : offered) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    plan.items.push_back({entry_of(text::lossy_utf8(name), st), path});
  }
  return plan;
}

awaitable<std::variant<ArchivePlan, Response>> plan_archive(AppState& state,
                                                            const http::Request& request) {
  const std::string path = text::lossy_utf8(request.query_param("path").value_or(""));
  const OfferedFiles offered = state.server->get_offered_files();
  if (!offered.empty()) {
    if (!path.empty()) co_return error_json(400, "Invalid path");
    co_return plan_offered(offered);
  }
  const Config config = co_await state.storage->load_config();
  co_return plan_folder(config.shared_dir, path);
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

// Opens the planned files at sending time. Below the archived folder every component is opened
// without following links, so a folder swapped for a link since the plan leads nowhere; the
// descriptor of the latest folder is kept for its next file. Offered files are opened by path.
class SourceOpener {
 public:
  explicit SourceOpener(int root) : root_(root) {}

  sys::FileDescriptor open(const std::string& source) {
    constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (root_ < 0)
      return sys::FileDescriptor(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const auto slash = source.rfind('/');
    if (slash == std::string::npos)
      return sys::FileDescriptor(::openat(root_, source.c_str(), kFileFlags));
    const std::string folder = source.substr(0, slash);
    if (!folder_fd_.valid() || folder != folder_) {
      folder_fd_ = open_folder_path(folder);
      folder_ = folder;
    }
    if (!folder_fd_.valid()) return sys::FileDescriptor();
    return sys::FileDescriptor(::openat(folder_fd_.get(), source.c_str() + slash + 1, kFileFlags));
  }

 private:
  sys::FileDescriptor open_folder_path(const std::string& folder) const {
    sys::FileDescriptor current;
    std::size_t start = 0;
    while (start <= folder.size()) {
      const std::size_t end = std::min(folder.find('/', start), folder.size());
      const std::string component = folder.substr(start, end - start);
      const int parent = current.valid() ? current.get() : root_;
      current = sys::FileDescriptor(
          ::openat(parent, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!current.valid()) return current;
      start = end + 1;
    }
    return current;
  }

  int root_;
  std::string folder_;
  sys::FileDescriptor folder_fd_;
};

// The archive as a chunked body: headers and file data are laid into the data areas of one set
// of chunk frames, files read straight into them, and each full set goes out in one write.
// Every member returns false once the client is gone.
class ArchiveStream {
 public:
  explicit ArchiveStream(http::Exchange& exchange)
      : exchange_(exchange), frames_(kChunksPerWrite) {}

  std::uint64_t offset() const { return offset_; }

  awaitable<bool> put(std::string_view bytes) {
    while (!bytes.empty()) {
      if (filled_ == frames_.capacity()) {
        const bool sent = co_await flush();
        if (!sent) co_return false;
      }
      for (const iovec& area : free_areas(bytes.size())) {
        std::memcpy(area.iov_base, bytes.data(), area.iov_len);
        bytes.remove_prefix(area.iov_len);
        advance(area.iov_len);
      }
    }
    co_return true;
  }

  // Sends exactly `size` bytes of the file and computes their CRC-32. A file that ends early
  // or cannot be read any more has already sent part of its data: rather than finish a corrupt
  // archive, the response is cut off (the connection loop closes it for a handler that throws).
  awaitable<bool> put_file(int fd, std::uint64_t size, std::uint32_t& crc) {
    crc = 0;
    for (std::uint64_t done = 0; done < size;) {
      if (filled_ == frames_.capacity()) {
        const bool sent = co_await flush();
        if (!sent) co_return false;
      }
      const auto areas = free_areas(size - done);
      const ssize_t n =
          ::preadv(fd, areas.data(), static_cast<int>(areas.size()), static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::system_category(), "reading for an archive");
      if (n == 0) throw std::runtime_error("a file shrank while it was archived");
      crc = crc_of(areas, static_cast<std::size_t>(n), crc);
      advance(static_cast<std::size_t>(n));
      done += static_cast<std::uint64_t>(n);
    }
    co_return true;
  }

  awaitable<bool> finish() {
    if (filled_ > 0) {
      const bool sent = co_await flush();
      if (!sent) co_return false;
    }
    boost::system::error_code ec;
    co_await exchange_.end_chunked(ec);
    co_return !ec;
  }

 private:
  awaitable<bool> flush() {
    boost::system::error_code ec;
    co_await exchange_.write_raw(frames_.frame(filled_), ec);
    filled_ = 0;
    co_return !ec;
  }

  void advance(std::size_t n) {
    filled_ += n;
    offset_ += n;
  }

  // The unfilled data space in order, at most `limit` bytes of it.
  std::span<const iovec> free_areas(std::uint64_t limit) {
    free_.clear();
    const auto areas = frames_.data_areas();
    std::size_t skip = filled_ % kChunkData;
    for (std::size_t i = filled_ / kChunkData; i < areas.size() && limit > 0; ++i, skip = 0) {
      const auto length =
          static_cast<std::size_t>(std::min<std::uint64_t>(kChunkData - skip, limit));
      free_.push_back({static_cast<char*>(areas[i].iov_base) + skip, length});
      limit -= length;
    }
    return free_;
  }

  static std::uint32_t crc_of(std::span<const iovec> areas, std::size_t n, std::uint32_t crc) {
    for (const iovec& area : areas) {
      const std::size_t length = std::min(n, area.iov_len);
      crc = zip::crc32(crc, area.iov_base, length);
      n -= length;
      if (n == 0) break;
    }
    return crc;
  }

  http::Exchange& exchange_;
  ChunkedFrames frames_;
  std::vector<iovec> free_;
  std::size_t filled_ = 0;
  std::uint64_t offset_ = 0;
};

// One entry with its data. A file is opened and its metadata taken afresh first: one that can
// no longer be opened as a regular file is left out before anything of it is sent, and its
// current length is what it is sent with. Returns false once the client is gone.
awaitable<bool> send_entry(ArchiveStream& out, SourceOpener& opener, ArchiveItem& item) {
  sys::FileDescriptor file;
  if (!item.entry.is_folder()) {
    file = opener.open(item.source);
    struct stat st;
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) co_return true;
    item.entry = entry_of(std::move(item.entry.name), st);
  }
  item.offset = out.offset();
  if (!co_await out.put(zip::local_header(item.entry))) co_return false;
  if (file.valid()) {
    if (!co_await out.put_file(file.get(), item.entry.size, item.crc)) co_return false;
    if (!co_await out.put(zip::data_descriptor(item.entry, item.crc))) co_return false;
  }
  item.sent = true;
  co_return true;
}

awaitable<bool> send_directory(ArchiveStream& out, const std::vector<ArchiveItem>& items) {
  const std::uint64_t start = out.offset();
  std::uint64_t count = 0;
  for (const ArchiveItem& item : items) {
    if (!item.sent) continue;
    ++count;
    if (!co_await out.put(zip::central_header(item.entry, item.crc, item.offset))) {
      co_return false;
    }
  }
  co_return co_await out.put(zip::end_records(count, start, out.offset() - start));
}

awaitable<void> send_archive(http::Exchange& exchange, ArchivePlan& plan) {
  ArchiveStream out(exchange);
  SourceOpener opener(plan.root.valid() ? plan.root.get() : -1);
  for (ArchiveItem& item : plan.items) {
    if (!co_await send_entry(out, opener, item)) co_return;
  }
  if (!co_await send_directory(out, plan.items)) co_return;
  co_await out.finish();
}

}  // namespace

awaitable<void> download_archive(AppState state, http::Exchange& exchange) {
  const auto token = co_await validate_session(state, exchange.request());
  if (!token) {
    co_await exchange.respond(unauthorized_response());
    co_return;
  }
  auto planned = co_await plan_archive(state, exchange.request());
  if (auto* refusal = std::get_if<Response>(&planned)) {
    co_await exchange.respond(std::move(*refusal));
    co_return;
  }
  ArchivePlan& plan = std::get<ArchivePlan>(planned);
  const std::string device = co_await session_device(state, *token);
  co_await state.server->record_download(plan.name, planned_length(plan.items), device);
  Response head;
  head.set_header("Content-Disposition", attachment_disposition(plan.name));
  head.set_header("Content-Type", "application/zip");
  boost::system::error_code ec;
  co_await exchange.begin_chunked(std::move(head), ec);
  if (ec || exchange.request().is_head()) co_return;
  co_await send_archive(exchange, plan);
}

}  // namespace pontoon
