/*
 * Lists and serves files to approved browsers. After the session check, a download name is looked
 * up among the offered files first and then below shared_dir; a listing shows the offered files
 * alone whenever there are some. Paths below shared_dir pass a lexical check on their normalised
 * form and then a second one while opening, relative to a descriptor of the folder. A download is
 * found as an O_PATH descriptor, recorded, reopened for reading and then sent. The file calls of
 * both requests run as jobs on the blocking pool, while the coroutines await sessions and
 * configuration.
 */
#include "shared_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include "auth.hpp"
#include "http/blocking.hpp"
#include "lan_errors.hpp"
#include "listing_text.hpp"
#include "open_beneath.hpp"
#include "sys/file_descriptor.hpp"
#include "text/utf8.hpp"

namespace pontoon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using http::Response;

namespace {

// `path` below `base` (both absolute and normalised, `path` lexically inside `base`), relative
// to it: "" for `base` itself.
std::string relative_to(const std::string& base, const std::string& path) {
  // The extra 1 skips the slash after the base: "/srv/share" (10 bytes) and "/srv/share/a/b" skip
  // 11 and give "a/b". The base "/" already ends in its slash, so "/a" skips 1 and gives "a".
  const std::size_t skip = base.size() + (base == "/" || path == base ? 0 : 1);
  return path.substr(std::min(skip, path.size()));
}

// Opens `target` (normalised, lexically inside the normalised `base`) and keeps it only when
// the file opened lies inside `base`, so that no link swapped in meanwhile can lead out. -1
// with errno set on failure (EXDEV for a way out).
int open_in_folder(const std::string& base, const std::string& target, int flags) {
  // O_PATH is enough for an anchor and needs no read permission on the folder. It closes on
  // return; the file opened beneath it does not depend on it.
  const sys::FileDescriptor folder(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return -1;
  return open_beneath(folder.get(), relative_to(base, target), flags);
}

// Seconds since 1970 with the fraction kept: 1 s and 500000000 ns give 1.5. Earlier times become
// 0.
double modified_seconds(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// The display name serves as both name and path of an entry, because offered_source looks a
// download up by it. stat follows links, so size and time are the target's; a file that has
// vanished is skipped.
std::string offered_entries(const OfferedFiles& offered) {
  ListingText entries;
  for (const auto& [name, path] : offered) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    entries.add(name, name, modified_seconds(st), false, static_cast<std::uint64_t>(st.st_size));
  }
  return entries.finish();
}

// Directories and regular files of the directory open as `dir`, by raw name bytes; links and
// other kinds left out. `request_path` is the folder as the browser named it, the prefix of the
// entries' paths.
std::string directory_entries(const sys::FileDescriptor& dir, const std::string& request_path) {
  ListingText entries;
  DirHandle handle = open_listing(dir);
  if (!handle) return entries.finish();
  std::string path = request_path.empty() ? "" : request_path + "/";
  const std::size_t prefix = path.size();
  for (const std::string& raw : sorted_entry_names(handle.get())) {
    struct stat st;
    // Not following links makes a link show as a link, which the type test below then leaves out.
    // An entry removed since its name was read fails here and is skipped.
    if (::fstatat(::dirfd(handle.get()), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_directory = S_ISDIR(st.st_mode);
    if (!is_directory && !S_ISREG(st.st_mode)) continue;
    const std::string name = text::lossy_utf8(raw);
    // One buffer is reused: with the prefix "docs/" it is cut back to 5 bytes before each name, or
    // the names would pile up.
    path.resize(prefix);
    path += name;
    entries.add(name, path, modified_seconds(st), is_directory,
                is_directory ? 0 : static_cast<std::uint64_t>(st.st_size));
  }
  return entries.finish();
}

Response empty_listing() {
  return http::json_text_response("[]");
}

// `outside` must be tested first, since a folder outside also has no valid descriptor and would
// pass for an empty one. A missing or unopenable folder lists as empty.
Response list_shared_folder(const std::string& shared_dir, const std::string& path) {
  const SharedFolder folder = open_shared_folder(shared_dir, path);
  if (folder.outside) return lan_error::invalid_path();
  if (!folder.folder.valid()) return empty_listing();
  return http::json_text_response(directory_entries(folder.folder, path));
}

// A file chosen for download: the file itself (opened with O_PATH, so that what is logged and
// served is the file that was found, whatever happens to its name), and its own name and
// length for the log.
struct DownloadSource {
  sys::FileDescriptor file;
  std::string name;
  // Taken when the file was found; download_file later compares the bytes sent with it.
  std::uint64_t size = 0;
};

// Takes over the descriptor, which closes here when the file is refused. A path without a slash is
// used whole as the name, since npos + 1 wraps to 0.
std::optional<DownloadSource> regular_file(sys::FileDescriptor file, std::string_view named_path) {
  struct stat st;
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::string_view name = named_path.substr(named_path.rfind('/') + 1);
  return DownloadSource{std::move(file), text::lossy_utf8(name),
                        static_cast<std::uint64_t>(st.st_size)};
}

// Compares whole components: "a/../b" is true, "a..b" is false.
bool has_parent_component(std::string_view path) {
  while (true) {
    const auto slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

std::variant<DownloadSource, Response> shared_source(const std::string& shared_dir,
                                                     const std::string& filepath) {
  // Joining an absolute path with fs::path would discard shared_dir, hence the test for a leading
  // slash. A ".." is refused even where normalising would keep it inside, as in "a/../b".
  if (filepath.starts_with('/') || has_parent_component(filepath)) return lan_error::invalid_path();
  const std::string target = (fs::path(shared_dir) / filepath).string();
  const std::string base = normalize_path(shared_dir);
  const std::string normal = normalize_path(target);
  if (!is_within(normal, base)) return lan_error::file_not_found();
  // A link leading out of the folder makes the open fail, so it gets the same answer as a missing
  // file.
  auto source = regular_file(sys::FileDescriptor(open_in_folder(base, normal, O_PATH)), target);
  if (!source) return lan_error::file_not_found();
  return std::move(*source);
}

std::optional<DownloadSource> offered_source(const OfferedFiles& offered,
                                             const std::string& filepath) {
  // A name with a slash is never an offered file and goes on to the shared folder.
  if (filepath.find('/') != std::string::npos) return std::nullopt;
  const auto it = offered.find(filepath);
  if (it == offered.end()) return std::nullopt;
  // Offered files are the owner's choice: they are opened wherever their links lead.
  return regular_file(sys::FileDescriptor(::open(it->second.c_str(), O_PATH | O_CLOEXEC)),
                      it->second);
}

awaitable<std::variant<DownloadSource, Response>> find_source(AppState& state,
                                                              const asio::any_io_executor& pool,
                                                              const std::string& filepath) {
  const OfferedFiles offered = state.server->get_offered_files();
  std::optional<DownloadSource> source;
  co_await http::run_blocking(pool, [&] { source = offered_source(offered, filepath); });
  if (source) co_return std::move(*source);
  const Config config = co_await state.storage->load_config();
  // Only a starting value, which the pool job replaces.
  std::variant<DownloadSource, Response> found = lan_error::invalid_path();
  co_await http::run_blocking(pool, [&] { found = shared_source(config.shared_dir, filepath); });
  co_return found;
}

}  // namespace

// On nullopt the response has already gone out, so the caller must return without answering again.
awaitable<std::optional<std::string>> approved_session(AppState& state, http::Exchange& exchange) {
  auto token = co_await validate_session(state, exchange.request());
  if (!token) co_await exchange.respond(lan_error::unauthorized());
  co_return token;
}

SharedFolder open_shared_folder(const std::string& shared_dir, const std::string& path) {
  SharedFolder folder;
  const std::string base = normalize_path(shared_dir);
  // An absolute `path` replaces shared_dir in this join; the check below then refuses it unless it
  // still lies inside.
  folder.normalized = normalize_path((fs::path(shared_dir) / path).string());
  if (!is_within(folder.normalized, base)) {
    folder.outside = true;
    return folder;
  }
  folder.shared = sys::FileDescriptor(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.shared.valid()) return folder;
  folder.folder =
      sys::FileDescriptor(open_beneath(folder.shared.get(), relative_to(base, folder.normalized),
                                       O_RDONLY | O_DIRECTORY | O_NONBLOCK));
  // errno belongs to the open just above, so no other system call may come between. Only EXDEV
  // means a way out; a missing folder leaves `outside` false.
  folder.outside = !folder.folder.valid() && errno == EXDEV;
  const auto shared_place = opened_path(folder.shared.get());
  const auto folder_place = folder.folder.valid() ? opened_path(folder.folder.get()) : std::nullopt;
  // Without both places the folder is dropped, so a valid `folder` always comes with its `place`.
  if (!shared_place || !folder_place) {
    folder.folder = sys::FileDescriptor();
    return folder;
  }
  // Both paths are those of the opened directories, so links are already resolved: if "latest"
  // links to "v2", the place is "v2" while `normalized` still ends in "latest".
  folder.place = relative_to(*shared_place, *folder_place);
  return folder;
}

DirHandle open_listing(const sys::FileDescriptor& dir) {
  // closedir closes the descriptor it was given, so a duplicate keeps `dir` open for its owner.
  // The two share one read position: a second listing through `dir` would go on where the first
  // stopped.
  const int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  DirHandle handle(::fdopendir(copy));
  // fdopendir takes ownership only when it succeeds.
  if (!handle) ::close(copy);
  return handle;
}

std::vector<std::string> sorted_entry_names(DIR* dir) {
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // `name` points into the entry readdir returned, which the next call may overwrite, so the
    // name is copied.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

DownloadProgress::DownloadProgress(AppState& state, const http::Request& request,
                                   const std::string& name, std::uint64_t size, std::string device)
    : meter_(state.server->progress(), TransferDirection::download, size) {
  if (!request.is_head()) meter_.set_filename(name);
  meter_.set_device(std::move(device));
}

Response attachment_head(std::string_view name, std::string_view content_type) {
  Response head;
  head.set_header("Content-Disposition", attachment_disposition(name));
  head.set_header("Content-Type", std::string(content_type));
  return head;
}

std::string attachment_disposition(std::string_view name) {
  std::string value = "attachment; filename=\"";
  for (const char c : name) {
    // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would count as below 32;
    // the cast lets them through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    value += (c == '"' || byte < 32 || byte == 127) ? '_' : c;
  }
  return value + "\"";
}

awaitable<Response> list_files(AppState state, asio::any_io_executor pool,
                               const http::Request& request) {
  if (!co_await validate_session(state, request)) co_return lan_error::unauthorized();
  const std::string path = text::lossy_utf8(request.query_param("path").value_or(""));
  const OfferedFiles offered = state.server->get_offered_files();
  Response listing;
  if (!offered.empty()) {
    // Offered files form one flat list without subfolders, so only the top can be listed.
    if (!path.empty()) co_return lan_error::invalid_path();
    co_await http::run_blocking(
        pool, [&] { listing = http::json_text_response(offered_entries(offered)); });
    co_return listing;
  }
  const Config config = co_await state.storage->load_config();
  co_await http::run_blocking(pool, [&] { listing = list_shared_folder(config.shared_dir, path); });
  co_return listing;
}

awaitable<void> download_file(AppState state, asio::any_io_executor pool,
                              http::Exchange& exchange) {
  const auto token = co_await approved_session(state, exchange);
  if (!token) co_return;
  auto found = co_await find_source(state, pool, exchange.request().param("filepath"));
  if (auto* refusal = std::get_if<Response>(&found)) {
    co_await exchange.respond(std::move(*refusal));
    co_return;
  }
  // Refers into `found`, which keeps the descriptor open until the coroutine ends.
  const DownloadSource& source = std::get<DownloadSource>(found);
  const std::string device = co_await session_device(state, *token);
  // Recorded before any byte is sent, so a transfer that breaks off stays in the log.
  co_await state.server->record_download(source.name, source.size, device);
  int opened = -1;
  // An O_PATH descriptor cannot be read from. This open can still fail, for instance for lack of
  // read permission, which finding the file did not need.
  co_await http::run_blocking(pool, [&] { opened = reopen_for_reading(source.file.get()); });
  const sys::FileDescriptor file(opened);
  if (!file.valid()) {
    co_await exchange.respond(lan_error::not_found());
    co_return;
  }
  // Must outlive send_file, whose callback holds a reference to it, just as `file` must outlive
  // the raw descriptor passed along.
  DownloadProgress progress(state, exchange.request(), source.name, source.size, device);
  co_await exchange.send_file(
      attachment_head(source.name, "application/octet-stream"),
      http::FileRange{.fd = file.get(),
                      .offset = 0,
                      .length = std::nullopt,
                      .on_sent = [&progress](std::uint64_t n) { progress.add(n); }},
      pool);
  // With 1000 bytes found and 600 sent, the counts differ and the download does not finish as
  // done.
  progress.finish(source.size);
}

}  // namespace pontoon
