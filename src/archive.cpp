#include "archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// How many entries' files one trip to the blocking pool opens ahead of their turn. Each trip
// costs the sending thread a hand-off and a wake-up, which for every file of a few megabytes
// would be a good part of its work; a batch keeps that small and the descriptors held few (two
// batches at most).
constexpr std::size_t kOpenAhead = 32;

// Opens the files of `items` and takes their metadata afresh (folders get no descriptor): one
// that can no longer be opened as a regular file gets none either, and its current length is
// what it is sent with.
std::vector<sys::FileDescriptor> open_files(const ArchivePlan& plan, std::span<ArchiveItem> items) {
  std::vector<sys::FileDescriptor> files(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    ArchiveItem& item = items[i];
    if (item.entry.is_folder()) continue;
    sys::FileDescriptor file = open_source(plan, item.source);
    struct stat st;
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    item.entry = entry_of(std::move(item.entry.name), st);
    files[i] = std::move(file);
  }
  return files;
}

// One entry with its data; a file without a descriptor is left out before anything of it is
// sent. Its CRC is computed as its data is read. A file that then ends early or fails to read
// has sent part of its data: the stream throws and the response is cut off rather than
// finished as a corrupt archive. Returns false once the client is gone.
awaitable<bool> send_entry(http::ChunkedStream& out, ArchiveItem& item,
                           const sys::FileDescriptor& file) {
  if (!item.entry.is_folder() && !file.valid()) co_return true;
  item.offset = out.written();
  if (!co_await out.write(zip::local_header(item.entry))) co_return false;
  if (file.valid()) {
    item.crc = 0;
    const http::FileRange range{
        .fd = file.get(), .offset = 0, .length = item.entry.size, .on_sent = nullptr};
    const auto crc = [&item](std::span<const char> data) {
      item.crc = zip::crc32(item.crc, data.data(), data.size());
    };
    if (!co_await out.write_file(range, crc)) co_return false;
    if (!co_await out.write(zip::data_descriptor(item.entry, item.crc))) co_return false;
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
awaitable<void> send_batch(http::ChunkedStream& out, std::span<ArchiveItem> batch,
                           const std::vector<sys::FileDescriptor>& files, bool& sent) {
  sent = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!co_await send_entry(out, batch[i], files[i])) co_return;
  }
  sent = true;
}

// The whole archive; `length` is set to its length once all of it is written. Each batch's
// files are opened on the blocking pool while the batch before is sent.
awaitable<void> send_archive(http::ChunkedStream& out, const asio::any_io_executor& pool,
                             ArchivePlan& plan, std::optional<std::uint64_t>& length) {
  const std::span<ArchiveItem> items(plan.items);
  const auto batch_at = [&](std::size_t first) {
    return items.subspan(first, std::min(kOpenAhead, items.size() - first));
  };
  std::vector<sys::FileDescriptor> files;
  co_await http::run_blocking(pool, [&] { files = open_files(plan, batch_at(0)); });
  for (std::size_t first = 0; first < items.size(); first += kOpenAhead) {
    const std::size_t next = first + kOpenAhead;
    std::vector<sys::FileDescriptor> next_files;
    bool sent = false;
    if (next < items.size()) {
      co_await http::run_blocking_during(
          pool, [&] { next_files = open_files(plan, batch_at(next)); },
          send_batch(out, batch_at(first), files, sent));
    } else {
      co_await send_batch(out, batch_at(first), files, sent);
    }
    if (!sent) co_return;
    files = std::move(next_files);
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
