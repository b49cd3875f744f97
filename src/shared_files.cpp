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
#include <variant>

#include "auth.hpp"
#include "sys/file_descriptor.hpp"
#include "text/utf8.hpp"
#include "upload.hpp"

namespace pontoon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using http::Response;

namespace {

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

// Both paths absolute and normalised: whether `path` is `base` or lies below it.
bool is_within(std::string_view path, std::string_view base) {
  if (base == "/") return path.starts_with('/');
  return path == base || (path.starts_with(base) && path[base.size()] == '/');
}

// The path with every symbolic link resolved; nullopt when it cannot be resolved. A NUL byte
// (which a percent-encoded request can carry) would cut the path short, so it names nothing.
std::optional<std::string> real_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// A lexically contained path may still leave the folder through a symbolic link on its way;
// its real path must lie in the real shared folder too.
bool really_within(const std::string& real_target, const std::string& shared_dir) {
  const auto real_base = real_path(shared_dir);
  return real_base && is_within(real_target, *real_base);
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

// Directories and regular files of `dir`, by raw name bytes; links and other kinds left out.
// `request_path` is the folder as the browser named it, the prefix of the entries' paths.
Json directory_entries(const std::string& dir, const std::string& request_path) {
  Json entries = Json::array();
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) return entries;
  for (const std::string& raw : sorted_entry_names(handle.get())) {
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
  const FolderTarget folder = resolve_folder(shared_dir, path);
  if (folder.outside) return invalid_path();
  if (!folder.real_path) return http::json_response(Json::array());
  return http::json_response(directory_entries(*folder.real_path, path));
}

// A file chosen for download: where to open it, and its own name and length for the log.
struct DownloadSource {
  std::string open_path;
  std::string name;
  std::uint64_t size = 0;
};

std::optional<DownloadSource> regular_file(const std::string& open_path,
                                           std::string_view named_path) {
  struct stat st;
  if (::stat(open_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::string_view name = named_path.substr(named_path.rfind('/') + 1);
  return DownloadSource{open_path, text::lossy_utf8(name), static_cast<std::uint64_t>(st.st_size)};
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
  if (!is_within(normalize_path(target), normalize_path(shared_dir))) return file_not_found();
  const auto real_target = real_path(target);
  if (!real_target || !really_within(*real_target, shared_dir)) return file_not_found();
  auto source = regular_file(*real_target, target);
  if (!source) return file_not_found();
  return std::move(*source);
}

awaitable<std::variant<DownloadSource, Response>> find_source(AppState& state,
                                                              const std::string& filepath) {
  if (filepath.find('/') == std::string::npos) {
    const OfferedFiles offered = state.server->get_offered_files();
    if (auto it = offered.find(filepath); it != offered.end()) {
      if (auto source = regular_file(it->second, it->second)) co_return std::move(*source);
    }
  }
  const Config config = co_await state.storage->load_config();
  co_return shared_source(config.shared_dir, filepath);
}

}  // namespace

std::string attachment_disposition(std::string_view name) {
  std::string value = "attachment; filename=\"";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    value += (c == '"' || byte < 32 || byte == 127) ? '_' : c;
  }
  return value + "\"";
}

namespace {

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

FolderTarget resolve_folder(const std::string& shared_dir, const std::string& path) {
  FolderTarget folder;
  folder.normalized = normalize_path((fs::path(shared_dir) / path).string());
  if (!is_within(folder.normalized, normalize_path(shared_dir))) {
    folder.outside = true;
    return folder;
  }
  const auto real_target = real_path(folder.normalized);
  if (!real_target) return folder;
  if (!really_within(*real_target, shared_dir)) {
    folder.outside = true;
    return folder;
  }
  struct stat st;
  if (::stat(real_target->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    folder.real_path = *real_target;
  }
  return folder;
}

std::vector<std::string> sorted_entry_names(DIR* dir) {
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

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
  const sys::FileDescriptor file(::open(source.open_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    co_await exchange.respond(http::text_response(404, "Not Found"));
    co_return;
  }
  co_await stream_file(exchange, source, file.get());
}

}  // namespace pontoon
