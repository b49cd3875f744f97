#include "shared_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "auth.hpp"
#include "open_beneath.hpp"
#include "sys/file_descriptor.hpp"
#include "text/utf8.hpp"
#include "upload.hpp"

namespace pontoon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using http::Response;

namespace {

// 256 chunks: about 1 MiB of file data per read and per socket write.
constexpr std::size_t kChunksPerWrite = 256;
static_assert(kChunksPerWrite <= IOV_MAX, "one preadv fills every data area");
constexpr std::string_view kFullChunkHeader = "1000\r\n";
constexpr std::string_view kCrlf = "\r\n";
constexpr std::size_t kSlotSize =
    kFullChunkHeader.size() + ChunkedFrames::kChunkData + kCrlf.size();
static_assert(ChunkedFrames::kChunkData == 0x1000, "kFullChunkHeader spells the chunk size");

Response error_json(unsigned status, std::string_view message) {
  return http::json_response({{"error", message}}, status);
}
Response invalid_path() {
  return error_json(400, "Invalid path");
}
Response file_not_found() {
  return error_json(404, "File not found");
}

// Opens `target` (normalised, lexically inside the normalised `base`) and keeps it only when
// the file opened lies inside `base`, so that no link swapped in meanwhile can lead out. -1
// with errno set on failure (EXDEV for a way out).
int open_in_folder(const std::string& base, const std::string& target, int flags) {
  const sys::FileDescriptor folder(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return -1;
  const std::size_t skip = base.size() + (base == "/" || target == base ? 0 : 1);
  return open_beneath(folder.get(), target.substr(std::min(skip, target.size())), flags);
}

double modified_seconds(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

Json file_entry(const std::string& name, const std::string& path, const struct stat& st,
                bool is_directory) {
  return {{"isDirectory", is_directory},
          {"modified", modified_seconds(st)},
          {"name", name},
          {"path", path},
          {"size", is_directory ? 0 : static_cast<std::uint64_t>(st.st_size)}};
}

Json offered_entries(const OfferedFiles& offered) {
  Json entries = Json::array();
  for (const auto& [name, path] : offered) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    entries.push_back(file_entry(name, name, st, false));
  }
  return entries;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Entry names of a directory, "." and ".." left out; a read failure ends the list early.
std::vector<std::string> entry_names(DIR* dir) {
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// Directories and regular files of the directory open as `dir_fd` (taken over), by raw name
// bytes; links and other kinds left out. `request_path` is the folder as the browser named it,
// the prefix of the entries' paths.
Json directory_entries(int dir_fd, const std::string& request_path) {
  Json entries = Json::array();
  DirHandle handle(::fdopendir(dir_fd));
  if (!handle) {
    ::close(dir_fd);
    return entries;
  }
  std::vector<std::string> names = entry_names(handle.get());
  std::stable_sort(names.begin(), names.end());
  for (const std::string& raw : names) {
    struct stat st;
    if (::fstatat(::dirfd(handle.get()), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_directory = S_ISDIR(st.st_mode);
    if (!is_directory && !S_ISREG(st.st_mode)) continue;
    std::string name = text::lossy_utf8(raw);
    std::string path = request_path.empty() ? name : request_path + "/" + name;
    entries.push_back(file_entry(name, path, st, is_directory));
  }
  return entries;
}

Response list_shared_folder(const std::string& shared_dir, const std::string& path) {
  const std::string base = normalize_path(shared_dir);
  const std::string target = normalize_path((fs::path(shared_dir) / path).string());
  if (!is_within(target, base)) return invalid_path();
  const int dir_fd = open_in_folder(base, target, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (dir_fd < 0) return errno == EXDEV ? invalid_path() : http::json_response(Json::array());
  return http::json_response(directory_entries(dir_fd, path));
}

// A file chosen for download: the file itself (opened with O_PATH, so that what is logged and
// served is the file that was found, whatever happens to its name), and its own name and
// length for the log.
struct DownloadSource {
  sys::FileDescriptor file;
  std::string name;
  std::uint64_t size = 0;
};

std::optional<DownloadSource> regular_file(sys::FileDescriptor file, std::string_view named_path) {
  struct stat st;
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::string_view name = named_path.substr(named_path.rfind('/') + 1);
  return DownloadSource{std::move(file), text::lossy_utf8(name),
                        static_cast<std::uint64_t>(st.st_size)};
}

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
  if (filepath.starts_with('/') || has_parent_component(filepath)) return invalid_path();
  const std::string target = (fs::path(shared_dir) / filepath).string();
  const std::string base = normalize_path(shared_dir);
  const std::string normal = normalize_path(target);
  if (!is_within(normal, base)) return file_not_found();
  auto source = regular_file(sys::FileDescriptor(open_in_folder(base, normal, O_PATH)), target);
  if (!source) return file_not_found();
  return std::move(*source);
}

awaitable<std::variant<DownloadSource, Response>> find_source(AppState& state,
                                                              const std::string& filepath) {
  if (filepath.find('/') == std::string::npos) {
    const OfferedFiles offered = state.server->get_offered_files();
    if (auto it = offered.find(filepath); it != offered.end()) {
      // Offered files are the owner's choice: they are opened wherever their links lead.
      sys::FileDescriptor file(::open(it->second.c_str(), O_PATH | O_CLOEXEC));
      if (auto source = regular_file(std::move(file), it->second)) co_return std::move(*source);
    }
  }
  const Config config = co_await state.storage->load_config();
  co_return shared_source(config.shared_dir, filepath);
}

// The quoted file name of Content-Disposition: quotes and control characters cannot appear
// inside it and become "_".
std::string attachment_disposition(std::string_view name) {
  std::string value = "attachment; filename=\"";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    value += (c == '"' || byte < 32 || byte == 127) ? '_' : c;
  }
  return value + "\"";
}

// Sends the file as chunks: each round reads about 1 MiB straight into the frames' data areas
// and writes all of those chunks at once.
awaitable<void> stream_file(http::Exchange& exchange, const DownloadSource& source, int fd) {
  Response head;
  head.set_header("Content-Disposition", attachment_disposition(source.name));
  head.set_header("Content-Type", "application/octet-stream");
  boost::system::error_code ec;
  co_await exchange.begin_chunked(std::move(head), ec);
  if (ec || exchange.request().is_head()) co_return;
  ChunkedFrames frames(kChunksPerWrite);
  const auto areas = frames.data_areas();
  for (off_t offset = 0;;) {
    const ssize_t n = ::preadv(fd, areas.data(), static_cast<int>(areas.size()), offset);
    if (n < 0 && errno == EINTR) continue;
    // A chunked body cut short can only be signalled by closing the connection, which the
    // connection loop does for a handler that throws.
    if (n < 0) throw std::system_error(errno, std::system_category(), "reading a download");
    if (n == 0) break;
    offset += n;
    co_await exchange.write_raw(frames.frame(static_cast<std::size_t>(n)), ec);
    if (ec) co_return;
  }
  co_await exchange.end_chunked(ec);
}

}  // namespace

ChunkedFrames::ChunkedFrames(std::size_t chunk_count)
    : buffer_(chunk_count * kSlotSize), areas_(chunk_count) {
  for (std::size_t i = 0; i < chunk_count; ++i) {
    char* slot = buffer_.data() + i * kSlotSize;
    std::memcpy(slot, kFullChunkHeader.data(), kFullChunkHeader.size());
    std::memcpy(slot + kSlotSize - kCrlf.size(), kCrlf.data(), kCrlf.size());
    areas_[i] = {slot + kFullChunkHeader.size(), kChunkData};
  }
}

std::span<const char> ChunkedFrames::frame(std::size_t filled) {
  if (reshaped_) {
    std::memcpy(buffer_.data() + *reshaped_ * kSlotSize, kFullChunkHeader.data(),
                kFullChunkHeader.size());
    reshaped_.reset();
  }
  const std::size_t full = filled / kChunkData;
  const std::size_t rest = filled % kChunkData;
  if (rest == 0) return {buffer_.data(), full * kSlotSize};
  // The short chunk's header is shorter than the slot's: its data moves up to close the gap.
  char header[8];
  char* end = std::to_chars(header, header + sizeof header, rest, 16).ptr;
  end = std::copy(kCrlf.begin(), kCrlf.end(), end);
  const auto header_size = static_cast<std::size_t>(end - header);
  char* slot = buffer_.data() + full * kSlotSize;
  std::memmove(slot + header_size, slot + kFullChunkHeader.size(), rest);
  std::memcpy(slot, header, header_size);
  std::memcpy(slot + header_size + rest, kCrlf.data(), kCrlf.size());
  reshaped_ = full;
  return {buffer_.data(), full * kSlotSize + header_size + rest + kCrlf.size()};
}

awaitable<Response> list_files(AppState state, const http::Request& request) {
  if (!co_await validate_session(state, request)) co_return unauthorized_response();
  const std::string path = text::lossy_utf8(request.query_param("path").value_or(""));
  const OfferedFiles offered = state.server->get_offered_files();
  if (!offered.empty()) {
    co_return path.empty() ? http::json_response(offered_entries(offered)) : invalid_path();
  }
  const Config config = co_await state.storage->load_config();
  co_return list_shared_folder(config.shared_dir, path);
}

awaitable<void> download_file(AppState state, http::Exchange& exchange) {
  const auto token = co_await validate_session(state, exchange.request());
  if (!token) {
    co_await exchange.respond(unauthorized_response());
    co_return;
  }
  auto found = co_await find_source(state, exchange.request().param("filepath"));
  if (auto* refusal = std::get_if<Response>(&found)) {
    co_await exchange.respond(std::move(*refusal));
    co_return;
  }
  const DownloadSource& source = std::get<DownloadSource>(found);
  const std::string device = co_await session_device(state, *token);
  co_await state.server->record_download(source.name, source.size, device);
  const sys::FileDescriptor file(reopen_for_reading(source.file.get()));
  if (!file.valid()) {
    co_await exchange.respond(http::text_response(404, "Not Found"));
    co_return;
  }
  co_await stream_file(exchange, source, file.get());
}

}  // namespace pontoon
