// GET /api/files and GET /api/files/{*filepath}: the listing and download of the shared
// folder, or of the files the controller offered, for approved browsers.
#pragma once

#include <dirent.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"
#include "server.hpp"
#include "sys/file_descriptor.hpp"
#include "transfer_progress.hpp"

namespace pontoon {

// The entries of one folder below shared_dir (query "path"), or the offered files.
// Paths, folders and file data are read on `blocking_pool`.
boost::asio::awaitable<http::Response> list_files(AppState state,
                                                  boost::asio::any_io_executor blocking_pool,
                                                  const http::Request& request);

// Streams one file: an offered one by its display name, else one below shared_dir.
boost::asio::awaitable<void> download_file(AppState state,
                                           boost::asio::any_io_executor blocking_pool,
                                           http::Exchange& exchange);

// The token of the request's approved session; without one the request is answered 401
// "Unauthorized" and nullopt is returned.
boost::asio::awaitable<std::optional<std::string>> approved_session(AppState& state,
                                                                    http::Exchange& exchange);

// A folder named by the listing's `path`, opened first and then checked to lie inside
// shared_dir (links inside it lead where they lead), so that no link swapped in meanwhile can
// lead out.
struct SharedFolder {
  bool outside = false;        // lexically, or where the folder opened lies
  std::string normalized;      // shared_dir joined with path, normalised
  sys::FileDescriptor shared;  // shared_dir itself (O_PATH)
  std::string place;           // the folder's place below shared_dir as opened ("" for the top)
  sys::FileDescriptor folder;  // O_RDONLY | O_DIRECTORY; none when there is no such folder
};
SharedFolder open_shared_folder(const std::string& shared_dir, const std::string& path);

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The directory open as `dir` for reading its entries (through a descriptor of its own).
DirHandle open_listing(const sys::FileDescriptor& dir);

// Entry names of a directory by raw bytes, "." and ".." left out; a read failure ends the list
// early.
std::vector<std::string> sorted_entry_names(DIR* dir);

// The progress of one download named `name` of `size` bytes for `device`, counted as its bytes
// go out. A HEAD request sends no body: its meter stays nameless and so publishes nothing.
class DownloadProgress {
 public:
  DownloadProgress(AppState& state, const http::Request& request, const std::string& name,
                   std::uint64_t size, std::string device);
  void add(std::uint64_t bytes) {
    sent_ += bytes;
    meter_.add(bytes);
  }
  // The download is done when exactly `length` bytes went out (a failed write ends the
  // response); otherwise the meter reports it as failed.
  void finish(std::uint64_t length) {
    if (sent_ == length) meter_.finish(true);
  }

 private:
  TransferMeter meter_;
  std::uint64_t sent_ = 0;
};

// The head of a download named `name`.
http::Response attachment_head(std::string_view name, std::string_view content_type);

// Content-Disposition of a download named `name`: quotes and control characters cannot appear
// inside the quoted name and become "_".
std::string attachment_disposition(std::string_view name);

}  // namespace pontoon
